/*
 * Checks the kernels that propose new parameter values, and the sampling helpers beside them,
 * against closed forms, hand-worked numbers and large seeded samples. A kernel draws a value
 * around a current one, gives the density of that move, and can add its logarithm to running sums
 * for many centres at once. The continuous kernel takes its spread from the particles passed to
 * update, while the discrete one keeps the probabilities it got from the prior's support.
 */
#include "calibration/perturbation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "core/errors.hpp"
#include "support/error_expectations.hpp"

namespace calibration {
namespace {

TEST(DiscreteKernel, ProbabilitiesOverSupportOneToFour) {
  DefaultPerturbationDiscrete kernel("k", Prior::discrete_uniform(1, 4));
  EXPECT_EQ(kernel.support, (std::vector<double>{1, 2, 3, 4}));
  // Staying put has probability 0.7; the remaining 0.3 is split evenly over the three other
  // values.
  EXPECT_NEAR(kernel.rest_prob, 0.1, 1e-15);
  EXPECT_NEAR(kernel.pdf(2, 2), 0.7, 1e-15);
  EXPECT_NEAR(kernel.pdf(3, 2), 0.1, 1e-15);
  EXPECT_EQ(kernel.pdf(7, 2), 0.0);
  EXPECT_EQ(kernel.pdf(2.5, 2), 0.0);

  core::Rng rng(11);
  const int n = 100000;
  // Values run from 1 to 4 and index the array directly, so slot 0 stays empty.
  int counts[5] = {0, 0, 0, 0, 0};
  for (int i = 0; i < n; ++i) counts[static_cast<int>(kernel.propose(2, rng))]++;
  // sd of a count at p = 0.1 is ~95, at 0.7 ~145: 5 sigma
  EXPECT_NEAR(counts[2], 0.7 * n, 725);
  for (int v : {1, 3, 4}) EXPECT_NEAR(counts[v], 0.1 * n, 475);

  // update changes nothing
  kernel.update(core::Array2D(2, 1, 3.0), std::vector<double>{0.5, 0.5}, {"k"});
  EXPECT_NEAR(kernel.pdf(2, 2), 0.7, 1e-15);
}

TEST(DiscreteKernel, SupportsThatCannotBeListedAreErrors) {
  EXPECT_THROW_MSG(DefaultPerturbationDiscrete("k", Prior::gamma(2, 1)), core::InvalidValueError,
                   "The prior of k has no finite support bounds, so a discrete kernel cannot list its values");
  // With one support value there is no other value to share the 0.3 among.
  EXPECT_THROW_MSG(DefaultPerturbationDiscrete("k", Prior::discrete_uniform(3, 3)), core::RuntimeError,
                   "The prior of k has a single support value, so a discrete kernel has nowhere to jump");
}

TEST(ContinuousKernel, UpdateUsesThePopulationSpreadOfItsOwnColumnOnly) {
  DefaultPerturbationContinuous kernel("b");
  EXPECT_EQ(kernel.std, 0.1);
  core::Array2D particles(4, 2);
  // Column a is spread far wider than column b, so reading the wrong column would give a very
  // different result.
  for (int r = 0; r < 4; ++r) {
    particles(r, 0) = 100.0 * r;
    particles(r, 1) = r + 1;  // 1, 2, 3, 4
  }
  // The population variance of 1, 2, 3, 4 is 1.25, and the kernel uses twice that, hence
  // sqrt(2.5). The very uneven weights have no effect; a weighted variance would be much smaller.
  kernel.update(particles, std::vector<double>{0.97, 0.01, 0.01, 0.01}, {"a", "b"});
  EXPECT_NEAR(kernel.std, std::sqrt(2.5), 1e-12);
  EXPECT_NEAR(kernel.pdf(1.0, 0.0), fast_normal_pdf(1.0, 0.0, std::sqrt(2.5)), 1e-15);

  EXPECT_THROW_MSG(kernel.update(particles, std::vector<double>(4, 0.25), {"x", "y"}), core::InvalidValueError,
                   "'b' is not in list");
}

TEST(ContinuousKernel, ProposalsAreNormalAroundTheCurrentValue) {
  DefaultPerturbationContinuous kernel("a");
  kernel.std = 2.0;
  core::Rng rng(12);
  double sum = 0, squares = 0;
  const int n = 100000;
  for (int i = 0; i < n; ++i) {
    const double d = kernel.propose(10.0, rng) - 10.0;
    sum += d;
    squares += d * d;
  }
  // The standard error of the mean is 2 / sqrt(100000), about 0.006, and five of them are allowed.
  // That of the spread is about 0.0045, well inside the 0.03 below.
  EXPECT_NEAR(sum / n, 0.0, 5 * 2.0 / std::sqrt(n));
  EXPECT_NEAR(std::sqrt(squares / n), 2.0, 0.03);
}

TEST(ContinuousKernel, ASpreadOfZeroIsAPointMass) {
  DefaultPerturbationContinuous kernel("a");
  // Identical particles give a spread of 0, where the normal density would divide by zero. The
  // kernel then returns its centre unchanged, with density 1 there and 0 elsewhere, so the logs
  // are 0 and minus infinity.
  kernel.update(core::Array2D(3, 1, 4.0), std::vector<double>(3, 1.0 / 3), {"a"});
  EXPECT_EQ(kernel.std, 0.0);
  core::Rng rng(13);
  EXPECT_EQ(kernel.propose(4.0, rng), 4.0);
  EXPECT_EQ(kernel.pdf(4.0, 4.0), 1.0);
  EXPECT_EQ(kernel.pdf(4.5, 4.0), 0.0);
  std::vector<double> out(2, 0.0);
  kernel.add_log_pdf(4.0, std::vector<double>{4.0, 5.0}, out);
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(out[1], -std::numeric_limits<double>::infinity());
}

TEST(Kernels, LogDensityBatchAgreesWithPdf) {
  DefaultPerturbationContinuous continuous("a");
  continuous.std = 0.7;
  DefaultPerturbationDiscrete discrete("b", Prior::discrete_uniform(0, 5));
  const std::vector<double> centers = {-1.0, 0.0, 0.3, 2.0, 7.5};
  for (const Perturbation* kernel : std::initializer_list<const Perturbation*>{&continuous, &discrete}) {
    // Starting from 1.5 instead of 0 shows that the batch adds to what is already there, which
    // lets the logs of several kernels be summed in one vector.
    std::vector<double> out(centers.size(), 1.5);
    kernel->add_log_pdf(2.0, centers, out);
    for (std::size_t k = 0; k < centers.size(); ++k) {
      EXPECT_NEAR(out[k], 1.5 + std::log(kernel->pdf(2.0, centers[k])), 1e-12) << kernel->param_name << " " << k;
    }
  }
}

TEST(SamplingUtilities, NormalDensityAndEffectiveSampleSize) {
  EXPECT_NEAR(fast_normal_pdf(0, 0, 1), 1 / std::sqrt(2 * std::numbers::pi), 1e-15);
  EXPECT_NEAR(fast_normal_pdf(3, 1, 2), std::exp(-0.5) / (2 * std::sqrt(2 * std::numbers::pi)), 1e-15);
  EXPECT_DOUBLE_EQ(compute_effective_sample_size(std::vector<double>(4, 0.25)), 4.0);
  EXPECT_DOUBLE_EQ(compute_effective_sample_size(std::vector<double>{1, 0, 0}), 1.0);
  // The function does not normalise: {1, 1} gives 1 / (1 + 1) = 0.5 instead of 2, so callers must
  // pass weights that sum to 1.
  EXPECT_DOUBLE_EQ(compute_effective_sample_size(std::vector<double>{1, 1}), 0.5);
}

TEST(SamplingUtilities, SamplePriorDrawsInNameOrder) {
  // The second argument is not an upper bound: uniform(10, 1) draws from 10 upwards. The two
  // ranges do not overlap, so the checks below can tell which prior a draw came from.
  PriorMap priors{{"a", Prior::uniform(0, 1)}, {"b", Prior::uniform(10, 1)}};
  core::Rng rng(14);
  // Draws come back in the order of the given names, not of the map, so b is first.
  const auto draws = sample_prior(priors, {"b", "a"}, rng);
  ASSERT_EQ(draws.size(), 2u);
  EXPECT_GE(draws[0], 10.0);
  EXPECT_LT(draws[1], 1.0);
  EXPECT_TRUE(sample_prior(priors, {}, rng).empty());
  EXPECT_THROW(sample_prior(priors, {"c"}, rng), core::MissingKeyError);
}

TEST(SamplingUtilities, WeightedQuantile) {
  const std::vector<double> values = {3, 1, 2};
  const std::vector<double> weights = {1, 1, 2};
  // Sorted, the values 1, 2, 3 carry weights 1, 2, 1, which reach 0.25, 0.75 and 1 of the total.
  // The result is the first value whose share reaches the level, without interpolation: 0.25 gives
  // 1, 0.5 gives 2 and 0.8 gives 3.
  const struct { double level, expected; } cases[] = {{0.5, 2}, {0.25, 1}, {0.0, 1}, {0.8, 3}, {1.0, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(weighted_quantile(values, weights, c.level), c.expected);
  }
  // running sums that rounding leaves just under 1
  const std::vector<double> tenths(10, 0.1);
  std::vector<double> tens(10);
  for (int i = 0; i < 10; ++i) tens[i] = i;
  // Ten additions of 0.1 end just below 1, so no running sum reaches the level; the largest value
  // has to be returned instead of running off the end.
  EXPECT_EQ(weighted_quantile(tens, tenths, 1.0), 9.0);
  // NaN compares false with both bounds, so testing only for below 0 or above 1 would let it
  // through.
  for (double level : {1.5, -0.1, std::nan("")}) {
    EXPECT_THROW_MSG(weighted_quantile(values, weights, level), core::InvalidValueError,
                     "Quantile must be between 0 and 1.");
  }
  EXPECT_THROW(weighted_quantile(std::vector<double>{}, std::vector<double>{}, 0.5), core::IndexError);
}

}  // namespace
}  // namespace calibration
