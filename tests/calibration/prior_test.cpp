/*
 * Checks the calibration priors against closed forms and Boost. A prior's density or mass is
 * compared with a reference at chosen points, and draw_moments reduces a large sample to its mean,
 * sd and extremes for comparison with theory. Each sample comes from a fixed seed, so a
 * statistical tolerance passes or fails the same way on every run. Parameters that define no
 * distribution, and the discrete prior that has mass but no density, are covered last.
 */
#include "calibration/prior.hpp"

#include <gtest/gtest.h>

#include <boost/math/distributions/gamma.hpp>
#include <boost/math/distributions/normal.hpp>
#include <cmath>
#include <limits>
#include <vector>

#include "core/errors.hpp"

namespace calibration {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Moments {
  // The extremes start inverted so that the first draw replaces both.
  double mean = 0, sd = 0, min = kInf, max = -kInf;
};

Moments draw_moments(const Prior& prior, int n, std::uint64_t seed) {
  core::Rng rng(seed);
  double sum = 0, squares = 0;
  Moments m;
  for (int i = 0; i < n; ++i) {
    const double x = prior.sample(rng);
    sum += x;
    squares += x * x;
    // A NaN draw leaves min and max alone, because comparisons with NaN are false, but it makes
    // the sum and so the mean NaN, which fails EXPECT_NEAR.
    m.min = std::min(m.min, x);
    m.max = std::max(m.max, x);
  }
  m.mean = sum / n;
  m.sd = std::sqrt(squares / n - m.mean * m.mean);
  return m;
}

TEST(Prior, UniformDensitySupportAndDraws) {
  // The second argument is the width, not the upper end: 1.2 + 1.3 gives the support [1.2, 2.5].
  const auto p = Prior::uniform(1.2, 1.3);
  EXPECT_TRUE(p->is_continuous());
  EXPECT_DOUBLE_EQ(p->support_low(), 1.2);
  EXPECT_DOUBLE_EQ(p->support_high(), 2.5);
  EXPECT_DOUBLE_EQ(p->density(1.2), 1 / 1.3);
  EXPECT_DOUBLE_EQ(p->density(2.0), 1 / 1.3);
  EXPECT_DOUBLE_EQ(p->density(2.5), 1 / 1.3);
  EXPECT_EQ(p->density(1.19), 0.0);
  EXPECT_EQ(p->density(2.51), 0.0);
  const Moments m = draw_moments(*p, 100000, 1);
  EXPECT_GE(m.min, 1.2);
  // Strictly below: the density counts the upper end as inside, but draws must not reach it.
  EXPECT_LT(m.max, 2.5);
  // standard error of the mean is 0.375/sqrt(1e5) ~ 0.0012; 5 sigma
  EXPECT_NEAR(m.mean, 1.85, 0.006);
  EXPECT_NEAR(m.sd, 1.3 / std::sqrt(12.0), 0.005);
}

TEST(Prior, TruncatedNormalDensityMatchesBoost) {
  struct Case {
    double a, b, loc, scale;
  };
  // a and b are cut-offs in units of scale around loc, so {-2.5, 2.5, 5, 2} means [5 - 2.5*2, 5 +
  // 2.5*2] = [0, 10].
  const Case cases[] = {{-2.5, 2.5, 5, 2}, {0.5, kInf, 0, 1}, {-kInf, -1, 3, 0.5}, {-1, 4, -2, 3}, {-kInf, kInf, 1, 2}};
  const boost::math::normal standard;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " " << c.b << " " << c.loc << " " << c.scale);
    const auto p = Prior::truncated_normal(c.a, c.b, c.loc, c.scale);
    // Mass of the standard normal between the cut-offs. Dividing by it restores a total of 1 after
    // truncation, and dividing by scale accounts for the change from s to x.
    const double z = boost::math::cdf(standard, c.b) - boost::math::cdf(standard, c.a);
    for (double x = c.loc - 4 * c.scale; x <= c.loc + 4 * c.scale; x += c.scale / 7) {
      const double s = (x - c.loc) / c.scale;
      const double expected = (s < c.a || s > c.b) ? 0.0 : boost::math::pdf(standard, s) / (c.scale * z);
      EXPECT_NEAR(p->density(x), expected, 1e-12 * std::max(1.0, expected));
    }
  }
}

TEST(Prior, TruncatedNormalDrawsStayInsideAndHaveTheRightMean) {
  // mean 5, sd 2 restricted to [0, 10]: symmetric, so the mean stays 5
  const auto p = Prior::truncated_normal(-2.5, 2.5, 5, 2);
  const Moments m = draw_moments(*p, 100000, 2);
  EXPECT_GE(m.min, 0.0);
  EXPECT_LE(m.max, 10.0);
  EXPECT_NEAR(m.mean, 5.0, 0.03);
  // sd of the truncated normal: 2 * sqrt(1 - 2*2.5*phi(2.5)/(Phi(2.5)-Phi(-2.5)))
  const boost::math::normal standard;
  const double z = boost::math::cdf(standard, 2.5) - boost::math::cdf(standard, -2.5);
  const double sd = 2 * std::sqrt(1 - 2 * 2.5 * boost::math::pdf(standard, 2.5) / z);
  EXPECT_NEAR(m.sd, sd, 0.02);
}

TEST(Prior, TruncatedNormalFarTailsSampleAndNormalise) {
  struct Case {
    double a, b, expected_mean;  // standardised; the mean of a far tail is close to a + 1/a
  };
  // At 40 the upper tail, about exp(-800), is too small for a double, so a plain difference of two
  // cdf values would be 0 and could not normalise the density. The expected means use a + 1/a -
  // 2/a^3, which is 8 + 0.125 - 0.0039 = 8.1211 for a = 8. Over [40, 40.001] the density is almost
  // flat, so the midpoint serves.
  const Case cases[] = {{40, kInf, 40 + 1 / 40.0 - 2 / std::pow(40.0, 3)},
                        {-kInf, -40, -(40 + 1 / 40.0 - 2 / std::pow(40.0, 3))},
                        {40, 40.001, 40.0005},
                        {8, 9, 8 + 1 / 8.0 - 2 / 512.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " " << c.b);
    const auto p = Prior::truncated_normal(c.a, c.b, 0, 1);
    ASSERT_TRUE(p->is_valid());
    const Moments m = draw_moments(*p, 20000, 3);
    EXPECT_GE(m.min, c.a);
    EXPECT_LE(m.max, c.b);
    EXPECT_NEAR(m.mean, c.expected_mean, 0.003);
    // the density integrates to 1 over the support (midpoint rule)
    const double lo = std::isfinite(c.a) ? c.a : c.b - 2;
    // An open side is cut 2 units from the finite bound, giving [40, 42] or [-42, -40]. The mass
    // left out is of order exp(-80), far below the tolerance.
    const double hi = std::isfinite(c.b) ? std::min(c.b, lo + 2) : lo + 2;
    double integral = 0;
    const int steps = 200000;
    for (int i = 0; i < steps; ++i) integral += p->density(lo + (i + 0.5) * (hi - lo) / steps) * (hi - lo) / steps;
    EXPECT_NEAR(integral, 1.0, 1e-4);
  }
}

TEST(Prior, GammaDensityMatchesBoostAndDrawsHaveItsMoments) {
  struct Case {
    double shape, scale;
  };
  const Case cases[] = {{4, 0.75}, {0.5, 2}, {1, 3}, {50, 0.1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.shape << " " << c.scale);
    const auto p = Prior::gamma(c.shape, c.scale);
    const boost::math::gamma_distribution<> reference(c.shape, c.scale);
    for (double x = 0.01; x < 10; x *= 1.3) {
      EXPECT_NEAR(p->density(x), boost::math::pdf(reference, x), 1e-12 * std::max(1.0, p->density(x)));
    }
    EXPECT_EQ(p->density(-1.0), 0.0);
    const Moments m = draw_moments(*p, 100000, 4);
    const double mean = c.shape * c.scale;
    const double sd = std::sqrt(c.shape) * c.scale;
    EXPECT_GE(m.min, 0.0);
    // Five standard errors of the mean: shape 4 and scale 0.75 give mean 3, sd 1.5 and a tolerance
    // of about 0.024.
    EXPECT_NEAR(m.mean, mean, 5 * sd / std::sqrt(100000.0));
    EXPECT_NEAR(m.sd, sd, 0.03 * sd);
  }
  const auto shifted = Prior::gamma(4, 0.75, 2);
  EXPECT_EQ(shifted->support_low(), 2.0);
  EXPECT_EQ(shifted->support_high(), kInf);
  EXPECT_DOUBLE_EQ(shifted->density(3.0), Prior::gamma(4, 0.75)->density(1.0));
}

TEST(Prior, InvalidParametersDrawNaN) {
  core::Rng rng(5);
  // Building an invalid prior does not throw; the state shows in is_valid and in NaN results. The
  // last entry has ordered bounds, but its number of values, from the smallest long up to 0, does
  // not fit in a long.
  const std::shared_ptr<const Prior> priors[] = {Prior::uniform(2, -1),
                                                 Prior::uniform(0, 0),
                                                 Prior::truncated_normal(1, 1, 0, 1),
                                                 Prior::truncated_normal(-1, 1, 0, -2),
                                                 Prior::gamma(0, 1),
                                                 Prior::gamma(1, -1),
                                                 Prior::gamma(std::nan(""), 1),
                                                 Prior::discrete_uniform(3, 2),
                                                 Prior::discrete_uniform(std::numeric_limits<long>::min(), 0)};
  for (const auto& p : priors) {
    SCOPED_TRACE(p->describe());
    EXPECT_FALSE(p->is_valid());
    EXPECT_TRUE(std::isnan(p->sample(rng)));
    EXPECT_TRUE(std::isnan(p->probability(0.5)));
  }
}

TEST(Prior, DiscreteUniformMassAndDraws) {
  // Both ends are included, so 1 to 4 holds four values of mass 0.25 each.
  const auto p = Prior::discrete_uniform(1, 4);
  EXPECT_FALSE(p->is_continuous());
  EXPECT_DOUBLE_EQ(p->mass(3), 0.25);
  EXPECT_EQ(p->mass(2.5), 0.0);
  EXPECT_EQ(p->mass(5), 0.0);
  EXPECT_DOUBLE_EQ(p->probability(1), 0.25);
  core::Rng rng(6);
  int counts[4] = {0, 0, 0, 0};
  for (int i = 0; i < 40000; ++i) counts[static_cast<int>(p->sample(rng)) - 1]++;
  for (int c : counts) EXPECT_NEAR(c, 10000, 500);  // sd ~ 87
  try {
    (void)p->density(1);
    FAIL() << "expected an error";
  } catch (const core::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "A discrete prior has no density: discrete uniform(low=1, high=4)");
  }
}

}  // namespace
}  // namespace calibration
