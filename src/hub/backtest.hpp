#pragma once
// The backtest: forecast every location of a hub config for every Saturday of a range, each
// from the truth as it stood a week before its reference date, then score every task against
// the whole truth beside a baseline.
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/datetime.hpp"

namespace hub {

struct BacktestOptions {
  std::string config;
  core::Date first, last;            // reference dates, both Saturdays
  std::optional<std::string> truth;  // scored against; the config's truth file by default
  std::string baseline = "flat";     // or a folder of hub-format baseline forecasts
  std::string out;                   // forecasts under out/hub, cut truth under out/truth, the report in out
  int jobs = 0;                      // locations run side by side; 0: one per core
};

// The Saturdays from `first` to `last`. InvalidValueError when either is not a Saturday or
// `last` is before `first`.
std::vector<core::Date> reference_dates(core::Date first, core::Date last);

// The rows of a truth CSV (a `date` column, any others kept as they are) dated on or before
// `last`: what a forecast made a week after `last` could have known. InvalidValueError naming
// `where` and the line for a date that cannot be read; MissingKeyError without a date column.
std::string truth_up_to(std::string_view csv_text, core::Date last, const std::string& where);

// Runs the backtest; returns 0 when every reference date was forecast for every location, 1
// when some were not (they are named on `progress` and left out of the scores).
int run_backtest(const BacktestOptions& options, std::ostream& progress);

}  // namespace hub
