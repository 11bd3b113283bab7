/*
 * Checks the distance measures between an observed and a simulated series. Both are built as dated
 * records, reduced to the pairs that have a value on the same date, and passed to a measure chosen
 * by name. The expected values are worked out by hand from small series, and the edge cases pin
 * down what happens with no pairs, zero observations and unknown names.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "definition/distance.hpp"
#include "definition_support.hpp"

namespace definition {
namespace {

// NaN marks a date that has no value.
constexpr double kEmpty = std::numeric_limits<double>::quiet_NaN();

calibration::SimulationOutput record(const std::vector<std::string>& dates, const std::vector<double>& values) {
  core::Table table;
  core::DateColumn d;
  for (const auto& text : dates) d.push_back(core::parse_datetime_or_throw(text));
  table.columns.insert_or_assign("date", d);
  table.columns.insert_or_assign("value", core::NumberColumn(values));
  return calibration::make_observation_record(table);
}

const std::vector<std::string> kThreeDays{"2024-10-05", "2024-10-12", "2024-10-19"};

TEST(Distance, MeasuresOnAlignedPairs) {
  const auto observed = record(kThreeDays, {10, kEmpty, 30});
  const auto simulated = record(kThreeDays, {12, 20, 27});
  struct Case {
    std::string name;
    double expected;
  };
  const Case cases[] = {
      {"rmse", std::sqrt(13.0 / 2.0)}, {"RMSE", std::sqrt(13.0 / 2.0)}, {"Mae", 2.5}, {"wmape", 0.125}, {"mape", 0.15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(build_distance_function(c.name)(observed, simulated), c.expected, 1e-12);
  }
}

TEST(Distance, RecencyWeightsFavourTheLatestPair) {
  const auto observed = record(kThreeDays, {10, 20, 30});
  const auto simulated = record(kThreeDays, {11, 22, 33});
  // The errors are 1, 2 and 3. Weights of 1/3, 1/2 and 1 from oldest to latest give (1/3 + 4/2 +
  // 9) / (11/6) = 68/11 under the root.
  EXPECT_NEAR(build_distance_function("recency_weighted_rmse")(observed, simulated), std::sqrt(68.0 / 11.0), 1e-12);
}

TEST(Distance, AlignmentDropsIncompletePairsInAnyOrder) {
  const auto observed = record({"2024-10-19", "2024-10-05", "2024-10-12", "2024-10-26"}, {30, 10, kEmpty, 40});
  const auto simulated = record({"2024-10-12", "2024-10-05", "2024-10-19", "2024-11-02"}, {20, 12, 27, 50});
  // The dates 10-26 and 11-02 each occur on one side only and 10-12 has no observation, so two
  // pairs remain, in date order although neither input is sorted.
  auto [y, s] = _preprocess_series(observed, simulated);
  EXPECT_EQ(y, (std::vector<double>{10, 30}));
  EXPECT_EQ(s, (std::vector<double>{12, 27}));
  const auto ascending_obs = record(kThreeDays, {10, kEmpty, 30});
  const auto ascending_sim = record(kThreeDays, {12, 20, 27});
  // This measure depends on the order of the pairs, so equal results show that the order of the
  // rows does not matter.
  EXPECT_EQ(build_distance_function("recency_weighted_rmse")(observed, simulated),
            build_distance_function("recency_weighted_rmse")(ascending_obs, ascending_sim));
}

TEST(Distance, NothingAlignedIsNotANumber) {
  const auto observed = record(kThreeDays, {10, 20, 30});
  const auto before = record({"2024-09-01", "2024-09-08"}, {1, 2});
  EXPECT_TRUE(std::isnan(build_distance_function("mae")(observed, before)));
  const auto empty_sim = record({"2024-10-05"}, {kEmpty});
  EXPECT_TRUE(std::isnan(build_distance_function("rmse")(observed, empty_sim)));
}

// The division follows floating-point rules: an error of 1 over 0 is infinite, and 0 over 0 is
// NaN.
TEST(Distance, ZeroObservationsAreNotGuarded) {
  const auto observed = record({"2024-10-05"}, {0});
  EXPECT_TRUE(std::isinf(build_distance_function("mape")(observed, record({"2024-10-05"}, {1}))));
  EXPECT_TRUE(std::isnan(build_distance_function("mape")(observed, record({"2024-10-05"}, {0}))));
  EXPECT_TRUE(std::isnan(build_distance_function("wmape")(observed, record({"2024-10-05"}, {0}))));
}

// The name is not trimmed, so "rmse " with its trailing space is refused.
TEST(Distance, UnknownNamesAreRefusedLowerCased) {
  for (const char* name : {"rmse ", "MSE", "Huber"}) {
    SCOPED_TRACE(name);
    std::string lower = name;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_THROW_MSG(build_distance_function(name), core::InvalidValueError, "Unsupported distance function: " + lower);
  }
}

TEST(Distance, ParserBuildsTheNamedMeasure) {
  auto parser = testing::parser_from(
      "sim_definition: {calibration: {algorithm: {type: smc, params: {distance_function: MAE}}}}\n");
  // The settings are parsed before the measure is built, and the measure's name comes from the
  // YAML.
  parser.parse_calibration_settings();
  const auto distance = parser.build_distance_function();
  EXPECT_DOUBLE_EQ(distance(record(kThreeDays, {10, kEmpty, 30}), record(kThreeDays, {12, 20, 27})), 2.5);
}

}  // namespace
}  // namespace definition
