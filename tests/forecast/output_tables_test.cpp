/*
 * Checks the tables a forecast produces, from projected series to finished rows.
 * post_process_trajectories_hubverse turns a set of series into quantile rows, and its tables then
 * go either to average_quantile_tables, which combines several members, or to
 * finish_forecast_table, which flags forecast dates and drops early past ones. The dashboard
 * layout, with one column per level, and the check for values that are not numbers are tested
 * apart. The series are constant or straight lines, so the expected quantiles can be worked out by
 * hand.
 */
#include "forecast/output_tables.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/errors.hpp"
#include "support/error_expectations.hpp"

namespace forecast {
namespace {

using core::DateTime;

// A weekly series on a straight line: week w has start_value + step * w, and with the default step
// it is constant.
core::Table series(DateTime first, int weeks, double start_value, double step = 0.0) {
  core::DateColumn dates;
  core::NumberColumn values;
  for (int w = 0; w < weeks; ++w) {
    dates.push_back(core::add_days(first, 7.0 * w));
    values.push_back(start_value + step * w);
  }
  core::Table t;
  t.set_column("date", dates);
  t.set_column("value", values);
  return t;
}

TEST(HubverseTable, QuantilesAcrossProjectionsPerDate) {
  std::vector<core::Table> trajs;
  // Projection i is constant at i, so the sample on both dates is the numbers 1 to 100.
  for (int i = 1; i <= 100; ++i) trajs.push_back(series(core::make_datetime(2024, 1, 6), 2, i));
  core::Table t = post_process_trajectories_hubverse(trajs, "US");
  ASSERT_EQ(t.num_rows(), 23u * 2u);
  EXPECT_EQ(t.columns.keys(),
            (std::vector<std::string>{"target_end_date", "value", "output_type_id", "output_type", "location"}));
  // rows: level blocks in level order, dates ascending within a block
  EXPECT_DOUBLE_EQ(t.numbers("output_type_id")[2], 0.025);
  // Row 2 opens the second level's block, as each block has two dates. Interpolating between the
  // sorted values, 0.025 * 99 = 2.475 steps above 1 gives 3.475.
  EXPECT_NEAR(t.numbers("value")[2], 3.475, 1e-12);
  // Row 22 opens the twelfth block, level 0.5, half way between 50 and 51.
  EXPECT_DOUBLE_EQ(t.numbers("value")[22], 50.5);
  EXPECT_EQ(t.texts("output_type")[45], "quantile");
  EXPECT_EQ(t.texts("location")[0], "US");
}

// members' hubverse tables of two dates and the levels 0.25, 0.5, 0.75: every member's series
// constant, so each level's value is known
core::Table member_table(std::vector<double> values, const std::string& location = "US") {
  std::vector<core::Table> trajs;
  for (double v : values) trajs.push_back(series(core::make_datetime(2024, 1, 6), 2, v));
  return post_process_trajectories_hubverse(trajs, location, {0.25, 0.5, 0.75});
}

TEST(QuantileAveraging, EachLevelIsTheMeanOfTheMembersValuesAtThatLevel) {
  struct Case {
    std::string name;
    std::vector<std::vector<double>> members;  // each member's series values
    std::vector<double> expected;              // levels 0.25, 0.5, 0.75 (both dates alike)
  };
  // Two values such as {0, 4} interpolate to 1, 2 and 3. Members count equally whatever their
  // size: {0, 0, 0, 8, 8} gives 0, 0 and 8, which averages with the 1.5, 2 and 2.5 of {1, 3} to
  // 0.75, 1 and 5.25.
  const Case cases[] = {
      // one member: its own table, value for value
      {"one member", {{1, 2, 3, 4, 5}}, {2, 3, 4}},
      // members apart: averaging quantiles keeps the width of each, where pooling the series
      // would give 0.25 -> 2.75 and 0.75 -> 12.25
      {"two members apart", {{1, 2, 3}, {11, 12, 13}}, {6.5, 7, 7.5}},
      {"three members", {{0, 4}, {2, 2}, {10, 30}}, {(1 + 2 + 15) / 3.0, (2 + 2 + 20) / 3.0, (3 + 2 + 25) / 3.0}},
      {"members of different sizes", {{1, 3}, {0, 0, 0, 8, 8}}, {(1.5 + 0) / 2, (2 + 0) / 2, (2.5 + 8) / 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<core::Table> members;
    for (const auto& values : c.members) members.push_back(member_table(values));
    const core::Table averaged = average_quantile_tables(members);
    const core::Table& first = members.front();
    EXPECT_EQ(averaged.columns.keys(), first.columns.keys());
    EXPECT_EQ(averaged.dates("target_end_date"), first.dates("target_end_date"));
    EXPECT_EQ(averaged.numbers("output_type_id"), first.numbers("output_type_id"));
    EXPECT_EQ(averaged.texts("location"), first.texts("location"));
    ASSERT_EQ(averaged.num_rows(), 6u);
    // Each level has two rows, one per date, so r / 2 picks the level: rows 2 and 3 both expect
    // the middle value.
    for (std::size_t r = 0; r < 6; ++r) EXPECT_DOUBLE_EQ(averaged.numbers("value")[r], c.expected[r / 2]) << r;
    if (members.size() == 1) {
      EXPECT_EQ(averaged.to_csv(), first.to_csv());
    }
  }
}

TEST(QuantileAveraging, MembersThatDoNotMatchAreRefused) {
  // These dates start on 13 January, a week after those of member_table.
  std::vector<core::Table> trajs = {series(core::make_datetime(2024, 1, 13), 2, 1.0)};
  const core::Table later = post_process_trajectories_hubverse(trajs, "US", {0.25, 0.5, 0.75});
  const core::Table other_levels = post_process_trajectories_hubverse(trajs, "US", {0.1, 0.5, 0.9});
  // Each kind of mismatch gives the same message. Members are counted from 1 in it, so the second
  // table passed in is member 2.
  const std::string message = "Member forecast 2 does not have the first member's dates, quantile levels and location";
  const struct {
    std::string name;
    core::Table second;
  } cases[] = {
      {"other dates", later},
      {"other levels", other_levels},
      {"another location", member_table({1, 2}, "CA")},
      {"fewer rows", post_process_trajectories_hubverse(trajs, "US", {0.5})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW_MSG(average_quantile_tables({member_table({1, 2}), c.second}), core::RuntimeError, message);
  }
  EXPECT_THROW_MSG(average_quantile_tables({}), core::InvalidValueError, "No member forecast to average");
}

TEST(RequireNumbers, TheFirstValueThatIsNotANumberIsNamedByColumnAndRow) {
  struct Case {
    core::NumberColumn first, second;
    std::string message;  // empty: accepted
  };
  const double nan = std::nan("");
  // Rows are counted from 1, so a nan at index 1 is reported as row 2. Where a column has several,
  // the first is named, and a table without rows is accepted.
  const Case cases[] = {
      {{1.0, 2.0}, {0.0, -1.5}, ""},
      {{}, {}, ""},
      {{1.0, nan}, {0.0, 0.0}, "posterior.csv: column 'R0', row 2 is not a number"},
      {{1.0, 2.0}, {nan, nan}, "posterior.csv: column 'ph-a0_4', row 1 is not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    core::Table t;
    t.set_column("R0", c.first);
    t.set_column("ph-a0_4", c.second);
    t.set_column("note", core::TextColumn(c.first.size(), ""));  // empty texts are not numbers to check
    if (c.message.empty()) {
      EXPECT_NO_THROW(require_numbers(t, "posterior.csv"));
    } else {
      EXPECT_THROW_MSG(require_numbers(t, "posterior.csv"), core::RuntimeError, c.message);
    }
  }
}

TEST(HubverseTable, ShortSeriesLeaveEmptyValuesAndEmptyListFails) {
  std::vector<core::Table> trajs = {series(core::make_datetime(2024, 1, 6), 2, 10),
                                    series(core::make_datetime(2024, 1, 6), 1, 20)};
  core::Table t = post_process_trajectories_hubverse(trajs, "X", {0.5});
  // Both series reach the first date, and the middle of 10 and 20 is 15.
  EXPECT_DOUBLE_EQ(t.numbers("value")[0], 15.0);
  EXPECT_DOUBLE_EQ(t.numbers("value")[1], 10.0);  // the second series has no value on that date
  EXPECT_THROW(post_process_trajectories_hubverse({}, "X"), core::IndexError);
}

TEST(FinishForecastTable, FlagsForecastDatesAndDropsTheFirstThreeOthers) {
  // 100 projections over 20 weekly dates, of which 12 are calibration dates
  const DateTime first = core::make_datetime(2023, 10, 7);
  // All projections are copies of one line from 5 up to 24, so on a given date each quantile
  // equals that date's value.
  std::vector<core::Table> trajs(100, series(first, 20, 5.0, 1.0));
  // The end falls on the twelfth date, which still counts as past; the 8 dates after it are the
  // forecast.
  const DateTime simulation_end = core::add_days(first, 7.0 * 11);
  core::Table t = finish_forecast_table(post_process_trajectories_hubverse(trajs, "US"), simulation_end);
  // 23 levels times 20 dates make 460 rows. Dropping three past dates at each level takes away 69
  // and leaves 391.
  ASSERT_EQ(t.num_rows(), 391u);
  EXPECT_EQ(t.dates("target_end_date")[0], core::add_days(first, 21.0));
  std::size_t forecast_rows = 0;
  // The flag is a text, not a boolean, so it is compared with "True" and each match adds 1.
  for (const auto& flag : t.texts("is_forecast")) forecast_rows += flag == "True";
  EXPECT_EQ(forecast_rows, 23u * 8u);
  // every level has the same value when all projections agree
  EXPECT_DOUBLE_EQ(t.numbers("value")[0], 8.0);
  // The last row is week 19 of the highest level, 5 + 19 = 24; row 0 is week 3, 5 + 3 = 8.
  EXPECT_DOUBLE_EQ(t.numbers("value")[390], 24.0);
}

TEST(FinishForecastTable, FewerThanThreePastDatesAreAllRemoved) {
  const DateTime first = core::make_datetime(2024, 1, 6);
  // Of the five dates, 6 and 13 January are not after the end. Both go, as there are fewer than
  // three, and no forecast date is taken in their place.
  std::vector<core::Table> trajs(3, series(first, 5, 1.0));
  core::Table t =
      finish_forecast_table(post_process_trajectories_hubverse(trajs, "US", {0.5}), core::add_days(first, 7));
  EXPECT_EQ(t.num_rows(), 3u);
  // Comparing the text also fixes the column order, the date format and 1.0 as the form of a whole
  // number.
  EXPECT_EQ(t.to_csv(),
            "target_end_date,value,output_type_id,output_type,location,is_forecast\n"
            "2024-01-20,1.0,0.5,quantile,US,True\n"
            "2024-01-27,1.0,0.5,quantile,US,True\n"
            "2024-02-03,1.0,0.5,quantile,US,True\n");
}

TEST(DashboardTable, LevelColumnsMedianAndTruth) {
  const DateTime first = core::make_datetime(2024, 1, 6);
  std::vector<core::Table> trajs = {series(first, 2, 1.0), series(first, 2, 3.0)};
  // The truth covers the first of the two dates only, and its extra text column has to be carried
  // into the result.
  core::Table truth = series(first, 1, 7.0);
  truth.set_column("source", core::TextColumn{"hub"});
  core::Table t = post_process_trajectories_dashboard(trajs, truth);
  std::vector<std::string> expected = {"date"};
  // A level's column is q and the level in thousandths, so q025 is 0.025. The median has a column
  // of its own beside q500, and the truth's value column is renamed truth.
  for (const char* name :
       {"q010", "q025", "q050", "q100", "q150", "q200", "q250", "q300", "q350", "q400", "q450",   "q500",  "q550",
        "q600", "q650", "q700", "q750", "q800", "q850", "q900", "q950", "q975", "q990", "median", "truth", "source"}) {
    expected.push_back(name);
  }
  EXPECT_EQ(t.columns.keys(), expected);
  EXPECT_DOUBLE_EQ(t.numbers("median")[0], 2.0);
  EXPECT_DOUBLE_EQ(t.numbers("truth")[0], 7.0);
  // A date without truth keeps its row, with nan in the number column and an empty text in the
  // other.
  EXPECT_TRUE(std::isnan(t.numbers("truth")[1]));
  EXPECT_EQ(t.texts("source")[1], "");
}

}  // namespace
}  // namespace forecast
