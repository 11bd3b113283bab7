#pragma once
// Projections that start from the latest data (the definition's `assimilation` section).
//
// Parameter sets are drawn from the calibrated posterior by weight; each is simulated from the
// season's start to the beginning of the filter window (the last weeks of the calibration
// window); a bootstrap particle filter then carries the states week by week over the window,
// weighing each week's simulated admissions against the observed ones (negative binomial), with a
// transmission multiplier on a regularised random walk, and resampling state, parameters and
// multiplier together. The projections continue from the filtered states, the multiplier going on
// with its walk, with the observation noise added to every projected week. The section's
// `projection` keys give the projected weeks their own walk (pulled towards the calibrated rate or
// towards each particle's filtered multiplier) and noise; without them the filter's are used. Its
// optional `correction` scales the projected weeks by the filter's last residuals
// (assimilation/residual_correction.hpp); without it they are not scaled.
#include <cstdint>
#include <vector>

#include "calibration/calibration_results.hpp"
#include "core/datetime.hpp"
#include "core/run_value.hpp"
#include "core/table.hpp"
#include "definition/assimilation_settings.hpp"
#include "forecast/simulation_wrapper.hpp"

namespace forecast {

struct FilteredProjectionInput {
  core::RunParameterMap base;  // the run's base parameter map (its end_date the calibration window's end)
  core::DateTime simulation_end;
  double horizon_days = 0.0;
  const core::Table* truth = nullptr;  // date and value over the calibration window
  definition::AssimilationSettings settings;
  std::uint64_t seed = 0;
  // The filter's stream is (seed, member): 0 for the one filter over the pooled posterior, i for
  // the filter of independent calibration worker i (members: each_calibration).
  std::uint64_t member = 0;
};

// One series (date, value) per filtered particle, from the nominal start date to the end of the
// horizon, at the run's frequency: the simulated admissions before the window, the filtered ones
// over it, then the projections. InvalidValueError when the window does not fit in the
// calibration window; RuntimeError when no particle can explain a week's observation.
std::vector<core::Table> filtered_projections(ForecastSimulator& simulator,
                                              const calibration::CalibrationResults& results,
                                              const FilteredProjectionInput& input);

}  // namespace forecast
