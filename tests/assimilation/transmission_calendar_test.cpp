/*
 * Checks how yearly periods, each a first day, a last day and a factor, turn into one transmission
 * multiplier for a seven-day week, and which periods are refused. Each case builds its own
 * calendar from a table row, so no state passes between cases. The first test compares the mean
 * factor of a week with a hand-worked value; the second expects construction itself to throw.
 */
#include "assimilation/transmission_calendar.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/errors.hpp"
#include "support/error_expectations.hpp"

namespace assimilation {
namespace {

// The start falls later in the year than the end, so the period runs through New Year: 11 days,
// both ends included.
const YearlyPeriod kWinterBreak{{12, 22}, {1, 1}, 0.8};

TEST(TransmissionCalendar, AWeekTakesTheMeanOfItsDays) {
  const struct {
    const char* name;
    std::vector<YearlyPeriod> periods;
    core::DateTime first;
    // Mean of seven daily factors, a day outside every period counting as 1. From 17 December only
    // the 22nd and 23rd are covered: (5 + 2 * 0.8) / 7 = 1 - 0.2 * 2 / 7, about 0.943.
    double factor;
  } cases[] = {
      {"no period", {}, core::make_datetime(2023, 12, 24), 1.0},
      {"a week wholly inside the break", {kWinterBreak}, core::make_datetime(2023, 12, 24), 0.8},
      {"the break's first two days end the week", {kWinterBreak}, core::make_datetime(2023, 12, 17), 1 - 0.2 * 2 / 7},
      {"the break's last two days open the next year's first week",
       {kWinterBreak},
       core::make_datetime(2023, 12, 31),
       1 - 0.2 * 2 / 7},
      {"a week after the break", {kWinterBreak}, core::make_datetime(2024, 1, 2), 1.0},
      {"the same days a year later", {kWinterBreak}, core::make_datetime(2024, 12, 24), 0.8},
      {"a period within the year, both ends included",
       {{{3, 1}, {3, 3}, 0.5}},
       core::make_datetime(2024, 2, 28),
       1 - 0.5 * 3 / 7},
      {"overlapping periods multiply",
       {kWinterBreak, {{12, 25}, {12, 25}, 0.5}},
       core::make_datetime(2023, 12, 24),
       (6 * 0.8 + 0.4) / 7},
      {"29 February in a leap year", {{{2, 29}, {2, 29}, 0.0}}, core::make_datetime(2024, 2, 26), 6.0 / 7},
      {"no 29 February in other years", {{{2, 29}, {2, 29}, 0.0}}, core::make_datetime(2023, 2, 26), 1.0},
      {"a time of day counts its whole day", {kWinterBreak}, core::make_datetime(2023, 12, 21, 12), 1 - 0.2 * 6 / 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tolerance leaves room only for rounding in the last bits of the mean.
    EXPECT_NEAR(TransmissionCalendar(c.periods).mean_factor(c.first, 7), c.factor, 1e-15);
  }
  // a week that no period touches keeps its multiplier's bits
  EXPECT_EQ(TransmissionCalendar({kWinterBreak}).mean_factor(core::make_datetime(2024, 3, 2), 7), 1.0);
}

TEST(TransmissionCalendar, RefusesImpossibleDaysAndFactors) {
  const struct {
    // One field is bad per row. NaN needs its own row because it compares false with both bounds.
    YearlyPeriod period;
    const char* message;
  } cases[] = {
      {{{2, 30}, {3, 1}, 0.8}, "The transmission calendar's day 02-30 is no day of the year"},
      {{{12, 22}, {13, 1}, 0.8}, "The transmission calendar's day 13-01 is no day of the year"},
      {{{12, 22}, {1, 0}, 0.8}, "The transmission calendar's day 01-00 is no day of the year"},
      {{{12, 22}, {1, 1}, -0.1}, "The transmission calendar's factor must lie in [0, 10], got -0.1"},
      {{{12, 22}, {1, 1}, NAN}, "The transmission calendar's factor must lie in [0, 10], got nan"},
      {{{12, 22}, {1, 1}, 11.0}, "The transmission calendar's factor must lie in [0, 10], got 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_THROW_MSG(TransmissionCalendar({c.period}), core::InvalidValueError, c.message);
  }
}

}  // namespace
}  // namespace assimilation
