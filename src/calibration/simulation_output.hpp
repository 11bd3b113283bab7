#pragma once
// What a simulation function returns, and what the observed data is wrapped into: a map from
// a name to a value. The forecast run's outputs are observation records {"data": table with
// the columns date and value}; other callers may return plain numeric series or arrays.
//
// Numeric view of a value (used by stacking, quantile tables and the error metrics):
//  - a series is itself (shape {n});
//  - a table is its `value` column (shape {rows}); a table without a numeric `value` column
//    has no numeric view (InvalidValueError);
//  - an Array2D has shape {rows, cols}; stacked, it contributes its row-major elements.
#include <cstddef>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "core/array2d.hpp"
#include "core/ordered_map.hpp"
#include "core/param_value.hpp"
#include "core/random.hpp"
#include "core/run_value.hpp"
#include "core/table.hpp"

namespace calibration {

using OutputValue = std::variant<core::Table, core::Series, core::Array2D>;
using SimulationOutput = core::OrderedMap<std::string, OutputValue>;

// The key under which an observation record holds its table.
inline constexpr const char* kDataKey = "data";

// Runs one simulation on a fresh parameter map (the sampler builds a new map per call), drawing
// from the generator the sampler derived for this one simulation.
using SimulationFunction = std::function<SimulationOutput(core::RunParameterMap, core::Rng&)>;
// Compares the observed record (first) with one simulation output; smaller is better, NaN and
// infinity allowed.
using DistanceFunction = std::function<double(const SimulationOutput& observed, const SimulationOutput& simulated)>;

struct NumericView {
  std::vector<std::size_t> shape;
  std::vector<double> values;  // row-major
};

// The numeric view described above.
NumericView numeric_view(const OutputValue& value);

// Wraps a value as an observation record {"data": value}.
SimulationOutput make_observation_record(OutputValue value);

}  // namespace calibration
