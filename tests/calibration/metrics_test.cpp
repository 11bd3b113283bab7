/*
 * Checks the error measures between an observed and a simulated record on inputs small enough to
 * work out by hand. Both records hold their numbers under the key "data", and validate_data
 * extracts them as arrays and compares shapes. The tests go from plain values to tables, then to
 * zero denominators and empty series, and end with inputs that are refused.
 */
#include "calibration/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/errors.hpp"
#include "support/error_expectations.hpp"

namespace calibration {
namespace {

SimulationOutput record(OutputValue v) { return make_observation_record(std::move(v)); }

TEST(Metrics, KnownValues) {
  const auto o = record(core::Series{1, 2, 3});
  const auto s = record(core::Series{1, 2, 5});
  // The absolute errors are 0, 0 and 2. That gives rmse sqrt(4 / 3), wmape 2 / (1 + 2 + 3) = 1 /
  // 3, mae 2 / 3 and mape (2 / 3) / 3 = 2 / 9.
  EXPECT_NEAR(rmse(o, s), std::sqrt(4.0 / 3), 1e-15);
  EXPECT_NEAR(wmape(o, s), 1.0 / 3, 1e-15);
  EXPECT_EQ(ae(o, s).values, (std::vector<double>{0, 0, 2}));
  EXPECT_EQ(ae(o, s).shape, (std::vector<std::size_t>{3}));
  EXPECT_NEAR(mae(o, s), 2.0 / 3, 1e-15);
  EXPECT_NEAR(mape(o, s), 2.0 / 9, 1e-15);
}

TEST(Metrics, TablesCompareTheirValueColumn) {
  core::Table observed;
  observed.set_column("date", core::DateColumn{core::make_datetime(2024, 1, 1), core::make_datetime(2024, 1, 2)});
  observed.set_column("value", core::NumberColumn{1, 3});
  // Errors |1 - 2| and |3 - 5| average to 1.5. A table can be compared with a plain series, since
  // only its value column counts.
  EXPECT_DOUBLE_EQ(mae(record(observed), record(core::Series{2, 5})), 1.5);
  core::Table no_values;
  no_values.set_column("x", core::NumberColumn{1});
  EXPECT_THROW_MSG(rmse(record(no_values), record(core::Series{1})), core::InvalidValueError,
                   "A table compared as numbers needs a numeric 'value' column");
}

TEST(Metrics, DivisionsFollowFloatingPoint) {
  // One observed zero is enough to make the mean infinite, as 1 / 0 enters the sum; 0 / 0 gives
  // NaN instead. wmape divides once, by the sum of the observations.
  EXPECT_TRUE(std::isinf(mape(record(core::Series{0, 1}), record(core::Series{1, 1}))));
  EXPECT_TRUE(std::isnan(mape(record(core::Series{0}), record(core::Series{0}))));
  EXPECT_TRUE(std::isinf(wmape(record(core::Series{0, 0}), record(core::Series{1, 0}))));
  EXPECT_TRUE(std::isnan(wmape(record(core::Series{0, 0}), record(core::Series{0, 0}))));
  const auto empty = record(core::Series{});
  // A mean over no elements is 0 / 0, so NaN rather than an error; ae takes no mean and returns an
  // empty array.
  EXPECT_TRUE(std::isnan(rmse(empty, empty)));
  EXPECT_TRUE(std::isnan(mae(empty, empty)));
  EXPECT_TRUE(std::isnan(mape(empty, empty)));
  EXPECT_TRUE(std::isnan(wmape(empty, empty)));
  EXPECT_TRUE(ae(empty, empty).values.empty());
}

TEST(Metrics, InputErrors) {
  const auto three = record(core::Series{1, 2, 3});
  // The second pair has three numbers on both sides but shapes 3 and 1 x 3, so comparing element
  // counts would not be enough.
  const SimulationOutput pairs[][2] = {{three, record(core::Series{1, 2, 3, 4})},
                                       {three, record(core::Array2D(1, 3, 1.0))}};
  for (const auto& p : pairs) {
    EXPECT_THROW_MSG(rmse(p[0], p[1]), core::InvalidValueError,
                     "The shapes of observed and simulated data arrays must match.");
  }
  SimulationOutput other;
  other.insert_or_assign("x", core::Series{1});
  EXPECT_THROW_MSG(mae(three, other), core::InvalidValueError, "Both input Dictionaries must contain the key 'data'.");
  EXPECT_THROW_MSG(mae(other, three), core::InvalidValueError, "Both input Dictionaries must contain the key 'data'.");
  // Passing false turns the shape check off, and arrays of different length come back as they are.
  const auto [o, s] = validate_data(three, record(core::Series{1}), false);
  EXPECT_EQ(o.values.size(), 3u);
  EXPECT_EQ(s.values.size(), 1u);
}

}  // namespace
}  // namespace calibration
