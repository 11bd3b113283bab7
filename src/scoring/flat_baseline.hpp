#pragma once
// The flat baseline of the influenza forecast hubs: the median stays at the last observed
// value, and the spread comes from the past week-to-week changes of the series.
//
// Method. The changes d_i = y_i - y_(i-1) of the history (pairs with a missing value left out)
// are symmetrised: the set is {d_i} together with {-d_i}, so the spread neither rises nor
// falls. One week ahead, the quantile at level p is the last value plus the p-quantile of that
// set (linear interpolation between order statistics). Further ahead, the changes are
// accumulated: the set's quantile function is read at `samples` evenly spaced levels 0..1,
// and the h-weeks-ahead draws are the last value plus the sum of h independently shuffled
// copies of those samples, shifted so that their median is the last value. Values below zero
// are raised to zero. The shuffles use a generator seeded with `seed`: the same history gives
// the same forecast.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "scoring/interval_score.hpp"

namespace scoring {

// The 23 levels of the influenza hubs: 0.01, 0.025, 0.05, 0.1, ..., 0.9, 0.95, 0.975, 0.99.
std::vector<double> hub_quantile_levels();

struct FlatBaselineOptions {
  int weeks_ahead = 4;  // forecasts for 1..weeks_ahead weeks after the last value
  std::vector<double> levels = hub_quantile_levels();
  std::size_t samples = 100000;
  std::uint64_t seed = 20231014;
};

// Element h - 1 is the forecast h weeks after the last value of `history` (hub horizon h - 1
// when the history ends a week before the reference date). NaN entries are missing weeks.
// Throws InvalidValueError when the history has no finite last value, no week-to-week change,
// or the options are unusable.
std::vector<QuantileForecast> flat_baseline(std::span<const double> history, const FlatBaselineOptions& options = {});

}  // namespace scoring
