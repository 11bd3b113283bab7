// The backtest's own pieces: its reference dates and the truth cut a week before each one.
#include "hub/backtest.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "support/error_expectations.hpp"

namespace hub {
namespace {

// Unreadable text throws here, so a mistyped date fails the test instead of comparing a wrong day.
core::Date day(const std::string& text) { return core::floor_to_day(core::parse_datetime_or_throw(text)); }

TEST(BacktestReferenceDates, EverySaturdayOfTheRange) {
  const struct {
    const char* first;
    const char* last;
    std::vector<std::string> dates;
  } cases[] = {
      {"2024-01-06", "2024-01-06", {"2024-01-06"}},
      {"2023-12-23", "2024-01-13", {"2023-12-23", "2023-12-30", "2024-01-06", "2024-01-13"}},
  };
  // Both ends belong to the range, and the second case steps across a year end. Dates are compared
  // as text so that a failure prints them readably.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    std::vector<std::string> got;
    for (core::Date d : reference_dates(day(c.first), day(c.last)))
      got.push_back(core::format_date(core::to_datetime(d)));
    EXPECT_EQ(got, c.dates);
  }
  // The first date is a valid Saturday, so this shows that the last one is checked too.
  EXPECT_THROW_MSG(reference_dates(day("2024-01-06"), day("2024-01-08")), core::InvalidValueError,
                   "the reference date 2024-01-08 is a Monday; hub weeks end on Saturdays");
  // Both dates are Saturdays, which leaves their order as the only thing to refuse.
  EXPECT_THROW_MSG(reference_dates(day("2024-01-13"), day("2024-01-06")), core::InvalidValueError,
                   "the reference dates end (2024-01-06) before they start (2024-01-13)");
}

TEST(BacktestTruthCut, KeepsOnlyRowsUpToTheLastDateWithEveryColumn) {
  // rows out of order and of several locations, as hub target files are
  const std::string truth =
      "date,location,location_name,value\n"
      "2024-01-06,US,US,100\n"
      "2023-12-30,06,California,7\n"
      "2024-01-13,US,US,999999\n"
      "2023-12-30,US,US,90\n"
      "2024-01-06,06,\"California, state\",8\n";
  // The row of 13 January stands between rows that are kept, so the cut has to test each row and
  // cannot stop at the first later date. Kept rows hold their order, and the quotes around the
  // name with a comma survive.
  EXPECT_EQ(truth_up_to(truth, day("2024-01-06"), "truth.csv"),
            "date,location,location_name,value\n"
            "2024-01-06,US,US,100\n"
            "2023-12-30,06,California,7\n"
            "2023-12-30,US,US,90\n"
            "2024-01-06,06,\"California, state\",8\n");
  EXPECT_EQ(truth_up_to(truth, day("2023-12-30"), "truth.csv"),
            "date,location,location_name,value\n"
            "2023-12-30,06,California,7\n"
            "2023-12-30,US,US,90\n");
  // With no row early enough the header still comes back.
  EXPECT_EQ(truth_up_to(truth, day("2023-12-29"), "truth.csv"), "date,location,location_name,value\n");
}

TEST(BacktestTruthCut, RefusesTruthWithoutReadableDates) {
  EXPECT_THROW_MSG(truth_up_to("day,value\n2024-01-06,1\n", day("2024-01-06"), "t.csv"), core::MissingKeyError,
                   "t.csv: no column 'date'");
  EXPECT_THROW_MSG(truth_up_to("date,value\n2024-01-06,1\nsoon,2\n", day("2024-01-06"), "t.csv"),
                   core::InvalidValueError, "t.csv line 3: date 'soon' cannot be read");
}

}  // namespace
}  // namespace hub
