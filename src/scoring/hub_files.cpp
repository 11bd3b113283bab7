/*
 * Turns CSV text into typed maps of forecasts and observations. A path is first expanded to a
 * sorted file list, then each table is read row by row through shared cell parsers that name the
 * file and line on failure. Forecast rows gather per task within one file and are sorted, checked
 * and moved into the set once that file has been read. Truth rows go straight into one map shared
 * by all files. Any bad cell throws, so a caller never receives a partly read result.
 */
#include "scoring/hub_files.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/csv.hpp"
#include "core/errors.hpp"
#include "core/hub_columns.hpp"
#include "core/quoted_list.hpp"
#include "core/table.hpp"

namespace scoring {
namespace {

namespace fs = std::filesystem;

// A path that is not a folder is returned as it is, whatever its extension; the .csv filter
// applies to folder entries only.
std::vector<std::string> csv_files(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) throw core::FileNotFoundError("File " + path + " not found");
  if (!fs::is_directory(path, ec)) return {path};
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(path, ec)) {
    if (entry.is_regular_file() && entry.path().extension() == ".csv") files.push_back(entry.path().string());
  }
  // A folder that cannot be opened leaves the loop with nothing to visit, so this test must come
  // before the one for an empty list, which would otherwise report the wrong cause.
  if (ec) throw core::RuntimeError(fmt::format("{}: cannot list the folder: {}", path, ec.message()));
  if (files.empty()) throw core::InvalidValueError(fmt::format("{}: no .csv files in the folder", path));
  // Directory order is unspecified; sorting fixes which of two clashing files is reported as the
  // second.
  std::sort(files.begin(), files.end());
  return files;
}

// A table of text columns whose required columns are all present.
core::Table read_table(const std::string& file, std::initializer_list<const char*> required) {
  core::Table table = core::Table::from_csv(core::read_text_file(file), file);
  for (const char* name : required) {
    if (!table.has_column(name)) throw core::MissingKeyError(fmt::format("{}: no column '{}'", file, name));
  }
  return table;
}

// The line of a data row in the file, counting the header as line 1.
std::string where(const std::string& file, std::size_t row) { return fmt::format("{} line {}", file, row + 2); }

// A time of day other than midnight is refused, not cut off, so the final rounding to a day loses
// nothing.
core::Date read_date(const std::string& text, const std::string& at, const char* column) {
  const auto t = core::parse_datetime(text);
  if (!t || !core::is_midnight(*t)) {
    throw core::InvalidValueError(
        fmt::format("{}: {} {} is not a date (YYYY-MM-DD)", at, column, core::quoted_value(text)));
  }
  return core::floor_to_day(*t);
}

// The whole cell must be used up: "12x" stops before the end and fails, as does an empty cell. The
// parser accepts "nan" and "inf", hence the separate finite test.
double read_number(const std::string& text, const std::string& at, const char* column) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) {
    throw core::InvalidValueError(
        fmt::format("{}: {} {} is not a finite number", at, column, core::quoted_value(text)));
  }
  return value;
}

// Negative horizons are allowed. The bounds keep 7 * horizon far from integer overflow, and "1.0"
// fails because parsing stops at the point.
int read_horizon(const std::string& text, const std::string& at) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || value < -1000 || value > 1000) {
    throw core::InvalidValueError(
        fmt::format("{}: horizon {} is not a whole number of weeks", at, core::quoted_value(text)));
  }
  return value;
}

// One task's quantiles in row order while its file is being read; the first row locates errors
// that concern the task as a whole.
struct PendingTask {
  std::vector<std::pair<double, double>> quantiles;  // level, value
  std::size_t first_row = 0;
};

}  // namespace

std::string describe(const TaskId& task) {
  return fmt::format("{} {} horizon {} ({})", task.location, core::format_date(core::to_datetime(task.reference_date)),
                     task.horizon, task.target);
}

ForecastSet read_hub_forecasts(const std::string& path) {
  std::string name = fs::path(path).lexically_normal().filename().string();
  // A path ending in a slash has an empty last part, so "data/modelA/" takes its name from the
  // parent path: "modelA".
  if (name.empty()) name = fs::path(path).lexically_normal().parent_path().filename().string();
  return read_hub_forecast_files(csv_files(path), name);
}

ForecastSet read_hub_forecast_files(const std::vector<std::string>& files, const std::string& name) {
  ForecastSet set;
  set.name = name;
  // Lives across all files, unlike the pending map, so a task's rows may be scattered within one
  // file but not split between two.
  std::map<TaskId, std::string> file_of_task;
  for (const std::string& file : files) {
    const core::Table table = core::Table::from_csv(core::read_text_file(file), file, core::hub_forecast_columns());
    const core::HubForecastRows rows = core::hub_forecast_rows(table, file);
    std::map<TaskId, PendingTask> pending;
    for (std::size_t r = 0; r < table.num_rows(); ++r) {
      // Skipped before any cell is parsed, so the text categories of other output types cause no
      // number errors.
      if (rows.output_type[r] != "quantile") {
        ++set.other_output_rows;
        continue;
      }
      const std::string at = where(file, r);
      TaskId task{rows.target[r], rows.location[r], read_date(rows.reference_date[r], at, "reference_date"),
                  read_horizon(rows.horizon[r], at)};
      // Horizon 2 must end exactly 14 days after the reference date, and horizon -1 seven days
      // before it.
      const core::Date end = read_date(rows.target_end_date[r], at, "target_end_date");
      if (end != task.reference_date + std::chrono::days(7 * task.horizon)) {
        throw core::InvalidValueError(fmt::format("{}: target_end_date {} is not reference_date + {} weeks", at,
                                                  rows.target_end_date[r], task.horizon));
      }
      const double level = read_number(rows.output_type_id[r], at, "output_type_id");
      const double value = read_number(rows.value[r], at, "value");
      PendingTask& p = pending[task];
      if (p.quantiles.empty()) p.first_row = r;
      // Levels written differently, such as 0.1 and 0.10, count as the same. Catching the repeat
      // here lets the message name its own line; the later check knows only the task's first row.
      for (const auto& [seen, ignored] : p.quantiles) {
        if (std::abs(seen - level) <= 1e-9) {
          throw core::InvalidValueError(
              fmt::format("{}: a second value at level {} for {}", at, rows.output_type_id[r], describe(task)));
        }
      }
      p.quantiles.emplace_back(level, value);
    }
    for (auto& [task, p] : pending) {
      // Each task occurs once in the pending map, so a failed insertion means an earlier entry in
      // the file list held it. The same file listed twice fails here too.
      const auto [other, inserted] = file_of_task.emplace(task, file);
      if (!inserted) {
        throw core::InvalidValueError(fmt::format("{}: {} is also in {}", file, describe(task), other->second));
      }
      // Rows may come in any order. Values move with their levels, so quantiles that cross are
      // still caught by the check below.
      std::sort(p.quantiles.begin(), p.quantiles.end());
      QuantileForecast forecast;
      for (const auto& [level, value] : p.quantiles) {
        forecast.levels.push_back(level);
        forecast.values.push_back(value);
      }
      check_quantile_forecast(forecast, fmt::format("{}: {}", where(file, p.first_row), describe(task)));
      set.forecasts.emplace(task, std::move(forecast));
    }
    ++set.files;
  }
  return set;
}

TruthByLocation read_hub_truth(const std::string& path) {
  TruthByLocation truth;
  for (const std::string& file : csv_files(path)) {
    const core::Table table = read_table(file, {"date", "value", "location"});
    const auto& dates = table.texts("date");
    const auto& values = table.texts("value");
    const auto& locations = table.texts("location");
    for (std::size_t r = 0; r < table.num_rows(); ++r) {
      const std::string at = where(file, r);
      // The date is read before the empty value is skipped, so a malformed date fails even for an
      // unobserved week.
      const core::Date date = read_date(dates[r], at, "date");
      // Nothing is stored for an empty value, so a later row may still supply that week, and a
      // location with only empty values gets no entry.
      if (values[r].empty()) continue;
      const double value = read_number(values[r], at, "value");
      // The map spans all files, so a repeat in another file is refused as well, even when the two
      // values agree.
      if (!truth[locations[r]].emplace(date, value).second) {
        throw core::InvalidValueError(
            fmt::format("{}: location {} has a second value for {}", at, locations[r], dates[r]));
      }
    }
  }
  return truth;
}

}  // namespace scoring
