/*
 * Checks what SimulationResults derives from a set of trajectories: stacked series, quantile
 * tables and resampled runs. The trajectories come from scaled, a ramp and a constant over
 * consecutive days, so that expected values can be worked out in the head. Stacking needs the same
 * series with the same length in the runs it joins, and the quantile calls build on such stacks,
 * while resample changes the stored trajectories themselves as well as returning the result.
 */
#include "model/simulation_results.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/datetime.hpp"
#include "core/errors.hpp"

namespace model {
namespace {

using core::make_datetime;

std::vector<core::DateTime> daily(core::DateTime first, std::size_t count) {
  std::vector<core::DateTime> dates;
  for (std::size_t k = 0; k < count; ++k) dates.push_back(core::add_days(first, static_cast<double>(k)));
  return dates;
}

// A trajectory whose I_total is `scale` times 1, 2, 3, ... and whose I_to_R_total is all `scale`.
Trajectory scaled(double scale, std::size_t count, core::DateTime first = make_datetime(2024, 1, 3)) {
  // For scale 2 and four days the ramp is 2, 4, 6, 8 and the flat series 2, 2, 2, 2.
  std::vector<double> ramp(count), flat(count, scale);
  for (std::size_t k = 0; k < count; ++k) ramp[k] = scale * static_cast<double>(k + 1);
  return Trajectory(SeriesMap{{"I_total", ramp}}, SeriesMap{{"I_to_R_total", flat}}, daily(first, count),
                    IndexMap{{"I", 0}}, IndexMap{{"I_to_R", 0}}, nullptr);
}

TEST(EngineResults, WithoutTrajectoriesEverythingIsEmpty) {
  const SimulationResults results;
  EXPECT_EQ(results.Nsim(), 0u);
  EXPECT_TRUE(results.dates().empty());
  EXPECT_TRUE(results.compartment_idx().empty());
  EXPECT_TRUE(results.get_stacked_compartments().empty());
  EXPECT_TRUE(results.get_stacked_transitions().empty());
  const core::Table table = results.get_quantiles_compartments();
  // The two key columns exist even without runs, so a caller can read them from an empty table.
  EXPECT_EQ(table.columns.keys(), (std::vector<std::string>{"date", "quantile"}));
  EXPECT_EQ(table.num_rows(), 0u);
}

TEST(EngineResults, QuantilesInterpolateBetweenOrderStatistics) {
  // The scales are deliberately not sorted: quantiles have to sort the runs, while stacking must
  // not.
  const SimulationResults results({scaled(4, 10), scaled(1, 10), scaled(2, 10)}, {});
  const StackedSeries stacked = results.get_stacked_compartments();
  ASSERT_EQ(stacked.at("I_total").rows, 3u);
  EXPECT_EQ(stacked.at("I_total")(1, 0), 1.0);  // runs stay in run order

  const core::Table table = results.get_quantiles_compartments();
  EXPECT_EQ(table.columns.keys(), (std::vector<std::string>{"date", "quantile", "I_total"}));
  // Seven default levels times ten dates, with the dates running fastest: the row is level * 10 +
  // date.
  ASSERT_EQ(table.num_rows(), 70u);
  // Row 10 (0-based) is the first date with the second level.
  EXPECT_EQ(table.dates("date")[10], make_datetime(2024, 1, 3));
  EXPECT_EQ(table.numbers("quantile")[10], 0.05);
  EXPECT_EQ(table.numbers("quantile")[9], 0.025);
  // Values 1, 2, 4 at the first date, by level.
  const std::vector<double> expected = {1.05, 1.1, 1.5, 2, 3, 3.8, 3.9};
  for (std::size_t l = 0; l < expected.size(); ++l) {
    SCOPED_TRACE(l);
    EXPECT_NEAR(table.numbers("I_total")[l * 10], expected[l], 1e-12);
  }

  // With a single run any quantile is that run's value: two levels times three dates give six
  // sevens.
  const core::Table one =
      SimulationResults({scaled(7, 3)}, {}).get_quantiles_transitions(std::vector<double>{0.1, 0.9});
  EXPECT_EQ(one.numbers("I_to_R_total"), (std::vector<double>{7, 7, 7, 7, 7, 7}));
}

TEST(EngineResults, StackingAndLevelsAreChecked) {
  SimulationResults shorter({scaled(1, 10), scaled(2, 9)}, {});
  try {
    shorter.get_stacked_compartments();
    ADD_FAILURE() << "no error";
  } catch (const core::InvalidValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Series 'I_total' has 9 values in trajectory 1 but 10 in trajectory 0");
  }
  SimulationResults missing({scaled(1, 10), scaled(2, 10)}, {});
  // Run 1 now lacks I_total, which run 0 has; that is a missing key, not a length mismatch.
  missing.trajectories[1].compartments = SeriesMap{{"S_total", std::vector<double>(10)}};
  EXPECT_THROW(missing.get_stacked_compartments(), core::MissingKeyError);
  try {
    SimulationResults({scaled(1, 10)}, {}).get_quantiles_compartments(std::vector<double>{0.5, 1.5});
    ADD_FAILURE() << "no error";
  } catch (const core::InvalidValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Quantiles must be in the range [0, 1]");
  }
}

TEST(EngineResults, ResampleChangesTheTrajectoriesInPlace) {
  SimulationResults results({scaled(1, 19), scaled(2, 19)}, {{"beta", 0.3}});
  const SimulationResults weekly = results.resample("W-SAT");
  // January 3, 2024 is a Wednesday, so the 19 days fall into Saturday-ending weeks of 4, 7, 7 and
  // 1 days. The last label, January 27, lies after the last day of data, January 21.
  const std::vector<core::DateTime> labels = {make_datetime(2024, 1, 6), make_datetime(2024, 1, 13),
                                              make_datetime(2024, 1, 20), make_datetime(2024, 1, 27)};
  EXPECT_EQ(weekly.dates(), labels);
  EXPECT_EQ(results.dates(), labels);
  // Compartments keep the last value of a week, days 4, 11, 18 and 19 of the ramp times 2;
  // transitions are summed, so the 4-day week gives 4 * 2 = 8.
  EXPECT_EQ(weekly.trajectories[1].compartments.at("I_total"), (std::vector<double>{8, 22, 36, 38}));
  EXPECT_EQ(weekly.trajectories[1].transitions.at("I_to_R_total"), (std::vector<double>{8, 14, 14, 2}));
  EXPECT_EQ(weekly.parameters, results.parameters);

  // A copy, so the comparison after the refused call shows that a failing resample leaves the
  // dates alone.
  const auto before = results.trajectories[0].dates;
  EXPECT_THROW(results.resample("W", "last", "nearest"), core::InvalidValueError);
  EXPECT_EQ(results.trajectories[0].dates, before);
}

}  // namespace
}  // namespace model
