/*
 * Checks how the last two log residuals of a forecast become multiplicative factors for the coming
 * weeks, which settings are refused, and how a residual is computed from simulated counts and an
 * observation. The expected factors follow exp(level * last + (last - before) * (trend + trend^2 +
 * ...)), with one more power of the trend for each week ahead. NaN stands for a missing
 * observation throughout.
 */
#include "assimilation/residual_correction.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/errors.hpp"
#include "support/error_expectations.hpp"

namespace assimilation {
namespace {

// In the shrinking case the change is -log 2, so week 1 gives log 2 - 0.5 log 2 and week 2 gives
// log 2 - 0.75 log 2. A missing earlier residual drops only the trend, while a missing last one
// drops the whole correction.
TEST(ResidualCorrection, LevelAndDampedTrendOfTheLastResiduals) {
  const double l2 = std::log(2.0);
  const struct {
    const char* name;
    double level, trend, last, before;
    std::vector<double> factors;
  } cases[] = {
      {"no correction", 0.0, 0.0, l2, 0.0, {1, 1, 1}},
      {"the whole last residual on every week", 1.0, 0.0, l2, 0.0, {2, 2, 2}},
      {"half of it", 0.5, 0.0, 2 * l2, 0.0, {2, 2, 2}},
      // change l2 carried on with weights 0.5, 0.5 + 0.25, 0.5 + 0.25 + 0.125
      {"the change only, damped", 0.0, 0.5, l2, 0.0, {std::exp(0.5 * l2), std::exp(0.75 * l2), std::exp(0.875 * l2)}},
      {"a residual that shrinks: the trend works against the level",
       1.0,
       0.5,
       l2,
       2 * l2,
       {std::exp(0.5 * l2), std::exp(0.25 * l2), std::exp(0.125 * l2)}},
      {"no observation before the last: no trend", 1.0, 0.5, l2, NAN, {2, 2, 2}},
      {"no last observation: nothing", 1.0, 0.5, NAN, l2, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> got = ResidualCorrection{c.level, c.trend}.factors(c.last, c.before, 3);
    ASSERT_EQ(got.size(), c.factors.size());
    for (std::size_t j = 0; j < got.size(); ++j) EXPECT_NEAR(got[j], c.factors[j], 1e-14) << "week " << j + 1;
  }
  // Zero weeks ahead is valid input and gives an empty result.
  EXPECT_TRUE((ResidualCorrection{1.0, 0.5}).factors(l2, 0.0, 0).empty());
  // without a correction the factors are exactly 1: the projections keep their bits
  for (double f : ResidualCorrection{}.factors(0.3, -0.2, 4)) EXPECT_EQ(f, 1.0);
}

TEST(ResidualCorrection, RefusesALevelOrTrendOutOfRange) {
  // The level may reach 1, but the trend must stay below it.
  EXPECT_NO_THROW((ResidualCorrection{1.0, 0.95}).check());
  const struct {
    ResidualCorrection correction;
    const char* message;
  } cases[] = {
      {{1.5, 0.0}, "The residual correction's level must lie in [0, 1], got 1.5"},
      {{-0.1, 0.0}, "The residual correction's level must lie in [0, 1], got -0.1"},
      {{0.5, 1.0}, "The residual correction's trend must lie in [0, 1), got 1"},
      {{0.5, NAN}, "The residual correction's trend must lie in [0, 1), got nan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_THROW_MSG(c.correction.check(), core::InvalidValueError, c.message);
  }
}

// The residual is log((observed + 1) / (median + 1)), which stays finite at a zero median. Counts
// 9, 39, 19 with observation 39 give log(40 / 20), and a median of 0 with observation 3 gives
// log(4 / 1).
TEST(ResidualCorrection, LogResidualAgainstTheMedianOfTheCounts) {
  const struct {
    const char* name;
    std::vector<double> counts;
    double observed, residual;
  } cases[] = {
      {"odd count: the middle value", {9, 39, 19}, 39, std::log(2.0)},
      {"even count: the mean of the two middle ones", {31, 9, 50, 7}, 41, std::log(2.0)},
      {"a zero median", {0, 0, 7}, 3, std::log(4.0)},
      {"on the observation", {5, 5}, 5, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(log_residual(c.counts, c.observed), c.residual, 1e-14);
  }
  // A missing observation or an empty set of counts yields NaN, which `factors` takes as no
  // residual.
  EXPECT_TRUE(std::isnan(log_residual(std::vector<double>{1.0, 2.0}, NAN)));
  EXPECT_TRUE(std::isnan(log_residual(std::vector<double>{}, 4.0)));
  EXPECT_EQ(median(std::vector<double>{4, 1, 3, 2}), 2.5);
  EXPECT_EQ(median(std::vector<double>{7, 7, 1, 9, 2}), 7.0);
  EXPECT_TRUE(std::isnan(median(std::vector<double>{})));
}

}  // namespace
}  // namespace assimilation
