#pragma once
// Hub-format files as forecast hubs publish them.
//
// Forecasts: CSV with at least the columns reference_date, target, horizon, target_end_date,
// location, output_type, output_type_id, value (others, such as weeks_ahead, are ignored).
// Rows of output type "quantile" make one quantile forecast per task; rows of other output
// types (pmf, sample, ...) are counted and left out. A horizon-h task ends at
// reference_date + 7h days.
//
// Truth: CSV with at least date, value and location (the hub's target data); an empty value
// is a week not observed.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "core/datetime.hpp"
#include "scoring/interval_score.hpp"
#include "scoring/relative_score.hpp"

namespace scoring {

using ForecastByTask = std::map<TaskId, QuantileForecast>;

struct ForecastSet {
  std::string name;  // the file or folder name
  ForecastByTask forecasts;
  std::size_t files = 0;
  std::size_t other_output_rows = 0;  // rows of other output types, left out
};

// "US 2024-01-06 horizon 0 (wk inc flu hosp)"
std::string describe(const TaskId& task);

// Reads one file, or every *.csv file in a folder (not its subfolders; in name order). Each task's quantiles are
// checked (check_quantile_forecast). Throws FileNotFoundError for a missing path,
// MissingKeyError for a missing column and InvalidValueError, naming the file and line, for an
// unreadable cell, a target end date that does not match the horizon, a level given twice or a
// task found in two files.
ForecastSet read_hub_forecasts(const std::string& path);

// The same for a list of files, the set named `name`.
ForecastSet read_hub_forecast_files(const std::vector<std::string>& files, const std::string& name);

// Observed values by location, then by date.
using TruthByLocation = std::map<std::string, std::map<core::Date, double>>;

// Reads one file, or every *.csv file in a folder (not its subfolders). Throws as read_hub_forecasts, and
// InvalidValueError for a location and date given twice.
TruthByLocation read_hub_truth(const std::string& path);

}  // namespace scoring
