/*
 * Checks quantiles interpolated between sorted values, with NaN either dropped or passed on to the
 * result.
 */
#include "core/quantile.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace core {
namespace {

TEST(Quantile, LinearInterpolationBetweenOrderStatistics) {
  std::vector<double> v;
  for (int i = 1; i <= 100; ++i) v.push_back(i);
  // Position 0.025 * 99 = 2.475 from the first value, 1, gives 3.475.
  EXPECT_NEAR(quantile_skip_nan(v, 0.025), 3.475, 1e-12);
  EXPECT_DOUBLE_EQ(quantile_skip_nan(v, 0.5), 50.5);
  EXPECT_DOUBLE_EQ(quantile_skip_nan({3, 1, 2}, 0.95), 2.9);
  EXPECT_DOUBLE_EQ(quantile_skip_nan({NAN, 4, 2}, 1.0), 4.0);
  EXPECT_TRUE(std::isnan(quantile_skip_nan({NAN}, 0.5)));
  EXPECT_TRUE(std::isnan(quantile_propagate_nan({1, NAN, 3}, 0.5)));
}

}  // namespace
}  // namespace core
