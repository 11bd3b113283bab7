/*
 * Loads the observed data, narrows it to one location and lays it on the calibration dates.
 * full_truth_import drives the steps: read the file, check the columns, pick the location, then
 * fill the date grid, each step working on the table the last one left. Problems with the data's
 * content are mostly collected as parser messages, while a missing file, an ill-typed setting or a
 * repeated date throws. The calibration dates must be parsed before the import. The simulation
 * dates come from the same grid function.
 */
#include "definition/truth.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>

#include "core/csv.hpp"
#include "core/errors.hpp"
#include "core/quoted_list.hpp"
#include "definition/parser.hpp"

namespace definition {

const std::vector<std::string>& truth_columns() {
  static const std::vector<std::string> columns{"date", "value", "location", "location_name"};
  return columns;
}

// Columns that are absent are left alone here, so that the caller can report them with
// check_columns. The dates are converted before sorting, so rows are ordered by time and not by
// how the text reads.
core::Table truth_table_from_text(std::string_view text, const std::string& where) {
  // Only the columns the run reads: each further column would be carried through every
  // simulation's distance evaluation.
  core::Table table = core::Table::from_csv(text, where, truth_columns());
  if (table.has_column("date")) {
    table.convert_to_dates("date", where);
    table = table.sorted_by_dates("date");
  }
  if (table.has_column("value")) table.convert_to_numbers("value", where);
  return table;
}

core::Table import_truth_data(const std::string& path) {
  // The path is passed a second time as the label that conversion errors show.
  return truth_table_from_text(core::read_text_file(path), path);
}

namespace {

// One location of a truth file: its code and name as the file writes them (either may be empty).
struct TruthLocation {
  // Equality compares both fields exactly, case included; the looser matching a user's entry gets
  // is in same_label.
  std::string code;
  std::string name;
  bool operator==(const TruthLocation&) const = default;
};

std::string lower(std::string text) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool all_digits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Codes compare as written or as numbers ("06" and "6": a YAML 06 arrives as the number 6);
// names compare without regard to case.
bool same_label(const std::string& label, const std::string& wanted) {
  // An empty label matches nothing, not even another empty one; otherwise a row without a code
  // would fit an empty population name.
  if (label.empty() || wanted.empty()) return false;
  if (lower(label) == lower(wanted)) return true;
  if (all_digits(label) && all_digits(wanted)) {
    // Strips leading zeros but keeps one digit, so "06" becomes "6" and "000" becomes "0".
    // Comparing the remaining text instead of converting it means a long code cannot overflow.
    const auto nonzero = [](const std::string& t) {
      const auto first = t.find_first_not_of('0');
      return first == std::string::npos ? std::string("0") : t.substr(first);
    };
    return nonzero(label) == nonzero(wanted);
  }
  return false;
}

// One wanted label may be either a code or a name, so "48" and "texas" both pick the location
// Texas (48).
bool names(const TruthLocation& location, const std::string& wanted) {
  return same_label(location.code, wanted) || same_label(location.name, wanted);
}

// "Texas (48)", "US", "48": the name first, the code beside it when it says something more.
std::string describe(const TruthLocation& location) {
  if (location.name.empty()) return location.code;
  if (location.code.empty() || location.code == location.name) return location.name;
  return location.name + " (" + location.code + ")";
}

std::string describe_all(const std::vector<TruthLocation>& locations) {
  std::string out;
  for (const auto& location : locations) out += (out.empty() ? "" : ", ") + describe(location);
  return out;
}

}  // namespace

// Returns an empty string when the table can be used and otherwise the message to show. The table
// is changed only when a requested location is found, by dropping the other rows. Without a
// request, the file must hold a single location that does not contradict the population's name.
std::string select_truth_location(core::Table& table, const std::string& requested, const std::string& population_name,
                                  const std::string& file) {
  const bool has_code = table.has_column("location");
  const bool has_name = table.has_column("location_name");
  const std::string key = "calibration.truth_data.location";
  // With no location columns there is nothing to compare, so the file is accepted unless the user
  // asked for a location.
  if (!has_code && !has_name) {
    if (requested.empty()) return "";
    return key + " is " + core::quoted_value(requested) + " but " + file +
           " has no 'location' or 'location_name' column";
  }
  const std::size_t n = table.num_rows();
  // A column that is absent leaves its field empty in each row, which the matching and the
  // messages both allow for.
  std::vector<TruthLocation> row_location(n);
  for (std::size_t r = 0; r < n; ++r) {
    if (has_code) row_location[r].code = table.texts("location")[r];
    if (has_name) row_location[r].name = table.texts("location_name")[r];
  }
  // Keeps the order of first appearance, which is the order the messages list them in.
  std::vector<TruthLocation> distinct;
  for (const auto& location : row_location) {
    if (std::find(distinct.begin(), distinct.end(), location) == distinct.end()) distinct.push_back(location);
  }

  if (!requested.empty()) {
    std::vector<std::size_t> keep;
    for (std::size_t r = 0; r < n; ++r) {
      if (names(row_location[r], requested)) keep.push_back(r);
    }
    // Tested before take_rows, so the table is untouched when the request matches nothing.
    if (keep.empty()) {
      return key + " is " + core::quoted_value(requested) + " but " + file + " has no rows for it; it holds " +
             describe_all(distinct);
    }
    // The user chose the location by name: no second guess against the population's name.
    table = table.take_rows(keep);
    return "";
  }
  if (distinct.size() > 1) {
    // A match with the population's name serves only as the suggested choice; the user must still
    // set the location. For a file with Texas (48) and Ohio (39) and the population Ohio, the
    // message proposes '39'.
    const auto match = std::find_if(distinct.begin(), distinct.end(),
                                    [&](const TruthLocation& l) { return names(l, population_name); });
    // front() is valid here because more than one location was found.
    const TruthLocation& example = match != distinct.end() ? *match : distinct.front();
    const std::string label = example.code.empty() ? example.name : example.code;
    return file + " holds " + std::to_string(distinct.size()) + " locations (" + describe_all(distinct) +
           "); choose one with " + key + " (a code or a name, e.g. location: '" + label + "')";
  }
  // Having no rows or no population name leaves nothing to compare, which is not reported as a
  // location problem.
  if (distinct.empty() || population_name.empty()) return "";
  const TruthLocation& only = distinct.front();
  // A code column alone ("48") cannot be compared with a population's name; say nothing then.
  const bool comparable = !only.name.empty() || !all_digits(only.code);
  // A file holding only the code "US" is still compared, since that is not all digits, and is
  // refused for a population named Texas.
  if (comparable && !names(only, population_name)) {
    return file + " holds " + describe(only) + ", the population is " + population_name + "; give the truth file of " +
           population_name + " (or, if they are one place, set " + key + ": '" +
           (only.code.empty() ? only.name : only.code) + "')";
  }
  return "";
}

// Builds the text alone and throws nothing itself for a failed lookup: the filesystem calls that
// touch the disk take an error code.
std::string missing_truth_file_message(const std::string& path, const std::string& run_folder) {
  namespace fs = std::filesystem;
  const fs::path file(path);
  std::error_code ec;
  const fs::path folder = file.is_absolute() ? file.parent_path() : fs::absolute(file, ec).parent_path();
  std::string message = "File " + path + " not found (looked in " + folder.string() +
                        (file.is_absolute() ? "" : ": a relative truth path is taken from the working directory") + ")";
  if (!run_folder.empty() && !file.is_absolute()) {
    // Only the last part of the path is looked for: "data/truth.csv" with the run folder "runs/a"
    // tests "runs/a/truth.csv". The hint appears only if that file exists.
    const fs::path beside = fs::path(run_folder) / file.filename();
    if (fs::is_regular_file(beside, ec)) {
      message += "; the run folder has " + beside.string() + ": write that path in calibration.truth_data.file";
    }
  }
  return message;
}

bool check_columns(const core::Table& table) { return table.has_column("date") && table.has_column("value"); }

// Lists the days of the given frequency between the two ends, both included.
std::vector<core::Date> date_grid(const std::string& frequency, core::DateTime start_date, core::DateTime end_date) {
  auto parsed = core::parse_frequency(frequency);
  if (!parsed) throw core::InvalidValueError("Invalid frequency: " + core::clipped_value(frequency));
  // Grid dates are midnights: a start with a time of day begins on the next day.
  core::Date first = core::floor_to_day(start_date);
  // A start of 1 January 06:00 gives 2 January, because the midnight of the 1st lies before it.
  // The end needs no such step: 31 January 18:00 still includes the midnight of the 31st.
  if (!core::is_midnight(start_date)) first += std::chrono::days{1};
  const core::Date last = core::floor_to_day(end_date);
  // Happens when the end precedes the start, and also when both fall within one day after its
  // midnight, such as 06:00 to 18:00.
  if (first > last) return {};
  return parsed->grid(first, last);
}

// Returns a table with exactly one row per grid date. Input rows off the grid are dropped, and
// grid dates without a row are filled with NaN in number columns and an empty value in others.
// Weekly dates 6, 13 and 20 January with rows for the 6th and 20th give the source rows 0, -1, 1,
// so the value column reads first value, NaN, second value.
core::Table filter_and_fill_dates(const core::Table& table, const std::string& frequency, core::DateTime start_date,
                                  core::DateTime end_date) {
  const core::DateColumn& dates = table.dates("date");
  std::map<core::DateTime, std::size_t> row_of;
  for (std::size_t r = 0; r < dates.size(); ++r) {
    // emplace leaves an existing entry alone and reports false, which is how a repeat is noticed.
    // This covers the whole table, so a repeated date outside the window is refused as well.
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
    // The lookup uses the full date-time, so a row matches only if it is stamped at midnight of a
    // grid day.
    auto it = row_of.find(grid_dates.back());
    // -1 marks a grid date without a row; the column type is signed for this reason.
    source_rows.push_back(it == row_of.end() ? -1 : static_cast<long>(it->second));
  }

  core::Table out;
  out.columns.insert_or_assign("date", std::move(grid_dates));
  for (const auto& [name, column] : table.columns) {
    // The date column was already written from the grid; copying it here would overwrite the
    // filled-in dates.
    if (name == "date") continue;
    // The explicit return type makes each column type convert back to the common variant, which
    // std::visit needs since its branches must agree on one type.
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
  // A missing file entry raises the missing-key error here, before any file is touched.
  return scalar_text(get(path), place(path));
}

// Sets _truth_data on success. When a message is added and the function returns early, _truth_data
// keeps what it held before.
void SimulationDefinitionParser::full_truth_import(const std::string& run_folder) {
  const std::string path = parse_truth_data_path();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    throw core::FileNotFoundError(missing_truth_file_message(path, run_folder));
  }
  core::Table table = import_truth_data(path);
  if (!check_columns(table)) {
    add_error_message("Truth data must have 'date' and 'value' columns");
    return;
  }
  const std::vector<std::string> location_path{"calibration", "truth_data", "location"};
  const core::TreeValue requested = get(location_path);
  std::string wanted;
  // An unquoted 48 arrives as an integer and is turned into text, so that it can be matched like a
  // written code. Decimals, booleans and dates are refused.
  if (requested.is_text() || requested.is_int()) {
    wanted = requested.is_text() ? requested.as_text() : requested.to_text();
  } else if (!requested.is_null()) {
    throw core::InvalidValueError(place(location_path).describe(requested) + " must be a location code or name, got " +
                                  requested.kind_name() + " " + core::clipped_value(requested.to_text()));
  }
  // Without a population the name is empty, which switches off the comparison with the file's
  // location.
  const std::string population_name = _population ? _population->name : "";
  // Must come before the dates are filled: in a file with two locations each date could occur
  // twice, and filter_and_fill_dates would throw on the repeat.
  const std::string problem = select_truth_location(table, wanted, population_name, path);
  if (!problem.empty()) {
    add_error_message(problem);
    return;
  }
  const std::vector<std::string> dates_path{"calibration", "truth_data"};
  const TreePlace where = place(dates_path);
  if (!_calibration_dates) throw core::RuntimeError("full_truth_import needs the calibration dates parsed first");
  const core::DateTime start = require_datetime(_calibration_dates->start, where.child("start_date"));
  const core::DateTime end = require_datetime(_calibration_dates->end, where.child("end_date"));
  const std::string frequency = scalar_text(_data_frequency, where.child("frequency"));

  core::Table filled = filter_and_fill_dates(table, frequency, start, end);
  // Looks at the filled table and not the file, so a file full of values still fails when none
  // falls on a calibration date.
  bool any_value = false;
  for (double v : filled.numbers("value")) any_value = any_value || !std::isnan(v);
  if (!any_value) {
    add_error_message(
        "Truth data contains no values within the calibration date range. Please check that your data dates match "
        "the calibration period.");
  }
  _truth_data = std::move(filled);
}

// Uses the truth data's frequency over the simulation window. The dates need to be parsed first,
// and the result is empty when no midnight lies in the window.
std::vector<core::Date> SimulationDefinitionParser::get_simulation_dates() const {
  const TreePlace where = place({"sim_settings", "sim_params"});
  if (!_simulation_dates) throw core::RuntimeError("get_simulation_dates needs the simulation dates parsed first");
  const core::DateTime start = require_datetime(_simulation_dates->start, where.child("start_date"));
  const core::DateTime end = require_datetime(_simulation_dates->end, where.child("end_date"));
  return date_grid(scalar_text(_data_frequency, place({"calibration", "truth_data", "frequency"})), start, end);
}

}  // namespace definition
