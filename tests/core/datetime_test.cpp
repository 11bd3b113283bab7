/*
 * Pins how text becomes a time and is written back, how fractional days are added, and how
 * frequency codes turn into period labels and date grids. Refusals take two forms: parse_datetime
 * and parse_frequency give an empty result, while parse_datetime_or_throw and add_days throw
 * InvalidValueError. Results are compared as formatted text, so a change in the formatting
 * functions also fails the arithmetic and frequency tests.
 */
#include "core/datetime.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/errors.hpp"

namespace core {
namespace {

TEST(ParseDatetime, AcceptsDatesAndDateTimes) {
  struct Case {
    const char* text;
    const char* formatted;
  } cases[] = {
      {"2024-10-05", "2024-10-05"},
      {"2024-02-29", "2024-02-29"},
      {"2024-10-05T12:30", "2024-10-05 12:30:00"},
      {"2024-10-05 12:30:15", "2024-10-05 12:30:15"},
      {"2024-10-05 00:00:00", "2024-10-05"},
      {"2024-10-05T06:00:00.5", "2024-10-05 06:00:00.500000"},
  };
  // The text need not come back as it went in: a time of exactly midnight is dropped, missing
  // seconds are filled in, and half a second is written with six digits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_datetime(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(format_datetime(*t), c.formatted);
  }
}

TEST(ParseDatetime, RefusesMalformedText) {
  for (const char* text : {"", "2024-13-01", "2023-02-29", "2024-1-05", "2024-10-05x", "24-10-05", "2024-10-05 25:00",
                           "2024/10/05", "2024-10-05T"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_datetime(text).has_value());
  }
  EXPECT_THROW(parse_datetime_or_throw("soon"), InvalidValueError);
}

TEST(AddDays, HandlesFractionalSteps) {
  DateTime t = make_datetime(2024, 1, 1);
  EXPECT_EQ(format_datetime(add_days(t, 0.5)), "2024-01-01 12:00:00");
  EXPECT_EQ(format_datetime(add_days(t, -1)), "2023-12-31");
  // 2024 is a leap year: 31 days of January and 29 of February make 60.
  EXPECT_DOUBLE_EQ(days_between(t, make_datetime(2024, 3, 1)), 60.0);
  // Steps too large for a date, and NaN, must throw instead of giving a wrong date.
  for (double far : {1e9, -1e9, 1e300, std::nan("")}) EXPECT_THROW(add_days(t, far), InvalidValueError) << far;
}

std::vector<std::string> formatted(const std::vector<Date>& dates) {
  std::vector<std::string> out;
  for (Date d : dates) out.push_back(format_date(to_datetime(d)));
  return out;
}

TEST(Frequency, ParsesTheKnownCodesOnly) {
  for (const char* code : {"D", "W", "W-MON", "W-SAT", "W-SUN", "M"}) EXPECT_TRUE(parse_frequency(code)) << code;
  for (const char* code : {"", "Q", "w", "W-sat", "W-XYZ", "2W", "MS"}) EXPECT_FALSE(parse_frequency(code)) << code;
}

TEST(Frequency, LabelsWeeksMonthsAndDays) {
  // 21 January 2024 is a Sunday, so its week ends on the 27th: the last label may fall after the
  // end of the range.
  auto sat = *parse_frequency("W-SAT");
  // a Wednesday belongs to the week ending on the following Saturday; a Saturday to itself
  EXPECT_EQ(formatted(sat.labels_between(make_datetime(2024, 1, 3), make_datetime(2024, 1, 21))),
            (std::vector<std::string>{"2024-01-06", "2024-01-13", "2024-01-20", "2024-01-27"}));
  EXPECT_EQ(format_date(to_datetime(sat.label_of(make_datetime(2024, 1, 6, 12)))), "2024-01-06");
  // A plain W means weeks ending on Sunday, so Wednesday 3 January gets the 7th.
  auto sunday = *parse_frequency("W");
  EXPECT_EQ(format_date(to_datetime(sunday.label_of(make_datetime(2024, 1, 3)))), "2024-01-07");
  auto month = *parse_frequency("M");
  EXPECT_EQ(formatted(month.labels_between(make_datetime(2024, 1, 15), make_datetime(2024, 2, 10))),
            (std::vector<std::string>{"2024-01-31", "2024-02-29"}));
}

// Unlike labels_between, grid gives no date past the end. Both ends count: Saturday 26 October is
// kept, while the Sunday grid stops at the 20th because the 27th is outside.
TEST(Frequency, GridKeepsAnchorDatesInsideTheWindow) {
  auto d = [](int y, unsigned m, unsigned day) { return floor_to_day(make_datetime(y, m, day)); };
  EXPECT_EQ(formatted(parse_frequency("W-SAT")->grid(d(2024, 10, 2), d(2024, 10, 26))),
            (std::vector<std::string>{"2024-10-05", "2024-10-12", "2024-10-19", "2024-10-26"}));
  EXPECT_EQ(formatted(parse_frequency("W-SUN")->grid(d(2024, 10, 2), d(2024, 10, 26))),
            (std::vector<std::string>{"2024-10-06", "2024-10-13", "2024-10-20"}));
  // The month end on the first day is kept, and 31 March is one day too late.
  EXPECT_EQ(formatted(parse_frequency("M")->grid(d(2024, 1, 31), d(2024, 3, 30))),
            (std::vector<std::string>{"2024-01-31", "2024-02-29"}));
  EXPECT_TRUE(parse_frequency("D")->grid(d(2024, 1, 5), d(2024, 1, 4)).empty());
}

}  // namespace
}  // namespace core
