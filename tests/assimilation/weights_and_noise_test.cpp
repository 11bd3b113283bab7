/*
 * Checks the numerical parts a particle filter is built from: the negative binomial observation
 * noise, the step from log weights to resampled ancestors, and the random walk of the log
 * transmission multiplier. Densities and resampling are compared with a library or with
 * hand-worked values, while random draws are compared with theoretical moments within a tolerance.
 * The generators have fixed seeds, so each run repeats the same draws.
 */
#include <gtest/gtest.h>

#include <boost/math/distributions/negative_binomial.hpp>
#include <cmath>
#include <limits>
#include <vector>

#include "assimilation/observation_model.hpp"
#include "assimilation/resampling.hpp"
#include "assimilation/transmission_walk.hpp"
#include "core/errors.hpp"
#include "support/error_expectations.hpp"

namespace assimilation {
namespace {

TEST(NegativeBinomial, LogPmfMatchesTheLibraryDensity) {
  const struct {
    double size, mean, y;
  } cases[] = {{10, 50, 0}, {10, 50, 50}, {10, 50, 140}, {0.5, 3, 7}, {200, 1000, 950}, {2, 0.4, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << ", mean " << c.mean << ", y " << c.y);
    // the library's success probability p = k / (k + mu) gives mean mu
    boost::math::negative_binomial_distribution<double> reference(c.size, c.size / (c.size + c.mean));
    // Compared on the log scale, so the tolerance bounds the relative error of the density, in the
    // tails as well.
    EXPECT_NEAR(NegativeBinomial(c.size).log_pmf(c.y, c.mean), std::log(boost::math::pdf(reference, c.y)), 1e-9);
  }
}

// A plain zero mean would give a count of 1 the log probability minus infinity and a count of 0
// exactly 0. The finite value lets a particle that simulated no cases survive a small observation,
// at a cost of more than 1 in log probability against a mean of 1.
TEST(NegativeBinomial, ANullMeanStillExplainsASmallCountAtAPrice) {
  const NegativeBinomial noise(10);
  EXPECT_TRUE(std::isfinite(noise.log_pmf(1, 0.0)));
  EXPECT_LT(noise.log_pmf(1, 0.0), noise.log_pmf(1, 1.0) - 1.0);
  EXPECT_LT(noise.log_pmf(0, 0.0), 0.0);
}

TEST(NegativeBinomial, DrawsHaveTheModelsMeanAndVariance) {
  // 20000 draws: the standard error of the mean is about 0.5 % of it, of the variance about 3 %.
  const struct { double size, mean; } cases[] = {{5, 40}, {50, 400}, {1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << ", mean " << c.mean);
    const NegativeBinomial noise(c.size);
    core::Rng rng(2024);
    const int n = 20000;
    double sum = 0, squares = 0;
    for (int i = 0; i < n; ++i) {
      const double x = noise.sample(rng, c.mean);
      // Draws are returned as doubles but must be whole counts.
      ASSERT_EQ(x, std::floor(x));
      sum += x;
      squares += x * x;
    }
    const double mean = sum / n;
    const double variance = squares / n - mean * mean;
    EXPECT_NEAR(mean, c.mean, 0.03 * c.mean);
    // The variance is mean + mean^2 / size: size 5 and mean 40 give 40 + 320 = 360. The tolerances
    // are about five standard errors or more, so a changed sampling sequence should still pass.
    EXPECT_NEAR(variance, c.mean + c.mean * c.mean / c.size, 0.15 * (c.mean + c.mean * c.mean / c.size));
  }
  core::Rng rng(1);
  // Unlike the density, sampling gives a zero mean no allowance: the draw is exactly 0.
  EXPECT_EQ(NegativeBinomial(3).sample(rng, 0.0), 0.0);
}

TEST(NegativeBinomial, RefusesADispersionThatIsNotPositive) {
  for (double size : {0.0, -1.0, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(size);
    EXPECT_THROW(NegativeBinomial{size}, core::InvalidValueError);
  }
  EXPECT_THROW_MSG(NegativeBinomial{-2.5}, core::InvalidValueError,
                   "The negative binomial dispersion must be a positive finite number, got -2.5");
}

// Each point (i + u) / n picks the particle whose cumulative weight interval holds it. A weight of
// 0.6 among 4 particles is worth 2.4 copies, so it gets two at u = 0.2 and three at u = 0.5.
// Ancestors come out in ascending order, and a particle of weight zero is not picked even with u
// near 1.
TEST(Resampling, SystematicCopiesEachParticleFloorOrCeilOfNTimesItsWeight) {
  const struct {
    std::vector<double> weights;
    double u;
    std::vector<std::size_t> ancestors;
  } cases[] = {
      {{0.25, 0.25, 0.25, 0.25}, 0.5, {0, 1, 2, 3}},
      {{0.5, 0.0, 0.0, 0.5}, 0.1, {0, 0, 3, 3}},
      // cumulative 0.1, 0.7, 1.0; points (i + u) / 4: 0.05 0.3 0.55 0.8, then 0.125 0.375 0.625 0.875
      {{0.1, 0.6, 0.3, 0.0}, 0.2, {0, 1, 1, 2}},
      {{0.1, 0.6, 0.3, 0.0}, 0.5, {1, 1, 1, 2}},
      {{0.0, 0.0, 1.0}, 0.999, {2, 2, 2}},
      {{1.0, 0.0, 0.0}, 0.999, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "u " << c.u << ", first weight " << c.weights[0]);
    EXPECT_EQ(systematic_resample(c.weights, c.u), c.ancestors);
  }
}

TEST(Resampling, WeightsFromLogsAndTheirEffectiveSize) {
  // exp(-1000) underflows to 0 in a double, so the weights come out right only if the logs are
  // shifted by a common amount before exponentiating. The ratio 1 to 3 gives 0.25 and 0.75.
  const std::vector<double> weights = normalised_weights(std::vector<double>{-1000.0, -1000.0 + std::log(3.0)});
  EXPECT_NEAR(weights[0], 0.25, 1e-12);
  EXPECT_NEAR(weights[1], 0.75, 1e-12);
  // One over the sum of squared weights, here 1 / 0.625 = 1.6 of 2 particles. Equal weights give
  // the full count, as the case of eight below shows.
  EXPECT_NEAR(effective_sample_size(weights), 1.0 / (0.0625 + 0.5625), 1e-12);
  const double minus_inf = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(normalised_weights(std::vector<double>{minus_inf, 0.0}), (std::vector<double>{0.0, 1.0}));
  EXPECT_EQ(effective_sample_size(std::vector<double>(8, 0.125)), 8.0);
  // With no finite log weight there is nothing to normalise by, so this is an error rather than a
  // vector of NaN.
  EXPECT_THROW_MSG(normalised_weights(std::vector<double>{minus_inf, minus_inf}), core::RuntimeError,
                   "Every particle of the filter has weight zero");
}

TEST(TransmissionWalk, RevertsTowardsTheCalibratedRateAndStaysBounded) {
  const TransmissionWalk walk{0.1, 0.8};
  walk.check();
  core::Rng rng(7);
  // the stationary spread of log m is step / sqrt(1 - reversion^2) = 0.1667
  double squares = 0;
  double log_m = 2.0;
  // Fifty steps at reversion 0.8 shrink the start of 2.0 to about 0.00003, leaving only the walk's
  // own spread. The bound 0.7 is about four of those spreads.
  for (int i = 0; i < 50; ++i) log_m = walk.next(log_m, rng);
  EXPECT_LT(std::abs(log_m), 0.7);
  const int n = 40000;
  for (int i = 0; i < n; ++i) {
    log_m = walk.next(log_m, rng);
    squares += log_m * log_m;
  }
  EXPECT_NEAR(std::sqrt(squares / n), 0.1 / std::sqrt(1 - 0.64), 0.01);
  // With a zero step the move is pure reversion, 0.5 * 1.0, and must be exact.
  EXPECT_EQ((TransmissionWalk{0.0, 0.5}).next(1.0, rng), 0.5);
}

// The rule is level + reversion * (log_m - level) plus the noise. In the half-way case that is
// -0.4 + 0.5 * (0 + 0.4) = -0.2.
TEST(TransmissionWalk, PulledTowardsAGivenLevelWithTheSameDraws) {
  // a projection that holds a particle's filtered multiplier: the level takes the place of 0
  const struct {
    TransmissionWalk walk;
    double level, log_m, expected;
  } exact[] = {
      {{0.0, 1.0}, -0.4, -0.1, -0.1},  // reversion 1, no step: the multiplier is held
      {{0.0, 0.5}, -0.4, 0.0, -0.2},   // half way back to the level
      {{0.0, 0.0}, 0.3, -1.0, 0.3},    // straight to the level
      {{0.0, 0.5}, 0.0, 1.0, 0.5},     // level 0: the plain walk
  };
  for (const auto& c : exact) {
    SCOPED_TRACE(testing::Message() << c.walk.reversion << " " << c.level << " " << c.log_m);
    core::Rng rng(1);
    EXPECT_NEAR(c.walk.next_toward(c.level, c.log_m, rng), c.expected, 1e-15);
  }
  // with a step, the same normal draw as the plain walk moves it, about the level
  const TransmissionWalk walk{0.1, 0.8};
  // Equal seeds give both calls the same draws. The comparison holds over the loop only while both
  // functions consume the same amount of randomness per step.
  core::Rng a(11), b(11);
  for (int i = 0; i < 20; ++i) {
    const double x = 0.05 * i - 0.5;
    EXPECT_NEAR(walk.next_toward(-0.3, x, a), -0.3 + walk.next(x + 0.3, b), 1e-12);
  }
  // stationary about the level: mean -0.3, spread step / sqrt(1 - reversion^2)
  core::Rng rng(5);
  double log_m = -0.3, sum = 0, squares = 0;
  const int n = 40000;
  for (int i = 0; i < n; ++i) {
    log_m = walk.next_toward(-0.3, log_m, rng);
    sum += log_m;
    // Squared distance from the level, not from 0, so the spread can be compared with the plain
    // walk's.
    squares += (log_m + 0.3) * (log_m + 0.3);
  }
  EXPECT_NEAR(sum / n, -0.3, 0.01);
  EXPECT_NEAR(std::sqrt(squares / n), 0.1 / std::sqrt(1 - 0.64), 0.01);
}

// Both ends of the reversion range are usable, as 0 and 1 appear in the exact cases above. A NaN
// step must be refused too, which a bare `step < 0` test would let through.
TEST(TransmissionWalk, RefusesSettingsOutsideTheirRange) {
  const struct {
    TransmissionWalk walk;
    const char* message;
  } cases[] = {
      {{-0.1, 1.0}, "The transmission random walk's step must be a non-negative number, got -0.1"},
      {{NAN, 1.0}, "The transmission random walk's step must be a non-negative number, got nan"},
      {{0.1, 1.5}, "The transmission random walk's reversion must lie in [0, 1], got 1.5"},
      {{0.1, -0.2}, "The transmission random walk's reversion must lie in [0, 1], got -0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_THROW_MSG(c.walk.check(), core::InvalidValueError, c.message);
  }
}

}  // namespace
}  // namespace assimilation
