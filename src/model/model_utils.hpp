#pragma once
// Small utilities beside the parameter arrays and the engine: dates, day counts, random letters,
// one-row arrays, stacking the series of many runs, initial conditions from percentages.
#include <cstddef>
#include <string>
#include <vector>

#include "core/array2d.hpp"
#include "core/datetime.hpp"
#include "core/ordered_map.hpp"
#include "model/model_types.hpp"

namespace model {

// Series name -> values, as one run gives them.
using SeriesMap = core::OrderedMap<std::string, std::vector<double>>;

// "YYYY-MM-DD" (month and day of one or two digits, nothing around); InvalidValueError
// "time data '<text>' does not match format '%Y-%m-%d'" for any other text or an impossible date.
core::Date str_to_date(const std::string& date_str);

// `length` letters drawn uniformly from a-z and A-Z with the process-wide generator.
std::string generate_unique_string(std::size_t length = 12);

// The number of instants start + k days (k = 0, 1, ...) not after the end: both ends included for
// two dates, 0 when the end lies before the start.
long compute_days(const DateLike& start_date, const DateLike& end_date);

// A 1 x L array of the list, in list order: a parameter per demographic group.
core::Array2D convert_to_2Darray(const std::vector<double>& lst);

// Name -> the series of every map holding that name, stacked one row per series in list order;
// names in the order first met. InvalidValueError when the series of one name differ in length.
core::OrderedMap<std::string, core::Array2D> combine_simulation_outputs(
    const std::vector<SeriesMap>& simulation_outputs_list);

// For every compartment of `perc_dict` in order: N_g * percentage / 100, truncated towards zero.
InitialConditions get_initial_conditions_dict(const std::vector<double>& Nk,
                                              const core::OrderedMap<std::string, double>& perc_dict);

}  // namespace model
