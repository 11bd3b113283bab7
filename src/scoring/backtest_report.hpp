#pragma once
// The backtest's report: scores a forecast set and a baseline against the truth and writes
// scores.csv, summary.csv and wis.png into a folder.
#include <map>
#include <ostream>
#include <string>

#include "scoring/hub_files.hpp"

namespace scoring {

// `baseline` is "flat" (the flat baseline built from the truth up to each reference date - 7
// days) or the path of hub-format baseline forecasts. Writes the three files into `out`
// (created when missing); a few lines on `progress` say what was scored and the relative WIS by
// horizon. `location_names` (code to name) titles the plot's panels.
void write_backtest_report(const ForecastSet& forecasts, const TruthByLocation& truth, const std::string& baseline,
                           const std::string& out, std::ostream& progress,
                           const std::map<std::string, std::string>& location_names = {});

}  // namespace scoring
