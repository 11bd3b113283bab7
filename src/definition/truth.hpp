#pragma once
// The truth series: read from CSV, checked for its columns and put on the calibration grid.
#include <string>
#include <string_view>
#include <vector>

#include "core/datetime.hpp"
#include "core/table.hpp"

namespace definition {

// The columns of a truth file that a run reads: date, value, location, location_name.
const std::vector<std::string>& truth_columns();

// Reads the CSV at `path` (a header line is required), keeping only truth_columns(), in the
// file's order; the whole file is still checked (ragged rows, repeated names). When it has a
// `date` column, the dates are read (InvalidValueError for an unreadable cell) and the rows
// sorted by date; a `value` column is read as numbers, empty cells as empty. The location
// columns stay text.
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

// A truth file that names its locations (a `location` code column and/or a `location_name`
// column, as hub target files have): keeps the rows of one location, in place. `requested` is
// calibration.truth_data.location (a code or a name; "" when absent); `population_name` the run's
// population ("" when unknown); `file` names the file in messages. Returns the validation
// message when the file cannot be used for this run (several locations and none chosen, the
// chosen one absent, or every row another place's), or "" when the table is ready.
// A file without location columns is left as it is.
std::string select_truth_location(core::Table& table, const std::string& requested, const std::string& population_name,
                                  const std::string& file);

// The text of the missing-file error for the truth path `path` (relative to the working
// directory): names the folder looked in and, when `run_folder` holds a file of that name, says so.
std::string missing_truth_file_message(const std::string& path, const std::string& run_folder);

// The dates of the grid of `frequency` inside [start_date, end_date], at midnight.
std::vector<core::Date> date_grid(const std::string& frequency, core::DateTime start_date, core::DateTime end_date);

}  // namespace definition
