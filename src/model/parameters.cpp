/*
 * Turns parameter values (a number, a series or a 2-D array) into arrays with one row per
 * simulation date and one column per group, then writes date-range overrides into them.
 * create_definitions checks each value's shape before resize_parameter widens it, because widening
 * repeats only part of those checks. apply_overrides then sends each record through the same check
 * and widening, sized to its date window instead of the whole run. It needs the definitions built
 * first, for the same dates, and changes them in place.
 */
#include "model/parameters.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/errors.hpp"

namespace model {

namespace {

void check_series(const std::string& key, const core::Series& series, std::size_t T) {
  // Only a shorter series is refused. A longer one passes, and widening keeps its extra values as
  // extra rows.
  if (series.size() < T) {
    throw core::InvalidValueError(fmt::format(
        "The length of the 1D iterable for parameter '{}' is smaller than simulation length ({}).", key, T));
  }
}

void check_array(const std::string& key, const core::Array2D& array, std::size_t T, std::size_t n_age) {
  if (array.rows != T && array.rows != 1) {
    throw core::InvalidValueError(fmt::format(
        "The first dimension of the 2D iterable for parameter '{}' must be 1 or match simulation length ({}).", key,
        T));
  }
  if (array.cols != n_age) {
    throw core::InvalidValueError(
        fmt::format("The second dimension of the 2D iterable for parameter '{}' must match number of age groups ({}).",
                    key, n_age));
  }
}

// Positions of the dates inside [start, end], both ends included.
std::vector<std::size_t> window_positions(const std::vector<core::DateTime>& dates, core::DateTime start,
                                          core::DateTime end) {
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < dates.size(); ++i) {
    // The comparison is between instants, so an end given as the text "2020-03-05" means midnight:
    // a step at 00:00 that day is inside, one at 12:00 is not. A start after the end selects
    // nothing.
    if (start <= dates[i] && dates[i] <= end) positions.push_back(i);
  }
  return positions;
}

void write_override(const std::string& key, core::Array2D& target, const Override& record,
                    const std::vector<core::DateTime>& dates) {
  const std::vector<std::size_t> window =
      window_positions(dates, to_datetime(record.start_date), to_datetime(record.end_date));
  const std::size_t K = window.size();
  // The value is measured against the window, not the run: for 3 dates out of 10, a series needs 3
  // values, and its first value goes to the first date of the window. All checks come before the
  // copy loop, so a refused record changes no row.
  validate_parameter_shape(key, record.value, K, target.cols);
  const core::Array2D rows = resize_parameter(record.value, K, target.cols);
  if (target.rows != dates.size()) {
    // A series longer than the run keeps all its rows, so the date window cannot select them.
    throw core::IndexError(fmt::format(
        "boolean index did not match indexed array along axis 0; size of axis is {} but size of corresponding "
        "boolean axis is {}",
        target.rows, dates.size()));
  }
  // Catches what validation lets through: a series of 4 values for a window of 3 dates widens to 4
  // rows, which cannot be laid over 3.
  if (rows.rows != K && rows.rows != 1) {
    throw core::InvalidValueError(fmt::format("could not broadcast input array from shape ({},{}) into shape ({},{})",
                                              rows.rows, rows.cols, K, target.cols));
  }
  for (std::size_t k = 0; k < K; ++k) {
    const double* source = rows.row(rows.rows == 1 ? 0 : k);
    std::copy(source, source + target.cols, target.row(window[k]));
  }
}

}  // namespace

bool is_scalar(const core::ParamValue& value) { return core::is_number(value); }

bool is_iterable(const core::ParamValue& value) { return core::is_series(value) || core::is_array2d(value); }

void validate_parameter_shape(const std::string& key, const core::ParamValue& value, std::size_t T, std::size_t n_age) {
  if (const auto* series = std::get_if<core::Series>(&value)) check_series(key, *series, T);
  if (const auto* array = std::get_if<core::Array2D>(&value)) check_array(key, *array, T, n_age);
}

void throw_unsupported_parameter_type(const std::string& key, const std::string& type_name) {
  throw core::InvalidValueError(fmt::format("Unsupported type for parameter '{}': {}", key, type_name));
}

core::ParamValue to_parameter_value(const std::string& key, const core::RunValue& value) {
  // Texts and dates must be refused before the visit, whose fallback branch would otherwise turn a
  // type that ParamValue cannot hold into 0.0.
  if (std::holds_alternative<std::string>(value)) throw_unsupported_parameter_type(key, "str");
  if (std::holds_alternative<core::DateTime>(value)) throw_unsupported_parameter_type(key, "Timestamp");
  return std::visit(
      [](const auto& v) -> core::ParamValue {
        if constexpr (std::is_constructible_v<core::ParamValue, decltype(v)>) {
          return v;
        } else {
          return 0.0;  // unreachable: texts and dates are refused above
        }
      },
      value);
}

core::Array2D nested_rows_to_array(const std::string& key, const std::vector<std::vector<double>>& rows) {
  // The first row sets the width that the others must match; an empty list gives a 0 x 0 array.
  const std::size_t cols = rows.empty() ? 0 : rows.front().size();
  core::Array2D array(rows.size(), cols);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].size() != cols) {
      throw core::InvalidValueError(
          fmt::format("The rows of parameter '{}' differ in length and do not form a 2D array.", key));
    }
    std::copy(rows[r].begin(), rows[r].end(), array.row(r));
  }
  return array;
}

core::Array2D resize_parameter(const core::ParamValue& value, std::size_t T, std::size_t n_age) {
  core::Array2D array;
  resize_parameter_into(value, T, n_age, array);
  return array;
}

void resize_parameter_into(const core::ParamValue& value, std::size_t T, std::size_t n_age, core::Array2D& array) {
  if (const auto* number = std::get_if<double>(&value)) {
    array.rows = T;
    array.cols = n_age;
    array.data.assign(T * n_age, *number);
    return;
  }
  if (const auto* series = std::get_if<core::Series>(&value)) {
    // The row count is the series' own length, not T: 5 values with T = 3 and 2 groups give a 5 x
    // 2 array.
    array.rows = series->size();
    array.cols = n_age;
    array.data.resize(series->size() * n_age);
    double* out = array.data.data();
    for (double v : *series) {
      for (std::size_t g = 0; g < n_age; ++g) *out++ = v;
    }
    return;
  }
  const auto& given = std::get<core::Array2D>(value);
  // Tested before the one-row case, so with T = 1 a single row is simply copied. The column count
  // is not checked here; callers validate first.
  if (given.rows == T) {
    array = given;
    return;
  }
  // Widening an array of any other row count would read rows that are not there.
  if (given.rows != 1) check_array("value", given, T, n_age);
  array.rows = T;
  array.cols = given.cols;
  array.data.resize(T * given.cols);
  // an element loop: a library copy per row costs more than the row for a few groups
  const double* row = given.row(0);
  double* out = array.data.data();
  for (std::size_t k = 0; k < T; ++k) {
    for (std::size_t g = 0; g < given.cols; ++g) *out++ = row[g];
  }
}

Definitions create_definitions(const core::ParameterMap& parameters, std::size_t T, std::size_t n_age) {
  Definitions definitions;
  for (const auto& [key, value] : parameters) {
    validate_parameter_shape(key, value, T, n_age);
    definitions.insert_or_assign(key, resize_parameter(value, T, n_age));
  }
  return definitions;
}

Definitions& apply_overrides(Definitions& definitions, const OverrideMap& overrides,
                             const std::vector<core::DateTime>& dates) {
  for (const auto& [key, records] : overrides) {
    core::Array2D* target = definitions.get(key);
    // The pointer stays usable across the records because the loop adds no entries to the map. If
    // a record throws, the ones before it remain written.
    if (target == nullptr) continue;
    for (const Override& record : records) write_override(key, *target, record, dates);
  }
  return definitions;
}

}  // namespace model
