#pragma once
// A model parameter value: a number, a series over time, or a (time or single row) x group array.
// Booleans and integers become doubles at the boundary.
#include <string>
#include <variant>
#include <vector>

#include "core/array2d.hpp"
#include "core/ordered_map.hpp"

namespace core {

using Series = std::vector<double>;
using ParamValue = std::variant<double, Series, Array2D>;
using ParameterMap = OrderedMap<std::string, ParamValue>;

inline bool is_number(const ParamValue& v) { return std::holds_alternative<double>(v); }
inline bool is_series(const ParamValue& v) { return std::holds_alternative<Series>(v); }
inline bool is_array2d(const ParamValue& v) { return std::holds_alternative<Array2D>(v); }

}  // namespace core
