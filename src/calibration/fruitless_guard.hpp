#pragma once
// Counts the attempts of one accepting loop that led nowhere and stops the loop with a
// RuntimeError that says why, once a count reaches its bound (see FruitlessLimits).
#include <cmath>
#include <cstdint>
#include <string>

#include "calibration/abc_sampler.hpp"

namespace calibration {

class FruitlessGuard {
 public:
  // `priors` only serve the message: a prior with invalid parameters draws NaN, which is the
  // likeliest cause when it is there.
  FruitlessGuard(const FruitlessLimits& limits, double epsilon, const PriorMap& priors, bool enabled = true);

  void accepted() { nan_ = rejected_ = proposals_ = 0; }
  // A simulated candidate that was not accepted.
  void rejected(double distance) {
    proposals_ = 0;
    if (!enabled_) return;
    nan_ = std::isnan(distance) ? nan_ + 1 : 0;
    ++rejected_;
    if (nan_ >= limits_.nan_distances) fail_nan();
    if (rejected_ >= limits_.rejected_simulations) fail_tolerance();
  }
  // The simulations in a row with a NaN distance and without an acceptance so far (a calibration
  // that goes on after a stop carries them over).
  std::int64_t nan_run() const { return nan_; }
  std::int64_t rejected_run() const { return rejected_; }
  void carry_over(std::int64_t nan_run, std::int64_t rejected_run) {
    nan_ = nan_run;
    rejected_ = rejected_run;
  }
  // A candidate outside the priors' support, which ran no simulation.
  void outside_prior() {
    if (enabled_ && ++proposals_ >= limits_.rejected_proposals) fail_proposals();
  }

 private:
  [[noreturn]] void fail_nan() const;
  [[noreturn]] void fail_tolerance() const;
  [[noreturn]] void fail_proposals() const;

  FruitlessLimits limits_;
  double epsilon_;
  std::string note_;
  bool enabled_;
  std::int64_t nan_ = 0;
  std::int64_t rejected_ = 0;
  std::int64_t proposals_ = 0;
};

}  // namespace calibration
