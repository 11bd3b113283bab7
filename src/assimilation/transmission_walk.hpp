#pragma once
// A transmission multiplier that can change from one observation period to the next: a
// regularised random walk on the log scale,
//   log m_(t+1) = reversion * log m_t + step * eps,  eps ~ N(0, 1),
// or, pulled towards a level L other than 0, L + reversion * (log m_t - L) + step * eps.
// With reversion below 1 the multiplier drifts back towards 1 (the calibrated rate) when the data
// say nothing, so a projection does not carry a short-lived change on for ever; its spread over
// many periods stays bounded at step / sqrt(1 - reversion^2). A step of 0 keeps it at 1.
#include "core/random.hpp"

namespace assimilation {

struct TransmissionWalk {
  double step = 0.0;       // standard deviation of one period's change of log m
  double reversion = 1.0;  // 1: a plain random walk; below 1: pulled back towards log m = 0

  // InvalidValueError when step is negative or not finite, or reversion is outside [0, 1].
  void check() const;

  double next(double log_multiplier, core::Rng& rng) const {
    if (step == 0.0) return reversion * log_multiplier;
    return reversion * log_multiplier + step * core::standard_normal(rng);
  }

  // One step pulled towards log m = level instead of 0 (the same draws as next).
  double next_toward(double level, double log_multiplier, core::Rng& rng) const {
    return level + next(log_multiplier - level, rng);
  }
};

}  // namespace assimilation
