#pragma once
// Scores every task of a forecast set against the truth, builds the flat baseline for the
// same tasks, and sums the scores up by location and horizon.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "scoring/flat_baseline.hpp"
#include "scoring/hub_files.hpp"

namespace scoring {

struct ScoredTask {
  TaskId task;
  core::Date target_end_date;
  double observed = 0;
  TaskScores scores;
};

struct ScoredSet {
  std::string name;
  std::vector<ScoredTask> tasks;  // in task order
  std::size_t unobserved = 0;     // tasks whose target week the truth does not hold
};

// Tasks whose target end date has no observed value are counted in `unobserved`, not scored.
ScoredSet score_forecasts(const ForecastSet& forecasts, const TruthByLocation& truth);

// The observed series of a location up to and including `last_date`, week by week from its
// first value, NaN for a week without a value.
std::vector<double> weekly_history(const std::map<core::Date, double>& series, core::Date last_date);

struct BaselineSet {
  ForecastSet forecasts;
  std::size_t without_data = 0;  // (location, reference date) pairs with no value at reference date - 7
};

// The flat baseline for every (target, location, reference date) of `tasks`, from the truth up
// to reference date - 7 days, for the horizons 0 .. max horizon of those tasks (horizon h is
// h + 1 weeks after the last value).
BaselineSet flat_baseline_forecasts(const ForecastByTask& tasks, const TruthByLocation& truth,
                                    const FlatBaselineOptions& options = {});

// Per-task scores, one row per task and set: model, reference_date, target, location, horizon,
// target_end_date, observed, wis, dispersion, overprediction, underprediction,
// absolute_error, covered_50, covered_95.
std::string scores_csv(const std::vector<const ScoredSet*>& sets);

// Means by location and horizon ("all" for every location or horizon), with the baseline's
// mean WIS over the shared tasks and the relative WIS.
struct SummaryRow {
  std::string location;  // or "all"
  std::string horizon;   // or "all"
  std::size_t tasks = 0;
  double wis = 0, dispersion = 0, overprediction = 0, underprediction = 0, absolute_error = 0;
  double coverage_50 = 0, coverage_95 = 0;
  RelativeScore relative;
};

std::vector<SummaryRow> summarise(const ScoredSet& model, const ScoredSet& baseline);
std::string summary_csv(const std::vector<SummaryRow>& rows);

// What the WIS plot draws, by location: the model's (day number, WIS) points of each horizon, and
// the baseline's WIS (mean over horizons) on the reference dates the model forecast only.
struct WisLine {
  std::vector<std::pair<double, double>> points;  // day number, WIS
};
struct WisPanel {
  std::map<int, WisLine> by_horizon;
  WisLine baseline;
};
std::map<std::string, WisPanel> wis_panels(const ScoredSet& model, const ScoredSet& baseline);

// A PNG: one panel per location, the model's WIS by reference date with one line per horizon,
// and the baseline's WIS (mean over horizons) dashed. A panel is titled by the location's name and
// code ("California (06)") when `location_names` knows the code, by the code alone otherwise.
void plot_wis(const ScoredSet& model, const ScoredSet& baseline, const std::string& path,
              const std::map<std::string, std::string>& location_names = {});

}  // namespace scoring
