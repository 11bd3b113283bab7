#pragma once
// The truth series: read from CSV, checked for its columns and put on the calibration grid.
#include <string>
#include <string_view>
#include <vector>

#include "core/datetime.hpp"
#include "core/table.hpp"

namespace definition {

// Reads the CSV at `path` (a header line is required). When it has a `date` column, the dates
// are read (InvalidValueError for an unreadable cell) and the rows sorted by date; a `value`
// column is read as numbers, empty cells as empty. Other columns stay text.
core::Table import_truth_data(const std::string& path);
// The same from CSV text; `where` names the source in errors.
core::Table truth_table_from_text(std::string_view text, const std::string& where);

// True when the table has both a `date` and a `value` column.
bool check_columns(const core::Table& table);

// The table re-indexed on the grid of `frequency` from `start_date` to `end_date`: `date` first
// (the grid dates, ascending), then the other columns in their order, empty where the table
// has no row for a grid date. InvalidValueError when a date occurs twice or the code is unknown.
core::Table filter_and_fill_dates(const core::Table& table, const std::string& frequency, core::DateTime start_date,
                                  core::DateTime end_date);

// The dates of the grid of `frequency` inside [start_date, end_date], at midnight.
std::vector<core::Date> date_grid(const std::string& frequency, core::DateTime start_date, core::DateTime end_date);

}  // namespace definition
