#pragma once
// Calendar date-times without time zone, at microsecond resolution, and the calendar
// frequency codes ("D", "W", W-<DAY>, "M") with their period labels and date grids.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

using Micros = std::chrono::microseconds;
using DateTime = std::chrono::sys_time<Micros>;
using Date = std::chrono::sys_days;

inline constexpr std::int64_t kMicrosPerDay = 86'400'000'000LL;

DateTime make_datetime(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0);
inline DateTime to_datetime(Date d) { return std::chrono::time_point_cast<Micros>(d); }

// Accepts "YYYY-MM-DD", optionally followed by "T" or " " and "HH:MM[:SS[.ffffff]]".
// Returns nothing for any other text or an impossible calendar date.
std::optional<DateTime> parse_datetime(std::string_view text);
// As parse_datetime, but throws InvalidValueError naming the text.
DateTime parse_datetime_or_throw(std::string_view text);

std::string format_date(DateTime t);      // YYYY-MM-DD
std::string format_datetime(DateTime t);  // YYYY-MM-DD when at midnight, else YYYY-MM-DD HH:MM:SS[.ffffff]

Date floor_to_day(DateTime t);
bool is_midnight(DateTime t);
// t + days (fractional days allowed), rounded to the nearest microsecond.
DateTime add_days(DateTime t, double days);
// (b - a) in days, fractional.
double days_between(DateTime a, DateTime b);
Date last_day_of_month(Date d);

// A parsed frequency code.
struct Frequency {
  enum class Kind { Day, Week, MonthEnd };
  Kind kind = Kind::Day;
  std::chrono::weekday anchor{};  // for Week: the weekday each week ends on
  std::string code;               // the code as written

  // Label (00:00 of a day) of the period that holds t.
  Date label_of(DateTime t) const;
  // Label of the period after the one labelled `label`.
  Date next_label(Date label) const;
  // Labels of every period from the one holding `first` to the one holding `last`.
  std::vector<Date> labels_between(DateTime first, DateTime last) const;
  // Anchor dates inside [start, end], both ends included when they fall on the frequency.
  std::vector<Date> grid(Date start, Date end) const;
};

// "D", "W" (weeks ending Sunday), "W-MON" ... "W-SUN", "M". Nothing for other codes.
std::optional<Frequency> parse_frequency(std::string_view code);

}  // namespace core
