#pragma once
// A value of the forecast run's parameter map: besides the model parameter values (number,
// series over time, time-or-row x group array) the run carries its dates and settings in the
// same map, so the map's value type also holds date-times and texts.
#include <string>
#include <variant>

#include "core/datetime.hpp"
#include "core/ordered_map.hpp"
#include "core/param_value.hpp"

namespace core {

using RunValue = std::variant<double, Series, Array2D, DateTime, std::string>;
using RunParameterMap = OrderedMap<std::string, RunValue>;

inline RunValue to_run_value(const ParamValue& v) {
  return std::visit([](const auto& x) -> RunValue { return x; }, v);
}

}  // namespace core
