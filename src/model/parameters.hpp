#pragma once
// Parameter values widened to time-by-age arrays for one run, and date-range overrides written
// into those arrays.
#include <cstddef>
#include <string>
#include <vector>

#include "core/array2d.hpp"
#include "core/datetime.hpp"
#include "core/ordered_map.hpp"
#include "core/param_value.hpp"
#include "core/run_value.hpp"
#include "model/model_types.hpp"

namespace model {

// One date-range override of a parameter. The dates are kept as given and read when applied.
struct Override {
  DateLike start_date;
  DateLike end_date;
  core::ParamValue value;
};

// Parameter name -> its overrides, in the order added.
using OverrideMap = core::OrderedMap<std::string, std::vector<Override>>;

// A single number.
bool is_scalar(const core::ParamValue& value);
// A series or an array: something iterated element by element.
bool is_iterable(const core::ParamValue& value);

// InvalidValueError with the shape messages: a series shorter than T, a 2-D array whose row
// count is neither T nor 1 or whose column count is not n_age.
void validate_parameter_shape(const std::string& key, const core::ParamValue& value, std::size_t T, std::size_t n_age);
// "Unsupported type for parameter '<key>': <type_name>", for callers holding a value that is not a
// number, series or array (a text, a date).
[[noreturn]] void throw_unsupported_parameter_type(const std::string& key, const std::string& type_name);
// A run-map value as a parameter value; texts ("str") and dates ("Timestamp") fail with the
// unsupported-type message.
core::ParamValue to_parameter_value(const std::string& key, const core::RunValue& value);
// Nested rows (as a document gives them) as an array; rows of unequal length do not form one
// (InvalidValueError naming the parameter).
core::Array2D nested_rows_to_array(const std::string& key, const std::vector<std::vector<double>>& rows);

// The validated value widened: a number to T x G; a series of L >= T values to L x G (row k
// holds value k); a 1-row array to T copies of the row; a T-row array copied.
core::Array2D resize_parameter(const core::ParamValue& value, std::size_t T, std::size_t n_age);
// The same into `array`, whose storage is reused (a run that widens the same parameters as the
// last one allocates nothing).
void resize_parameter_into(const core::ParamValue& value, std::size_t T, std::size_t n_age, core::Array2D& array);

// Validates and widens every entry in map order; the first invalid entry throws.
// The arrays are new: nothing is shared with `parameters`.
Definitions create_definitions(const core::ParameterMap& parameters, std::size_t T, std::size_t n_age);

// Writes each override over the rows of the simulation dates d with start <= d <= end (instants,
// both ends included), in map order and list order, so later records win where windows overlap.
// Names without a definition are skipped. Changes `definitions` in place and returns it.
Definitions& apply_overrides(Definitions& definitions, const OverrideMap& overrides,
                             const std::vector<core::DateTime>& dates);

}  // namespace model
