/*
 * Checks Trajectory::resample by feeding it numbered rows and comparing the period labels, the
 * aggregated values and the key order that come back. A table of cases covers the calendar and
 * fill rules: its test builds a trajectory from each case's dates, resamples it in place and reads
 * the members again. Separate tests cover interpolation over wider gaps, swapped aggregations,
 * refused arguments and a trajectory without rows. Compartments and transitions start from the
 * same numbers, so a difference between them after resampling comes from the aggregation or the
 * fill.
 */
#include "model/trajectory.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "core/datetime.hpp"
#include "core/errors.hpp"

namespace model {
namespace {

using core::make_datetime;

// Each date is counted from first and not from the previous date, so rounding in fractional steps
// does not build up. A step of 0.5 from midnight alternates between midnight and noon.
std::vector<core::DateTime> every(core::DateTime first, double step_days, std::size_t count) {
  std::vector<core::DateTime> dates;
  for (std::size_t k = 0; k < count; ++k) dates.push_back(core::add_days(first, step_days * static_cast<double>(k)));
  return dates;
}

// Starting at 1 and not 0 matters: a 0 in a summed series can then only mean a period that holds
// no rows.
std::vector<double> ramp(std::size_t count) {
  std::vector<double> v(count);
  for (std::size_t k = 0; k < count; ++k) v[k] = static_cast<double>(k + 1);
  return v;
}

// One compartment series and one transition series, both 1, 2, 3, ... so that "last" shows the
// row a period ends on and "sum" which rows it holds.
Trajectory ramp_trajectory(std::vector<core::DateTime> dates) {
  // The length has to be read before dates is moved from in the return statement, and both series
  // need one value per date.
  const std::size_t n = dates.size();
  SeriesMap compartments{{"I_0", ramp(n)}, {"I_total", ramp(n)}};
  SeriesMap transitions{{"I_to_R_0", ramp(n)}, {"I_to_R_total", ramp(n)}};
  return Trajectory(std::move(compartments), std::move(transitions), std::move(dates), IndexMap{{"I", 0}},
                    IndexMap{{"I_to_R", 0}}, nullptr);
}

// Each triple is year, month, day and becomes a midnight date, which is the form period labels are
// expected in.
std::vector<core::DateTime> days(std::initializer_list<std::array<int, 3>> ymd) {
  std::vector<core::DateTime> out;
  for (const auto& d : ymd)
    out.push_back(make_datetime(d[0], static_cast<unsigned>(d[1]), static_cast<unsigned>(d[2])));
  return out;
}

// labels, last and sum run in parallel with one entry per expected period, while dates holds the
// input rows. The fill shapes only last here: a period without rows sums to 0 and stays 0 under
// each fill method.
struct ResampleCase {
  std::string name;
  std::vector<core::DateTime> dates;
  std::string freq;
  std::string fill;
  std::vector<core::DateTime> labels;
  std::vector<double> last;  // compartment series after "last" and the fill
  std::vector<double> sum;   // transition series after "sum"
};

// In the first case the rows of January 3 to 6 hold 1 to 4, so the week labelled January 6 ends on
// 4 and sums to 10. Row 19 is Sunday the 21st and gets the label January 27, a date after the data
// ends. With two-day rows January 2 is empty between 1 and 2: ffill gives 1, bfill 2 and
// interpolate 1.5. In the month case January holds rows 1 to 17, which sum to 153, and February
// rows 18 to 27, which sum to 225.
std::vector<ResampleCase> resample_cases() {
  return {
      // Wednesday 2024-01-03 to Sunday 2024-01-21: partial first and last weeks.
      {"W-SAT from a Wednesday",
       every(make_datetime(2024, 1, 3), 1.0, 19),
       "W-SAT",
       "ffill",
       days({{2024, 1, 6}, {2024, 1, 13}, {2024, 1, 20}, {2024, 1, 27}}),
       {4, 11, 18, 19},
       {1 + 2 + 3 + 4, 5 + 6 + 7 + 8 + 9 + 10 + 11, 12 + 13 + 14 + 15 + 16 + 17 + 18, 19}},
      // Saturday to Saturday: the first week holds its anchor day alone.
      {"W-SAT from a Saturday",
       every(make_datetime(2024, 1, 6), 1.0, 15),
       "W-SAT",
       "ffill",
       days({{2024, 1, 6}, {2024, 1, 13}, {2024, 1, 20}}),
       {1, 8, 15},
       {1, 2 + 3 + 4 + 5 + 6 + 7 + 8, 9 + 10 + 11 + 12 + 13 + 14 + 15}},
      // "W" is weeks ending on Sunday.
      {"W is W-SUN",
       every(make_datetime(2024, 1, 3), 1.0, 12),
       "W",
       "ffill",
       days({{2024, 1, 7}, {2024, 1, 14}}),
       {5, 12},
       {1 + 2 + 3 + 4 + 5, 6 + 7 + 8 + 9 + 10 + 11 + 12}},
      // Rows at 00:00 and 12:00: one period per day, "last" at noon, "sum" of both.
      {"12-hour rows to days",
       every(make_datetime(2024, 1, 1), 0.5, 6),
       "D",
       "ffill",
       days({{2024, 1, 1}, {2024, 1, 2}, {2024, 1, 3}}),
       {2, 4, 6},
       {3, 7, 11}},
      // A row at noon of the anchor day belongs to that anchor day's week.
      {"noon of the anchor day",
       every(make_datetime(2024, 1, 5), 0.5, 4),  // Fri 00:00, Fri 12:00, Sat 00:00, Sat 12:00
       "W-SAT",
       "ffill",
       days({{2024, 1, 6}}),
       {4},
       {10}},
      {"two-day rows, ffill",
       every(make_datetime(2024, 1, 1), 2.0, 3),
       "D",
       "ffill",
       days({{2024, 1, 1}, {2024, 1, 2}, {2024, 1, 3}, {2024, 1, 4}, {2024, 1, 5}}),
       {1, 1, 2, 2, 3},
       {1, 0, 2, 0, 3}},
      {"two-day rows, bfill",
       every(make_datetime(2024, 1, 1), 2.0, 3),
       "D",
       "bfill",
       days({{2024, 1, 1}, {2024, 1, 2}, {2024, 1, 3}, {2024, 1, 4}, {2024, 1, 5}}),
       {1, 2, 2, 3, 3},
       {1, 0, 2, 0, 3}},
      {"two-day rows, interpolate",
       every(make_datetime(2024, 1, 1), 2.0, 3),
       "D",
       "interpolate",
       days({{2024, 1, 1}, {2024, 1, 2}, {2024, 1, 3}, {2024, 1, 4}, {2024, 1, 5}}),
       {1, 1.5, 2, 2.5, 3},
       {1, 0, 2, 0, 3}},
      // Month ends, February of a leap year.
      {"month ends in a leap year",
       every(make_datetime(2024, 1, 15), 1.0, 27),  // 2024-01-15 ... 2024-02-10
       "M",
       "ffill",
       days({{2024, 1, 31}, {2024, 2, 29}}),
       {17, 27},
       {17.0 * 18 / 2, (18 + 27) * 10.0 / 2}},
      {"daily rows to days are unchanged",
       every(make_datetime(2024, 3, 1), 1.0, 4),
       "D",
       "ffill",
       days({{2024, 3, 1}, {2024, 3, 2}, {2024, 3, 3}, {2024, 3, 4}}),
       {1, 2, 3, 4},
       {1, 2, 3, 4}},
  };
}

TEST(EngineTrajectory, ResamplesToCalendarPeriods) {
  for (const ResampleCase& c : resample_cases()) {
    SCOPED_TRACE(c.name);
    // resample changes the trajectory in place, so each case needs a fresh one.
    Trajectory trajectory = ramp_trajectory(c.dates);
    trajectory.resample(c.freq, "last", "sum", c.fill);
    EXPECT_EQ(trajectory.dates, c.labels);
    EXPECT_EQ(trajectory.compartments.keys(), (std::vector<std::string>{"I_0", "I_total"}));
    EXPECT_EQ(trajectory.transitions.keys(), (std::vector<std::string>{"I_to_R_0", "I_to_R_total"}));
    // Exact comparison works because the expected values are small integers or halves, which
    // doubles hold without rounding.
    EXPECT_EQ(trajectory.compartments.at("I_total"), c.last);
    EXPECT_EQ(trajectory.transitions.at("I_to_R_total"), c.sum);
    EXPECT_EQ(trajectory.compartment_idx, (IndexMap{{"I", 0}}));
  }
}

// The interpolation counts rows, not days, and fills the ends from the nearest known value.
TEST(EngineTrajectory, InterpolationCountsRowsAndFillsBothEnds) {
  // Weekly periods over rows 3 weeks apart: two empty weeks between known ones.
  Trajectory trajectory = ramp_trajectory(every(make_datetime(2024, 1, 6), 21.0, 3));
  // The rows fall on January 6, January 27 and February 17, all Saturdays. The weeks from the
  // first to the last make seven labels, with known values at positions 0, 3 and 6.
  trajectory.resample("W-SAT", "last", "sum", "interpolate");
  // A wrong length has to stop the test here, because the loop below indexes the series by
  // position.
  ASSERT_EQ(trajectory.dates.size(), 7u);
  const std::vector<double> expected = {1, 1 + 1.0 / 3, 1 + 2.0 / 3, 2, 2 + 1.0 / 3, 2 + 2.0 / 3, 3};
  // Thirds are not exact in binary, so these values are compared with a tolerance of a few units
  // in the last place.
  for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_DOUBLE_EQ(trajectory.compartments.at("I_0")[k], expected[k]);
  // Interpolation is not applied to the summed series: the empty weeks keep 0.
  EXPECT_EQ(trajectory.transitions.at("I_to_R_0"), (std::vector<double>{1, 0, 0, 2, 0, 0, 3}));
}

// The second argument governs compartments and the third transitions. The rows 1, 2 and 3, 4 fall
// on two days, so sum gives 3 and 7 while last gives 2 and 4.
TEST(EngineTrajectory, AggregationsCanBeSwapped) {
  Trajectory trajectory = ramp_trajectory(every(make_datetime(2024, 1, 1), 0.5, 4));
  trajectory.resample("D", "sum", "last", "ffill");
  EXPECT_EQ(trajectory.compartments.at("I_0"), (std::vector<double>{3, 7}));
  EXPECT_EQ(trajectory.transitions.at("I_to_R_0"), (std::vector<double>{2, 4}));
}

TEST(EngineTrajectory, RefusedArgumentsLeaveTheTrajectoryAsItWas) {
  struct Case {
    std::string freq, method, fill, message;
  };
  // The second case is wrong in both fill method and frequency and expects the fill message, which
  // fixes the order of the checks.
  const Case cases[] = {
      {"W", "last", "nearest", "fill_method must be one of ['ffill', 'bfill', 'interpolate']"},
      {"2W", "last", "nearest", "fill_method must be one of ['ffill', 'bfill', 'interpolate']"},
      {"2W", "last", "ffill", "Invalid frequency: 2W"},
      {"D", "mean", "ffill", "Unsupported aggregation method: 'mean', expected 'last' or 'sum'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Trajectory before = ramp_trajectory(every(make_datetime(2024, 1, 1), 0.5, 4));
    Trajectory trajectory = before;
    try {
      trajectory.resample(c.freq, c.method, "sum", c.fill);
      // Reached only when resample returns normally, so a missing error cannot pass unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const core::InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // Validation has to finish before the first member is changed, or a refused call would leave
    // dates and series out of step.
    EXPECT_EQ(trajectory.dates, before.dates);
    EXPECT_EQ(trajectory.compartments, before.compartments);
    EXPECT_EQ(trajectory.transitions, before.transitions);
  }
}

TEST(EngineTrajectory, EmptyTrajectoryStaysEmpty) {
  Trajectory trajectory = ramp_trajectory({});
  // Only the frequency is given, so the aggregations and the fill come from the default arguments.
  // The series keys must survive even though there are no periods to fill.
  trajectory.resample("W-SAT");
  EXPECT_TRUE(trajectory.dates.empty());
  EXPECT_TRUE(trajectory.compartments.at("I_0").empty());
}

}  // namespace
}  // namespace model
