#include "core/binomial.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "support/binomial_chi_square.hpp"

namespace core {
namespace {

using test_support::chi_square;
using test_support::ChiSquare;
using test_support::kFailureProbability;

// The rejection branch's floor of its proposals and mode: std::floor's value for every x >= 0,
// on both sides of each integer, at the ties of rounding to nearest, and beyond 2^52.
TEST(Binomial, FloorOfProposalsIsStdFloor) {
  std::vector<double> xs = {0.0,          0.25,         0.5,          std::nextafter(1.0, 0.0),
                            1.0,          1.5,          2.5,          std::nextafter(3.0, 4.0),
                            1e15 + 0.5,   0x1p52 - 0.5, 0x1p52 - 1.0, 0x1p52,
                            0x1p52 + 2.0, 0x1p53 + 4.0, 1e300,        std::numeric_limits<double>::infinity()};
  Rng rng(20240917);
  for (int i = 0; i < 10000; ++i) xs.push_back(std::pow(2.0, 60.0 * uniform01(rng) - 4.0));
  for (double x : xs) {
    SCOPED_TRACE(x);
    EXPECT_EQ(detail::floor_not_negative(x), std::floor(x));
  }
}

// The inversion's quick zero: its bound lies below P(0) as the search works it out, for means
// from 1e-12 to where the bound stops (z = -1) and p up to 1/2, so a uniform below it gives the 0
// the search gives.
TEST(Binomial, ZeroBoundOfTheInversionLiesBelowP0) {
  std::size_t bounded = 0;
  for (double p = 1e-12; p <= 0.5; p *= 1.07) {
    for (const double prob : {p, std::nextafter(p, 0.0), std::min(0.5, std::nextafter(p, 1.0))}) {
      for (double mean = 1e-12; mean < 2.0; mean *= 1.15) {
        const auto n = static_cast<std::int64_t>(std::ceil(mean / prob));
        if (n < 1) continue;
        const double bound = detail::inversion_zero_bound(n, prob);
        const double p0 = std::exp(static_cast<double>(n) * std::log1p(-prob));
        if (std::isnan(bound)) continue;
        ++bounded;
        ASSERT_LT(bound, p0) << "n=" << n << " p=" << prob;
      }
    }
  }
  EXPECT_GT(bounded, 0u);
  EXPECT_GT(detail::inversion_zero_bound(1, 0.5), 0.0) << "one trial of 1/2: P(0) = 0.5 is bounded";
}

// The far acceptance test's bracket of a log: std::log(x) lies inside it, farther from either end
// than its rounding, over the whole normal range and at the ends of each sixteenth of a binade;
// what it cannot take is refused.
TEST(Binomial, LogBracketHoldsTheLog) {
  std::vector<double> xs = {std::numeric_limits<double>::min(),
                            std::numeric_limits<double>::max(),
                            1.0,
                            std::nextafter(1.0, 0.0),
                            0.5,
                            1.0625,
                            std::nextafter(1.0625, 0.0),
                            1e-300,
                            1e300};
  for (int e = -1022; e <= 1023; e += 73) {
    for (int i = 0; i <= 16; ++i) {
      const double x = std::ldexp(1.0 + i / 16.0, e);
      if (!std::isfinite(x)) continue;
      xs.push_back(x);
      if (std::isnormal(std::nextafter(x, 0.0))) xs.push_back(std::nextafter(x, 0.0));
    }
  }
  Rng rng(20240917);
  for (int i = 0; i < 10000; ++i)
    xs.push_back(std::ldexp(1.0 + uniform01(rng), static_cast<int>(uniform_index(rng, 2045)) - 1022));
  for (double x : xs) {
    SCOPED_TRACE(x);
    detail::LogBracket bracket;
    ASSERT_TRUE(detail::log_bracket(x, bracket));
    const double log_x = std::log(x);
    const double ulp = std::nextafter(std::fabs(log_x), INFINITY) - std::fabs(log_x);
    EXPECT_LT(bracket.low, log_x - ulp);
    EXPECT_GT(bracket.high, log_x + ulp);
    EXPECT_LT(bracket.high - bracket.low, 0.07);  // a sixteenth of a binade at most, and the widening
  }
  for (double refused : {0.0, std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN(), -1.0}) {
    SCOPED_TRACE(refused);
    detail::LogBracket bracket;
    EXPECT_FALSE(detail::log_bracket(refused, bracket));
  }
}

TEST(Binomial, DrawsFollowTheBinomialDistribution) {
  struct Case {
    std::int64_t n;
    double p;
  };
  const Case cases[] = {
      {1, 0.5},                 // one trial
      {10, 0.3},                // inversion, small n
      {1000, 0.004},            // inversion, mean 4
      {1'000'000, 1e-7},        // p near 0, mean 0.1
      {50, 0.2},                // mean exactly at the switch to rejection
      {49, 0.2},                // just below it
      {21, 0.5},                // rejection, p = 1/2
      {1000, 0.5},              // rejection
      {2000, 0.9},              // mirrored rejection
      {200, 0.999},             // p near 1, mirrored inversion
      {1'000'000, 1.0 - 1e-6},  // p near 1, huge n
      {100'000'000, 0.3},       // rejection, huge n
      {100'000'000, 2e-6},      // rejection, huge n and small p
  };
  constexpr std::int64_t kDraws = 200'000;
  Rng rng(20240611);
  for (const Case& c : cases) {
    SCOPED_TRACE("n=" + std::to_string(c.n) + " p=" + std::to_string(c.p));
    std::map<std::int64_t, std::int64_t> counts;
    for (std::int64_t i = 0; i < kDraws; ++i) {
      const std::int64_t x = binomial(rng, c.n, c.p);
      ASSERT_GE(x, 0);
      ASSERT_LE(x, c.n);
      ++counts[x];
    }
    const ChiSquare chi = chi_square(counts, kDraws, c.n, c.p);
    EXPECT_LT(chi.statistic, chi.critical) << "bins " << chi.bins;
  }
}

// The sampler against the exact mass over the range the engine draws from: means n p from 1 to
// 9e7 and p from 8e-8 to 0.99, both sides of the switch between the methods, groups of a state and
// of a country. Each case draws kTableDraws values (the timing study drew 1e7 per case; 400 000
// keep the test near a second) and checks Pearson's statistic against the exact binomial mass
// (failure probability kFailureProbability per case for a correct sampler, so below 2e-3 for the
// table), then the mean and the variance: each within 5 standard errors of the exact moments
// (normal approximation, failure probability about 6e-7 per moment and case).
TEST(Binomial, DrawsFollowTheExactMassOverTheEnginesRange) {
  struct Case {
    std::int64_t n;
    double p;
  };
  const Case cases[] = {
      {12'500'000, 8e-8},     // mean 1, p tiny: inversion
      {10, 0.1},              // mean 1, few trials
      {100, 0.05},            // mean 5
      {1000, 0.0099},         // mean 9.9, just below the switch
      {1000, 0.0101},         // mean 10.1, just above it
      {20, 0.5},              // mean 10, p = 1/2
      {40, 0.99},             // mirrored inversion
      {2000, 0.99},           // mirrored rejection, n (1 - p) = 20
      {150, 0.3},             // mean 45: most slow tests near the mode
      {10'000, 0.02},         // mean 200
      {3000, 0.5},            // mean 1500
      {1'000'000, 0.004},     // a state's group, mean 4000
      {500'000, 0.12},        // mean 6e4
      {5'000'000, 0.3},       // mean 1.5e6
      {1'250'000'000, 8e-8},  // mean 100 from a huge n
      {40'000'000, 0.0002},   // a country's group, mean 8000
      {330'000'000, 0.27},    // mean 8.9e7
      {100'000'000, 0.9},     // mean 9e7, mirrored
  };
  constexpr std::int64_t kTableDraws = 400'000;
  Rng rng(20261218);
  for (const Case& c : cases) {
    SCOPED_TRACE("n=" + std::to_string(c.n) + " p=" + std::to_string(c.p));
    std::map<std::int64_t, std::int64_t> counts;
    double sum = 0.0, sum_squares = 0.0;
    const double mean = static_cast<double>(c.n) * c.p;
    for (std::int64_t i = 0; i < kTableDraws; ++i) {
      const std::int64_t x = binomial(rng, c.n, c.p);
      ASSERT_GE(x, 0);
      ASSERT_LE(x, c.n);
      ++counts[x];
      const double d = static_cast<double>(x) - mean;  // centred, so that the sums keep their digits
      sum += d;
      sum_squares += d * d;
    }
    const ChiSquare chi = chi_square(counts, kTableDraws, c.n, c.p);
    EXPECT_LT(chi.statistic, chi.critical) << "bins " << chi.bins;

    const double draws = static_cast<double>(kTableDraws);
    const double variance = mean * (1.0 - c.p);
    // fourth central moment of the binomial: n p q (1 + 3 (n - 2) p q)
    const double fourth = variance * (1.0 + 3.0 * (static_cast<double>(c.n) - 2.0) * c.p * (1.0 - c.p));
    const double sample_mean = sum / draws;
    const double sample_variance = sum_squares / draws - sample_mean * sample_mean;
    EXPECT_LT(std::fabs(sample_mean), 5.0 * std::sqrt(variance / draws)) << "mean";
    EXPECT_LT(std::fabs(sample_variance - variance), 5.0 * std::sqrt((fourth - variance * variance) / draws))
        << "variance " << sample_variance << " expected " << variance;
  }
}

// A bias of a few hundredths in the mean near the switch between the two methods hides in a
// chi-square of this size; a z-test of the mean over many draws shows it. Failure probability
// of a correct sampler: 2 (1 - Phi(4.5)), about 7e-6 per case.
TEST(Binomial, MeanHasNoBiasNearTheMethodSwitch) {
  const std::pair<std::int64_t, double> cases[] = {{100, 0.09}, {100, 0.099}, {100, 0.1}, {1000, 0.0105}};
  constexpr std::int64_t kDraws = 1'000'000;
  Rng rng(424242);
  for (const auto& [n, p] : cases) {
    SCOPED_TRACE("n=" + std::to_string(n) + " p=" + std::to_string(p));
    double sum = 0.0;
    for (std::int64_t i = 0; i < kDraws; ++i) sum += static_cast<double>(binomial(rng, n, p));
    const double mean = static_cast<double>(n) * p;
    const double se = std::sqrt(mean * (1 - p) / static_cast<double>(kDraws));
    EXPECT_LT(std::fabs(sum / static_cast<double>(kDraws) - mean), 4.5 * se);
  }
}

TEST(Binomial, DegenerateCasesUseNoRandomNumbers) {
  struct Case {
    std::int64_t n;
    double p;
    std::int64_t expected;
  };
  const Case cases[] = {{0, 0.3, 0}, {0, 1.0, 0}, {17, 0.0, 0}, {17, 1.0, 17}, {4'000'000'000LL, 1.0, 4'000'000'000LL}};
  for (const Case& c : cases) {
    SCOPED_TRACE("n=" + std::to_string(c.n) + " p=" + std::to_string(c.p));
    Rng rng(7);
    const auto before = rng.state();
    EXPECT_EQ(binomial(rng, c.n, c.p), c.expected);
    EXPECT_EQ(rng.state(), before);
  }
}

TEST(Binomial, RefusesImpossibleArguments) {
  struct Case {
    std::int64_t n;
    double p;
    std::string message;
  };
  const Case cases[] = {
      {-1, 0.5, "Binomial trials must be non-negative, got -1"},
      {10, -0.1, "Binomial probability must be in [0, 1], got -0.1"},
      {10, 1.5, "Binomial probability must be in [0, 1], got 1.5"},
      {10, std::nan(""), "Binomial probability must be in [0, 1], got nan"},
  };
  Rng rng(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      binomial(rng, c.n, c.p);
      ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// A draw depends on the generator's state and its arguments only: nothing kept between calls
// (a set-up for the last n and p, say) may carry one generator's calls into another's draws.
TEST(Binomial, DrawsDependOnlyOnTheGeneratorAndTheArguments) {
  const auto n_of = [](int i) { return std::int64_t{1} + i * 997; };
  const auto p_of = [](int i) { return 0.001 * (i % 1000); };
  Rng alone(99);
  std::vector<std::int64_t> expected;
  for (int i = 0; i < 1000; ++i) expected.push_back(binomial(alone, n_of(i), p_of(i)));

  Rng interleaved(99), other(7);
  for (int i = 0; i < 1000; ++i) {
    binomial(other, n_of(i) + 13, 1.0 - p_of(i));
    binomial(other, n_of(i), p_of(i));
    ASSERT_EQ(binomial(interleaved, n_of(i), p_of(i)), expected[static_cast<std::size_t>(i)]) << i;
  }
  EXPECT_EQ(alone(), interleaved());  // and both used the same number of words
}

}  // namespace
}  // namespace core
