#include "definition/truth.hpp"

#include <cmath>
#include <map>

#include "core/csv.hpp"
#include "core/errors.hpp"
#include "definition/parser.hpp"

namespace definition {

core::Table truth_table_from_text(std::string_view text, const std::string& where) {
  core::Table table = core::Table::from_csv(text, where);
  if (table.has_column("date")) {
    table.convert_to_dates("date", where);
    table = table.sorted_by_dates("date");
  }
  if (table.has_column("value")) table.convert_to_numbers("value", where);
  return table;
}

core::Table import_truth_data(const std::string& path) {
  return truth_table_from_text(core::read_text_file(path), path);
}

bool check_columns(const core::Table& table) { return table.has_column("date") && table.has_column("value"); }

std::vector<core::Date> date_grid(const std::string& frequency, core::DateTime start_date, core::DateTime end_date) {
  auto parsed = core::parse_frequency(frequency);
  if (!parsed) throw core::InvalidValueError("Invalid frequency: " + frequency);
  // Grid dates are midnights: a start with a time of day begins on the next day.
  core::Date first = core::floor_to_day(start_date);
  if (!core::is_midnight(start_date)) first += std::chrono::days{1};
  const core::Date last = core::floor_to_day(end_date);
  if (first > last) return {};
  return parsed->grid(first, last);
}

core::Table filter_and_fill_dates(const core::Table& table, const std::string& frequency, core::DateTime start_date,
                                  core::DateTime end_date) {
  const core::DateColumn& dates = table.dates("date");
  std::map<core::DateTime, std::size_t> row_of;
  for (std::size_t r = 0; r < dates.size(); ++r) {
    if (!row_of.emplace(dates[r], r).second) {
      throw core::InvalidValueError("Truth data has the date " + core::format_datetime(dates[r]) +
                                    " more than once; it cannot be put on the calibration dates");
    }
  }
  const std::vector<core::Date> grid = date_grid(frequency, start_date, end_date);
  core::DateColumn grid_dates;
  grid_dates.reserve(grid.size());
  std::vector<long> source_rows;
  source_rows.reserve(grid.size());
  for (core::Date day : grid) {
    grid_dates.push_back(core::to_datetime(day));
    auto it = row_of.find(grid_dates.back());
    source_rows.push_back(it == row_of.end() ? -1 : static_cast<long>(it->second));
  }

  core::Table out;
  out.columns.insert_or_assign("date", std::move(grid_dates));
  for (const auto& [name, column] : table.columns) {
    if (name == "date") continue;
    out.columns.insert_or_assign(name, std::visit(
                                           [&](const auto& values) -> core::Column {
                                             using ColumnType = std::decay_t<decltype(values)>;
                                             ColumnType filled;
                                             filled.reserve(source_rows.size());
                                             for (long r : source_rows) {
                                               if (r >= 0) {
                                                 filled.push_back(values[static_cast<std::size_t>(r)]);
                                               } else if constexpr (std::is_same_v<ColumnType, core::NumberColumn>) {
                                                 filled.push_back(std::nan(""));
                                               } else {
                                                 filled.push_back(typename ColumnType::value_type{});
                                               }
                                             }
                                             return filled;
                                           },
                                           column));
  }
  return out;
}

std::string SimulationDefinitionParser::parse_truth_data_path() const {
  const std::vector<std::string> path{"calibration", "truth_data", "file"};
  return scalar_text(get(path), place(path));
}

void SimulationDefinitionParser::full_truth_import() {
  core::Table table = import_truth_data(parse_truth_data_path());
  if (!check_columns(table)) {
    add_error_message("Truth data must have 'date' and 'value' columns");
    return;
  }
  const std::vector<std::string> dates_path{"calibration", "truth_data"};
  const TreePlace where = place(dates_path);
  if (!_calibration_dates) throw core::RuntimeError("full_truth_import needs the calibration dates parsed first");
  const core::DateTime start = require_datetime(_calibration_dates->start, where.child("start_date"));
  const core::DateTime end = require_datetime(_calibration_dates->end, where.child("end_date"));
  const std::string frequency = scalar_text(_data_frequency, where.child("frequency"));

  core::Table filled = filter_and_fill_dates(table, frequency, start, end);
  bool any_value = false;
  for (double v : filled.numbers("value")) any_value = any_value || !std::isnan(v);
  if (!any_value) {
    add_error_message(
        "Truth data contains no values within the calibration date range. Please check that your data dates match "
        "the calibration period.");
  }
  _truth_data = std::move(filled);
}

std::vector<core::Date> SimulationDefinitionParser::get_simulation_dates() const {
  const TreePlace where = place({"sim_settings", "sim_params"});
  if (!_simulation_dates) throw core::RuntimeError("get_simulation_dates needs the simulation dates parsed first");
  const core::DateTime start = require_datetime(_simulation_dates->start, where.child("start_date"));
  const core::DateTime end = require_datetime(_simulation_dates->end, where.child("end_date"));
  return date_grid(scalar_text(_data_frequency, place({"calibration", "truth_data", "frequency"})), start, end);
}

}  // namespace definition
