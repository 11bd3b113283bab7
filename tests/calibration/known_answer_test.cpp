// Every strategy against a posterior known in closed form. Prior N(0, 1) (truncated far out at
// +-8), one observation y = 2 of y ~ N(mu, 1), distance |y_sim - y|. The ABC posterior at
// tolerance eps is exact:  p(mu) ~ phi(mu) (Phi(2 + eps - mu) - Phi(2 - eps - mu)),
// tending to N(1, 1/2) as eps -> 0. Its mean and variance come from numerical integration.
#include <gtest/gtest.h>

#include <boost/math/distributions/normal.hpp>
#include <cmath>
#include <memory>

#include "calibration/abc_sampler.hpp"
#include "calibration/perturbation.hpp"
#include "calibration/sampler_fixtures.hpp"
#include "core/quantile.hpp"

namespace calibration {
namespace {

constexpr double kObserved = 2.0;

struct Posterior {
  double mean, var;
};

// Midpoint rule over [-8, 8] with 16000 cells of width 0.001. The width is left out of the sums
// because it cancels in the ratios m1 / z and m2 / z. The tolerance has to be above 0: at 0 the
// two cdf terms are equal, z is 0 and the result is NaN.
Posterior exact_abc_posterior(double eps) {
  const boost::math::normal standard;
  double z = 0, m1 = 0, m2 = 0;
  const int steps = 16000;
  for (int i = 0; i < steps; ++i) {
    const double mu = -8.0 + 16.0 * (i + 0.5) / steps;
    const double p = boost::math::pdf(standard, mu) * (boost::math::cdf(standard, kObserved + eps - mu) -
                                                       boost::math::cdf(standard, kObserved - eps - mu));
    z += p;
    m1 += p * mu;
    m2 += p * mu * mu;
  }
  const double mean = m1 / z;
  return {mean, m2 / z - mean * mean};
}

struct WeightedSample {
  double mean, var, ess;
};

// Weights come in by value because they are scaled here to sum to 1, which
// compute_effective_sample_size relies on. Their total must not be 0.
WeightedSample summarise(const std::vector<double>& values, std::vector<double> weights) {
  double total = 0;
  for (double w : weights) total += w;
  for (double& w : weights) w /= total;
  double mean = 0;
  for (std::size_t i = 0; i < values.size(); ++i) mean += weights[i] * values[i];
  double var = 0;
  for (std::size_t i = 0; i < values.size(); ++i) var += weights[i] * (values[i] - mean) * (values[i] - mean);
  return {mean, var, compute_effective_sample_size(weights)};
}

ABCSampler normal_model_sampler() {
  // The observation noise has its own generator, held by a shared pointer so that copies of the
  // lambda advance one stream and it outlives this function. The generator passed to the model is
  // ignored.
  auto noise = std::make_shared<core::Rng>(2024);
  auto simulate = [noise](core::RunParameterMap map, core::Rng&) {
    SimulationOutput out;
    out.insert_or_assign("data", core::Series{core::normal(*noise, std::get<double>(map.at("mu")), 1.0)});
    return out;
  };
  // The sampler is given a bare series as its observation, yet the distance reads it under the key
  // "data", the same key the model writes.
  auto distance = [](const SimulationOutput& observed, const SimulationOutput& simulated) {
    return std::abs(std::get<core::Series>(simulated.at("data"))[0] - std::get<core::Series>(observed.at("data"))[0]);
  };
  ABCSampler sampler(simulate, {{"mu", Prior::truncated_normal(-8, 8, 0, 1)}}, {}, core::Series{kObserved}, distance);
  // A fixed state makes the draws, and so the outcome of the statistical checks, repeatable.
  sampler.set_rng(core::Rng(99));
  return sampler;
}

// Mean within four standard errors, variance within five (standard error of a variance
// ~ var sqrt(2 / ESS)): a correct sampler fails this at a rate below 1e-4.
void expect_matches(const WeightedSample& got, const Posterior& exact) {
  // For a variance of 0.5 and an effective sample size of 1000 the mean may be off by 4 *
  // sqrt(0.0005), about 0.09, and the variance by 5 * 0.5 * sqrt(0.002), about 0.11.
  EXPECT_NEAR(got.mean, exact.mean, 4 * std::sqrt(exact.var / got.ess));
  EXPECT_NEAR(got.var, exact.var, 5 * exact.var * std::sqrt(2 / got.ess));
}

TEST(KnownAnswer, Rejection) {
  ABCSampler sampler = normal_model_sampler();
  testing::CaptureCout capture;
  const auto record = sampler.calibrate("rejection", {{"epsilon", 0.2}, {"num_particles", std::int64_t{1000}}});
  const auto got = summarise(record.get_posterior_distribution()->numbers("mu"), *record.get_weights());
  const auto exact = exact_abc_posterior(0.2);
  // Checks the integration itself before it serves as the reference: at tolerance 0.2 the exact
  // posterior is already close to its limit N(1, 1/2).
  EXPECT_NEAR(exact.mean, 1.0, 0.01);
  EXPECT_NEAR(exact.var, 0.5, 0.01);
  expect_matches(got, exact);
}

TEST(KnownAnswer, TopFraction) {
  ABCSampler sampler = normal_model_sampler();
  testing::CaptureCout capture;
  const auto record =
      sampler.calibrate("top_fraction", {{"top_fraction", 0.05}, {"Nsim", std::int64_t{20000}}, {"verbose", false}});
  const auto distances = *record.get_distances();
  ASSERT_EQ(distances.size(), 1000u);
  // Top fraction has no tolerance set in advance. It keeps 0.05 * 20000 = 1000 simulations, and
  // the largest distance among them acts as the tolerance for the exact posterior.
  const double threshold = *std::max_element(distances.begin(), distances.end());
  const auto got = summarise(record.get_posterior_distribution()->numbers("mu"), *record.get_weights());
  expect_matches(got, exact_abc_posterior(threshold));
}

TEST(KnownAnswer, Smc) {
  ABCSampler sampler = normal_model_sampler();
  testing::CaptureCout capture;
  const auto record = sampler.calibrate(
      "smc", {{"num_particles", std::int64_t{1000}}, {"num_generations", std::int64_t{6}}, {"verbose", false}});
  ASSERT_EQ(record.posterior_distributions.size(), 6u);
  // Generations count from 0, so 4 is the one before last. The median of its distances is the
  // tolerance the last generation accepted against.
  const double last_epsilon = core::quantile_propagate_nan(*record.get_distances(4), 0.5);
  EXPECT_LT(last_epsilon, 0.2);
  const auto got = summarise(record.get_posterior_distribution()->numbers("mu"), *record.get_weights());
  // The margins in expect_matches widen as the effective sample size falls, so a floor keeps the
  // comparison meaningful: at 300 the margin of the mean is about 0.16.
  EXPECT_GT(got.ess, 300);
  expect_matches(got, exact_abc_posterior(last_epsilon));
  const auto last_distances = *record.get_distances();
  // Acceptance is strict: a distance equal to the tolerance is rejected.
  for (double d : last_distances) EXPECT_LT(d, last_epsilon);
}

}  // namespace
}  // namespace calibration
