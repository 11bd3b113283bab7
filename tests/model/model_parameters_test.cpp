/*
 * Pins down how parameter values become arrays with one row per step and one column per group, and
 * how dated overrides then rewrite rows of them. A value is checked against a simulation length
 * and a group count, widened to an array, and gathered by name in create_definitions.
 * apply_overrides then changes those arrays in place, using a list of step dates to turn a date
 * window into rows. Because of that in-place change, the override tests build new definitions for
 * each case they run.
 */
#include <gtest/gtest.h>

#include "support/error_expectations.hpp"

#include <functional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "model/parameters.hpp"

namespace model {
namespace {

// The fixed name 'x' has no effect on the array; it appears in the message when the rows are
// ragged.
core::Array2D rows_of(std::vector<std::vector<double>> rows) { return nested_rows_to_array("x", rows); }

// Date k is worked out from the start as start + k * dt days, not added up step by step. n counts
// steps, not days: with dt = 0.5, index 2 is midnight of the second day.
std::vector<core::DateTime> daily(int n, core::DateTime start = core::make_datetime(2020, 1, 1), double dt = 1.0) {
  std::vector<core::DateTime> dates;
  for (int k = 0; k < n; ++k) dates.push_back(core::add_days(start, k * dt));
  return dates;
}

TEST(ParameterShape, ValidAndInvalidShapes) {
  struct Case {
    std::string label;
    core::ParamValue value;
    // T is the simulation length in steps and G the number of age groups.
    std::size_t T, G;
    std::string message;  // empty: valid
  };
  // A number fits whatever T and G are. A series needs at least T entries, so 6 values pass for T
  // = 5, while 5 values for T = 10 fail even though they match G = 5: a series runs over time, not
  // over groups. A 2D array needs 1 or T rows and exactly G columns, with the rows checked first.
  const std::vector<Case> cases{
      {"number", 0.3, 366, 5, ""},
      {"short series", core::Series{1, 2, 3}, 5, 3,
       "The length of the 1D iterable for parameter 'x' is smaller than simulation length (5)."},
      {"series per group with T > G", core::Series{1, 2, 3, 4, 5}, 10, 5,
       "The length of the 1D iterable for parameter 'x' is smaller than simulation length (10)."},
      {"exact series", core::Series{1, 2, 3, 4, 5}, 5, 3, ""},
      {"long series", core::Series{1, 2, 3, 4, 5, 6}, 5, 3, ""},
      {"2 rows", core::Array2D(2, 5), 5, 5,
       "The first dimension of the 2D iterable for parameter 'x' must be 1 or match simulation length (5)."},
      {"1x4 for 5 groups", core::Array2D(1, 4), 5, 5,
       "The second dimension of the 2D iterable for parameter 'x' must match number of age groups (5)."},
      {"3x2: the first dimension is reported first", core::Array2D(3, 2), 5, 4,
       "The first dimension of the 2D iterable for parameter 'x' must be 1 or match simulation length (5)."},
      {"one row", core::Array2D(1, 5), 7, 5, ""},
      {"T rows", core::Array2D(7, 5), 7, 5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.message.empty()) {
      EXPECT_NO_THROW(validate_parameter_shape("x", c.value, c.T, c.G));
    } else {
      expect_error<core::InvalidValueError>([&] { validate_parameter_shape("x", c.value, c.T, c.G); }, c.message);
    }
  }
  // The kind of value decides, not its element count: a series holding one number is no scalar,
  // and a 1x1 array is iterable.
  EXPECT_TRUE(is_scalar(0.3));
  EXPECT_FALSE(is_scalar(core::Series{0.3}));
  EXPECT_TRUE(is_iterable(core::Array2D(1, 1)));
  EXPECT_FALSE(is_iterable(1.0));
}

TEST(ParameterShape, ValuesThatAreNoNumberOrArray) {
  // A RunValue can hold text or a date, which a parameter cannot. The messages call these types
  // 'str' and 'Timestamp', not by their C++ names.
  expect_error<core::InvalidValueError>([] { to_parameter_value("beta", core::RunValue(std::string("high"))); },
                                        "Unsupported type for parameter 'beta': str");
  expect_error<core::InvalidValueError>(
      [] { to_parameter_value("d", core::RunValue(core::make_datetime(2020, 1, 1))); },
      "Unsupported type for parameter 'd': Timestamp");
  EXPECT_EQ(std::get<double>(to_parameter_value("x", core::RunValue(0.5))), 0.5);
  expect_error<core::InvalidValueError>(
      [] {
        // Row lengths 2 and 1 cannot form a rectangle, so the helper fails before an array exists.
        rows_of({{1, 2}, {3}});
      },
      "The rows of parameter 'x' differ in length and do not form a 2D array.");
}

TEST(ParameterResize, EachShapeWidensToItsArray) {
  const core::Array2D number = resize_parameter(0.3, 366, 5);
  EXPECT_EQ(number, core::Array2D(366, 5, 0.3));

  // Entry k of a series fills row k across the groups, here five values over three columns.
  EXPECT_EQ(resize_parameter(core::Series{1, 2, 3, 4, 5}, 5, 3),
            rows_of({{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 5, 5}}));
  // The result has three rows although T is 2, so code that indexes rows by step must not assume
  // exactly T of them.
  EXPECT_EQ(resize_parameter(core::Series{1, 2, 3}, 2, 2), rows_of({{1, 1}, {2, 2}, {3, 3}}))
      << "a long series keeps its rows";
  // A single row is repeated T times, while an array that already has T rows comes through with
  // the same values.
  EXPECT_EQ(resize_parameter(rows_of({{0.1, 0.2}}), 3, 2), rows_of({{0.1, 0.2}, {0.1, 0.2}, {0.1, 0.2}}));
  EXPECT_EQ(resize_parameter(rows_of({{1, 2}, {3, 4}}), 2, 2), rows_of({{1, 2}, {3, 4}}));
}

TEST(ParameterDefinitions, NewArraysInMapOrderAndTheFirstBadEntryStops) {
  // The keys are not in alphabetical order, so the check on keys() shows that insertion order is
  // kept and nothing is sorted.
  core::ParameterMap parameters{{"b", 2.0}, {"a", core::Array2D(3, 2, 1.0)}, {"c", core::Series{1, 2, 3}}};
  Definitions definitions = create_definitions(parameters, 3, 2);
  EXPECT_EQ(definitions.keys(), (std::vector<std::string>{"b", "a", "c"}));
  // Writing through the definitions and reading back from the source map exposes a shared buffer:
  // the source would then show 99.
  definitions.at("a")(0, 0) = 99.0;
  EXPECT_EQ(std::get<core::Array2D>(parameters.at("a"))(0, 0), 1.0) << "arrays must not alias the parameter values";

  // Both new entries are invalid for T = 3, one with 2 rows and one with no values. 'bad' was
  // inserted first, so its error is the one expected; swapping these two lines would change the
  // message.
  parameters.insert_or_assign("bad", core::Array2D(2, 2));
  parameters.insert_or_assign("worse", core::Series{});
  expect_error<core::InvalidValueError>(
      [&] { create_definitions(parameters, 3, 2); },
      "The first dimension of the 2D iterable for parameter 'bad' must be 1 or match simulation length (3).");
}

// Rows of a definition that differ from `base`.
std::vector<std::size_t> changed_rows(const core::Array2D& array, double base) {
  std::vector<std::size_t> rows;
  for (std::size_t r = 0; r < array.rows; ++r) {
    for (std::size_t c = 0; c < array.cols; ++c) {
      if (array(r, c) != base) {
        rows.push_back(r);
        // One differing column is enough; leaving the loop here keeps a row from being listed
        // twice.
        break;
      }
    }
  }
  return rows;
}

// Both ends are included, so range(60, 69) holds ten indices; first greater than last gives an
// empty list.
std::vector<std::size_t> range(std::size_t first, std::size_t last) {
  std::vector<std::size_t> out;
  for (std::size_t i = first; i <= last; ++i) out.push_back(i);
  return out;
}

TEST(ParameterOverrides, InclusiveWindowsOnDailyAndHalfDaySteps) {
  struct Case {
    std::string label;
    double dt;
    std::string start, end;
    std::vector<std::size_t> rows;
  };
  // 2020 is a leap year, so 1 March is index 31 + 29 = 60 and 10 March is 69. With half-day steps
  // these double to 120 and 138, and noon of 10 March, index 139, stays out because a bare end
  // date means its midnight. Noon of 1 March is index 121 and noon of 2 March is 123.
  const std::vector<Case> cases{
      {"ten days, both ends", 1.0, "2020-03-01", "2020-03-10", range(60, 69)},
      {"one day", 1.0, "2020-03-10", "2020-03-10", {69}},
      {"before the dates", 1.0, "2019-01-01", "2019-02-01", {}},
      {"end before start", 1.0, "2020-03-10", "2020-03-01", {}},
      {"half days: midnight of the end day in, noon out", 0.5, "2020-03-01", "2020-03-10", range(120, 138)},
      {"date-time texts", 0.5, "2020-03-01 12:00", "2020-03-02 12:00", range(121, 123)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // 366 daily steps and 732 half-day steps both cover the whole of 2020.
    const std::vector<core::DateTime> dates = daily(c.dt == 1.0 ? 366 : 732, core::make_datetime(2020, 1, 1), c.dt);
    Definitions definitions = create_definitions({{"beta", 1.0}, {"other", 1.0}}, dates.size(), 2);
    OverrideMap overrides;
    overrides["beta"].push_back(Override{c.start, c.end, 0.5});
    apply_overrides(definitions, overrides, dates);
    EXPECT_EQ(changed_rows(definitions.at("beta"), 1.0), c.rows);
    // changed_rows reports a row when either group differs, so reading column 1 shows that the
    // second group received the value too.
    for (std::size_t r : c.rows) EXPECT_EQ(definitions.at("beta")(r, 1), 0.5) << "stored exactly, not rounded to 1";
    EXPECT_TRUE(changed_rows(definitions.at("other"), 1.0).empty());
  }
}

TEST(ParameterOverrides, ValuesOfEveryShapeLaterRecordsWinAndUnknownNamesAreSkipped) {
  const std::vector<core::DateTime> dates = daily(6);
  Definitions definitions = create_definitions({{"beta", 0.0}}, 6, 2);
  OverrideMap overrides;
  // No definition has this name; the record must be passed over without an error and without
  // creating an entry.
  overrides["unknown"].push_back(Override{"2020-01-01", "2020-01-06", 7.0});
  // The window covers rows 1 to 3, and the series is laid out from the window's start, not from
  // the start of the run: row 1 gets 1, row 2 gets 2, row 3 gets 3.
  overrides["beta"].push_back(Override{"2020-01-02", "2020-01-04", core::Series{1, 2, 3}});
  // This window covers rows 3 and 4, so row 3 changes from 3 to (8, 9) because the later record
  // wins. It also mixes a date value with a date text.
  overrides["beta"].push_back(Override{core::make_datetime(2020, 1, 4), "2020-01-05", rows_of({{8, 9}})});
  overrides["beta"].push_back(Override{"2020-01-06", "2020-01-06", rows_of({{4, 5}})});
  overrides["beta"].push_back(Override{"2020-03-01", "2020-03-02", 6.0});  // no date: changes nothing
  apply_overrides(definitions, overrides, dates);
  EXPECT_EQ(definitions.at("beta"), rows_of({{0, 0}, {1, 1}, {2, 2}, {8, 9}, {8, 9}, {4, 5}}));
  EXPECT_FALSE(definitions.contains("unknown"));
}

TEST(ParameterOverrides, FailuresNameTheWindowLength) {
  const std::vector<core::DateTime> dates = daily(10);
  struct Case {
    std::string label;
    Override record;
    std::string message;
  };
  // Within an override the window length takes the place of T: 2 to 4 January is 3 steps. A series
  // that is too long passes the length check, becomes 3x2 and then does not fit the 2 rows of its
  // window. An empty window has length 0, so two values pass the check and fail to fit in the same
  // way.
  const std::vector<Case> cases{
      {"series shorter than the window",
       {"2020-01-02", "2020-01-04", core::Series{1, 2}},
       "The length of the 1D iterable for parameter 'beta' is smaller than simulation length (3)."},
      {"series longer than the window",
       {"2020-01-02", "2020-01-03", core::Series{1, 2, 3}},
       "could not broadcast input array from shape (3,2) into shape (2,2)"},
      {"series in an empty window",
       {"2021-01-01", "2021-01-02", core::Series{1, 2}},
       "could not broadcast input array from shape (2,2) into shape (0,2)"},
      {"array rows",
       {"2020-01-02", "2020-01-04", core::Array2D(2, 2)},
       "The first dimension of the 2D iterable for parameter 'beta' must be 1 or match simulation length (3)."},
      {"array columns",
       {"2020-01-02", "2020-01-04", core::Array2D(3, 5)},
       "The second dimension of the 2D iterable for parameter 'beta' must match number of age groups (2)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Definitions definitions = create_definitions({{"beta", 0.0}}, 10, 2);
    OverrideMap overrides;
    overrides["beta"].push_back(c.record);
    expect_error<core::InvalidValueError>([&] { apply_overrides(definitions, overrides, dates); }, c.message);
  }

  Definitions definitions = create_definitions({{"beta", 0.0}}, 10, 2);
  OverrideMap overrides;
  // Month 13 makes the start text unreadable as a date.
  overrides["beta"].push_back(Override{"2020-13-01", "2020-01-04", 1.0});
  EXPECT_THROW(apply_overrides(definitions, overrides, dates), core::InvalidValueError);

  // A series longer than the run keeps all its rows, so no date window can select them.
  Definitions long_series = create_definitions({{"beta", core::Series(12, 0.0)}}, 10, 2);
  // The record with the unreadable date has to go, or its InvalidValueError would come up in place
  // of the IndexError tested next.
  overrides.clear();
  overrides["beta"].push_back(Override{"2020-01-02", "2020-01-04", 1.0});
  // The definition has 12 rows against 10 dates, and this mismatch is an IndexError, unlike the
  // shape errors above.
  EXPECT_THROW(apply_overrides(long_series, overrides, dates), core::IndexError);
}

}  // namespace
}  // namespace model
