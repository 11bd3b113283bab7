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
#include <optional>
#include <string>

#include "core/tree.hpp"

namespace definition {

struct AssimilationSettings {
  long particles = 1000;
  long window_weeks = 8;
  double dispersion = 20.0;
  double walk_step = 0.1;
  double walk_reversion = 0.9;
};

// The section of `root` (the whole definition document read from `source`); nothing when it is
// absent. Every key is optional and takes the default above. A key of the wrong kind or out of
// range: InvalidValueError naming the file, line and key path.
std::optional<AssimilationSettings> read_assimilation_settings(const core::TreeValue& root, const std::string& source);

}  // namespace definition
