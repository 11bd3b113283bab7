#pragma once
// The opt-in section `sim_definition.assimilation`: projections that start from states filtered
// against the last weeks of the calibration window instead of from a re-simulation of the whole
// window. A definition without the section runs as it always has.
//
//   assimilation:
//     particles: 1000      # parameter and state particles drawn from the calibrated posterior
//     window_weeks: 8      # the last weeks of the calibration window the filter runs over
//     dispersion: 20       # size k of the negative binomial observation noise (variance mu + mu^2/k)
//     random_walk:         # log transmission multiplier: log m' = reversion log m + step eps
//       step: 0.1
//       reversion: 0.9
//     projection:          # the projected weeks (optional; each key defaults to the filter's)
//       random_walk:       # the multiplier after the window: log m' = L + reversion (log m - L) + step eps
//         step: 0.05
//         reversion: 1.0
//         toward: filtered # L: 0 (`calibrated`, the default) or the particle's multiplier at the
//                          # window's end (`filtered`)
//       dispersion: 100    # size of the noise added to every projected week
//       correction:        # the filter's last residuals carried into the projected weeks
//         level: 0.5       # share of the last week's log residual (default 0)
//         trend: 0.3       # damping of its last weekly change (default 0: none)
//     members: each_calibration  # one filter per independent calibration worker, the members'
//                          # projected quantiles averaged (default `pooled`: one filter over the
//                          # workers' pooled particles)
//     transmission_calendar:  # days of every year whose transmission is multiplied by a known
//       - {from: 12-22, to: 01-01, factor: 0.8}  # factor, in the filter's and projected weeks
#include <optional>
#include <string>
#include <vector>

#include "core/datetime.hpp"
#include "core/tree.hpp"

namespace definition {

// Days `from` to `to` of every year (both included; a `to` earlier in the year runs over the
// year's end), on which the transmission multiplier is multiplied by `factor`.
struct CalendarPeriod {
  unsigned from_month = 1, from_day = 1;
  unsigned to_month = 12, to_day = 31;
  double factor = 1.0;
};

struct AssimilationSettings {
  long particles = 1000;
  long window_weeks = 8;
  double dispersion = 20.0;
  double walk_step = 0.1;
  double walk_reversion = 0.9;
  // The projected weeks; nothing given: the filter's walk and dispersion, toward the calibrated rate.
  std::optional<double> projection_step;
  std::optional<double> projection_reversion;
  bool projection_toward_filtered = false;
  std::optional<double> projection_dispersion;
  // The residual correction of the projected weeks; both 0: none.
  double correction_level = 0.0;
  double correction_trend = 0.0;
  // One filter per independent calibration worker (each over that worker's posterior, with the
  // full particle count), the members' quantiles averaged level by level; false: one filter over
  // the pooled posterior.
  bool each_calibration = false;
  std::vector<CalendarPeriod> transmission_calendar;
};

// The section of `root` (the whole definition document read from `source`) read whole: one line
// for every key of the wrong kind or out of range, naming the file, line and key path, in the
// order of the keys above; the settings when there is no problem. Neither when it is absent.
struct AssimilationReading {
  std::optional<AssimilationSettings> settings;
  std::vector<std::string> problems;
};
AssimilationReading check_assimilation_settings(const core::TreeValue& root, const std::string& source);

// The section of `root`; nothing when it is absent. Every key is optional and takes the default
// above. The first problem of check_assimilation_settings: InvalidValueError.
std::optional<AssimilationSettings> read_assimilation_settings(const core::TreeValue& root, const std::string& source);

// The filter window (the last window_weeks weeks up to `simulation_end`) must begin after the
// simulation's start, which has no earlier state to filter from: the line that says it does not,
// `where` naming the key.
// `members: each_calibration` needs an independent parallel calibration of more than one worker:
// the line that says it has none, `where` naming the key.
std::optional<std::string> members_problem(const AssimilationSettings& settings, bool parallel_independent,
                                           long workers, const std::string& where);

std::optional<std::string> window_problem(const AssimilationSettings& settings, core::DateTime simulation_start,
                                          core::DateTime simulation_end, const std::string& where);

}  // namespace definition
