/*
 * Checks a baseline that repeats the last observed value and spreads it with the history's own
 * week-to-week changes, taken with both signs. A call returns one forecast per week ahead, so
 * index 0 is one week ahead. That first step is compared with interpolated quantiles almost to
 * rounding, while two weeks ahead is compared with a closed form inside a sampling tolerance. The
 * last tests pin repeatability by seed and the exact messages for unusable input.
 */
#include "scoring/flat_baseline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/errors.hpp"
#include "support/error_expectations.hpp"

namespace scoring {
namespace {

TEST(FlatBaseline, HubLevels) {
  const std::vector<double> levels = hub_quantile_levels();
  // Stops here on a wrong size, since the indexing below would read past the end of a shorter
  // vector.
  ASSERT_EQ(levels.size(), 23u);
  EXPECT_EQ(levels[0], 0.01);
  EXPECT_EQ(levels[1], 0.025);
  EXPECT_EQ(levels[2], 0.05);
  EXPECT_EQ(levels[11], 0.5);
  EXPECT_EQ(levels[20], 0.95);
  EXPECT_EQ(levels[22], 0.99);
}

TEST(FlatBaseline, OneWeekAheadIsTheLastValuePlusQuantilesOfTheSymmetrisedChanges) {
  // Changes +2, -1, +4; symmetrised and sorted: -4 -2 -1 1 2 4 (positions 0..5).
  const struct {
    std::vector<double> history;
    std::vector<double> levels;
    std::vector<double> expected;
  } cases[] = {
      // level p reads position 5p: 0.1 -> 0.5 (-3), 0.5 -> 2.5 (0), 0.9 -> 4.5 (3)
      {{10, 12, 11, 15}, {0.1, 0.5, 0.9}, {12, 15, 18}},
      // a missing week drops the two changes it takes part in: only 3 -> 5 remains (-2 2)
      {{5, NAN, 3, 5}, {0.25, 0.5, 0.75}, {5 - 1, 5, 5 + 1}},
      // changes -6, +2 -> -6 -2 2 6; level 0.1 reads position 0.3: -4.8, below zero -> 0
      {{6, 0, 2}, {0.1, 0.5, 0.99}, {0, 2, 2 + 5.88}},
  };
  for (const auto& c : cases) {
    // The middle level is 0.5 in these cases, so the trace shows the last observed value (15, 5 or
    // 2), which tells them apart.
    SCOPED_TRACE(c.expected[1]);
    FlatBaselineOptions options;
    options.weeks_ahead = 1;
    options.levels = c.levels;
    const auto forecasts = flat_baseline(c.history, options);
    ASSERT_EQ(forecasts.size(), 1u);
    ASSERT_EQ(forecasts[0].values.size(), c.expected.size());
    // In the third case level 0.99 reads position 3 * 0.99 = 2.97, which is 2 + 0.97 * 4 = 5.88
    // above the last value. A tolerance this tight leaves no room for sampling noise one week
    // ahead.
    for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_NEAR(forecasts[0].values[i], c.expected[i], 1e-12);
  }
}

TEST(FlatBaseline, FurtherAheadAddsIndependentChangesAroundTheLastValue) {
  // Changes +-1 only: the quantile function of {-1, 1} is uniform on [-1, 1], so two weeks
  // ahead the change is the sum of two uniforms (triangular on [-2, 2]): its p-quantile for
  // p <= 0.5 is -2 + 2 sqrt(2p). Three and four weeks: median still 0, wider spread.
  const std::vector<double> history{100, 101};
  FlatBaselineOptions options;
  options.levels = {0.1, 0.25, 0.5, 0.75, 0.9};
  const auto forecasts = flat_baseline(history, options);
  ASSERT_EQ(forecasts.size(), 4u);
  const auto& two = forecasts[1].values;
  const double q10 = -2 + 2 * std::sqrt(0.2);
  const double q25 = -2 + 2 * std::sqrt(0.5);
  // The lower offsets are about -1.106 and -0.586; the distribution is symmetric, so the upper
  // levels reuse them with the sign turned.
  const double expected[] = {101 + q10, 101 + q25, 101, 101 - q25, 101 - q10};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(two[i], expected[i], 0.02) << options.levels[i];
  for (std::size_t h = 1; h < 4; ++h) {
    SCOPED_TRACE(h);
    // The median is held to rounding error, not to the 0.02 above: sampling must not shift the
    // centre.
    EXPECT_DOUBLE_EQ(forecasts[h].values[2], 101);
    EXPECT_GT(forecasts[h].values[4] - forecasts[h].values[0], forecasts[h - 1].values[4] - forecasts[h - 1].values[0]);
  }
}

TEST(FlatBaseline, TheSameSeedGivesTheSameForecast) {
  const std::vector<double> history{3, 8, 5, 9, 20, 14};
  FlatBaselineOptions options;
  options.samples = 1000;
  const auto a = flat_baseline(history, options);
  const auto b = flat_baseline(history, options);
  for (std::size_t h = 0; h < a.size(); ++h) EXPECT_EQ(a[h].values, b[h].values);
  options.seed += 1;
  // Index 3 is the fourth and last week of the default options.
  EXPECT_NE(flat_baseline(history, options)[3].values, a[3].values);
}

TEST(FlatBaseline, RefusesHistoriesAndOptionsItCannotUse) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  FlatBaselineOptions zero_weeks;
  zero_weeks.weeks_ahead = 0;
  FlatBaselineOptions one_sample;
  one_sample.samples = 1;
  FlatBaselineOptions bad_levels;
  bad_levels.levels = {0.5, 0.4};
  const struct {
    // {1, nan, 4} ends in a value, but both of its changes touch the missing week, so it fails for
    // want of a change.
    std::vector<double> history;
    FlatBaselineOptions options;
    const char* message;
  } cases[] = {
      {{}, {}, "flat baseline: the history has no last observed value"},
      {{1, nan}, {}, "flat baseline: the history has no last observed value"},
      {{4}, {}, "flat baseline: the history has no week-to-week change"},
      {{1, nan, 4}, {}, "flat baseline: the history has no week-to-week change"},
      {{1, 2}, zero_weeks, "flat baseline: weeks ahead must be at least 1, not 0"},
      {{1, 2}, one_sample, "flat baseline: needs at least 2 samples, not 1"},
      {{1, 2}, bad_levels, "flat baseline levels: quantile levels must increase: 0.4 after 0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_THROW_MSG(flat_baseline(c.history, c.options), core::InvalidValueError, c.message);
  }
}

}  // namespace
}  // namespace scoring
