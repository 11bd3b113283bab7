/*
 * Checks the weighted interval score, which adds the forecast's spread (dispersion) to a penalty
 * for an observation that is too low (overprediction) or too high (underprediction). The score is
 * computed along two routes, over central intervals and over single quantiles, and the two must
 * agree. score_task is the route from a raw forecast to all its scores: it refuses unsound input,
 * then gives the score, the error of the median and the 50 % and 95 % coverage.
 */
#include "scoring/interval_score.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/random.hpp"
#include "scoring/flat_baseline.hpp"
#include "support/error_expectations.hpp"

namespace scoring {
namespace {

// Median 5, the 50 % interval [4, 6] (alpha 0.5) and the 80 % interval [2, 9] (alpha 0.2): K = 2.
const QuantileForecast kFive{{0.1, 0.25, 0.5, 0.75, 0.9}, {2, 4, 5, 6, 9}};

TEST(WeightedIntervalScore, MatchesHandComputedCases) {
  // dispersion = (0.1 * 7 + 0.25 * 2) / 2.5 = 0.48 whatever is observed.
  const struct {
    double observed;
    // The divisor 2.5 is K + 1/2. An interval has weight alpha / 2 and a miss costs 2 / alpha
    // times its distance, so the alphas cancel and plain distances remain. For 10: 0.5 * 5 + 1 + 4
    // = 7.5, over 2.5 gives 3, and the score is 3.48.
    double over, under;
  } cases[] = {
      {5, 0, 0},                                       // at the median
      {5.5, 0, 0.25 / 2.5},                            // inside both intervals: only the median's half
      {10, 0, (0.5 * 5 + (10 - 9) + (10 - 6)) / 2.5},  // above every interval
      {3, (0.5 * 2 + (4 - 3)) / 2.5, 0},               // below the 50 % interval only
      {2, (0.5 * 3 + (4 - 2)) / 2.5, 0},               // on the 80 % lower end: not a miss
      {0, (0.5 * 5 + (4 - 0) + (2 - 0)) / 2.5, 0},     // below every interval
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.observed);
    const WisParts parts = weighted_interval_score(to_intervals(kFive), c.observed);
    EXPECT_DOUBLE_EQ(parts.dispersion, 0.48);
    EXPECT_DOUBLE_EQ(parts.overprediction, c.over);
    EXPECT_DOUBLE_EQ(parts.underprediction, c.under);
    EXPECT_DOUBLE_EQ(parts.wis, 0.48 + c.over + c.under);
    // This form takes the quantiles directly, without to_intervals, so it cross-checks the
    // interval sum.
    EXPECT_DOUBLE_EQ(weighted_interval_score_quantile_form(kFive, c.observed), parts.wis);
  }
}

TEST(WeightedIntervalScore, OfAPointForecastIsTheAbsoluteError) {
  // With 11 intervals of zero width, an error e gives (0.5 e + 11 e) / 11.5 = e.
  const QuantileForecast point{hub_quantile_levels(), std::vector<double>(23, 40.0)};
  for (double observed : {0.0, 39.5, 40.0, 41.0, 1000.0}) {
    SCOPED_TRACE(observed);
    const TaskScores scores = score_task(point, observed);
    EXPECT_DOUBLE_EQ(scores.wis.wis, std::abs(observed - 40));
    EXPECT_DOUBLE_EQ(scores.wis.dispersion, 0);
    EXPECT_DOUBLE_EQ(scores.absolute_error, std::abs(observed - 40));
    // The 95 % interval is [40, 40] with both ends included, so it covers 40 and nothing else.
    EXPECT_EQ(scores.covered_95, observed == 40.0);
  }
}

TEST(WeightedIntervalScore, IntervalAndQuantileFormsAgreeOnHubForecasts) {
  core::Rng rng(7);
  const std::vector<double> levels = hub_quantile_levels();
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    QuantileForecast forecast{levels, {}};
    for (std::size_t i = 0; i < levels.size(); ++i) forecast.values.push_back(core::uniform(rng, 0, 1000));
    // Random draws come in any order, but quantiles must not decrease with the level.
    std::sort(forecast.values.begin(), forecast.values.end());
    if (trial % 10 == 0) forecast.values[5] = forecast.values[6];  // tied quantiles are allowed
    // Every seventh trial observes exactly a quantile, where a wrong choice between < and <= would
    // show. The other draws reach 100 beyond the range of the values on both sides, so misses of
    // all intervals can occur too.
    const double observed = trial % 7 == 0 ? forecast.values[trial % 23] : core::uniform(rng, -100, 1100);
    const WisParts parts = weighted_interval_score(to_intervals(forecast), observed);
    // The 1 keeps the tolerance above zero when the score itself is close to zero.
    EXPECT_NEAR(weighted_interval_score_quantile_form(forecast, observed), parts.wis, 1e-9 * (1 + parts.wis));
    EXPECT_NEAR(parts.dispersion + parts.overprediction + parts.underprediction, parts.wis, 1e-9 * (1 + parts.wis));
    // The intervals are nested around the median, so an observation cannot be below one of them
    // and above another.
    EXPECT_TRUE(parts.overprediction == 0 || parts.underprediction == 0);
  }
}

TEST(TaskScores, AbsoluteErrorAndCoverageOfTheCentralIntervals) {
  // 95 % interval [10, 90], 50 % interval [40, 60], median 50.
  QuantileForecast forecast{{0.025, 0.25, 0.5, 0.75, 0.975}, {10, 40, 50, 60, 90}};
  const struct {
    double observed;
    double error;
    // Both ends belong to the interval: 40 and 60 count as covered at 50 %, and 10 counts at 95 %.
    bool in50, in95;
  } cases[] = {
      {50, 0, true, true},   {40, 10, true, true},  {39, 11, false, true},     {60, 10, true, true},
      {61, 11, false, true}, {10, 40, false, true}, {9.5, 40.5, false, false}, {90.5, 40.5, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.observed);
    const TaskScores scores = score_task(forecast, c.observed);
    EXPECT_DOUBLE_EQ(scores.absolute_error, c.error);
    EXPECT_EQ(scores.covered_50, c.in50);
    EXPECT_EQ(scores.covered_95, c.in95);
  }
  // Levels read from text: 1 - 0.975 is not exactly 0.025.
  forecast.levels = {0.025000000000000001, 0.25, 0.5, 0.75, 1 - 0.025};
  EXPECT_TRUE(score_task(forecast, 12).covered_95);
}

TEST(TaskScores, UnsoundForecastsAreRefusedWithTheirPlace) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    // The last two cases show an order of checks: kFive has no level 0.025 either, yet a NaN
    // observation is what gets reported. {0.25, 0.5, 0.75} is balanced and has a median, but is
    // refused because the 95 % coverage needs its own levels.
    QuantileForecast forecast;
    double observed;
    const char* message;
  } cases[] = {
      {{{}, {}}, 1, "US 2024-01-06 h0: no quantiles"},
      {{{0.25, 0.5}, {1}}, 1, "US 2024-01-06 h0: 2 quantile levels but 1 values"},
      {{{0, 0.5, 1}, {1, 2, 3}}, 1, "US 2024-01-06 h0: quantile level 0 is not inside (0, 1)"},
      {{{0.5, 0.25, 0.75}, {2, 1, 3}}, 1, "US 2024-01-06 h0: quantile levels must increase: 0.25 after 0.5"},
      {{{0.25, 0.5, 0.75}, {1, 3, 2}}, 1, "US 2024-01-06 h0: quantiles decrease: 2 at level 0.75 after 3 at level 0.5"},
      {{{0.25, 0.5, 0.75}, {1, nan, 3}}, 1, "US 2024-01-06 h0: the value at level 0.5 is not a finite number"},
      {{{0.25, 0.75}, {1, 3}}, 1, "US 2024-01-06 h0: no median (level 0.5)"},
      {{{0.1, 0.5, 0.75}, {1, 2, 3}}, 1, "US 2024-01-06 h0: level 0.1 has no mirror level 0.9"},
      {{{0.25, 0.5, 0.75}, {1, 2, 3}}, 1, "US 2024-01-06 h0: no quantile at level 0.025"},
      {kFive, nan, "US 2024-01-06 h0: the observed value nan is not a finite number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The third argument is the place that the messages start with.
    EXPECT_THROW_MSG(score_task(c.forecast, c.observed, "US 2024-01-06 h0"), core::InvalidValueError, c.message);
  }
}

}  // namespace
}  // namespace scoring
