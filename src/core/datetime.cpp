/*
 * Converts between text and microsecond time points, shifts times by fractional days, and walks
 * calendar periods. Parsing checks the fixed character positions first and the calendar and clock
 * ranges after that. Period work rests on two steps: label_of maps a time to the last day of its
 * period, and next_label moves from one such day to the next. Both list builders start with the
 * first and repeat the second, differing in where they stop.
 */
#include "core/datetime.hpp"
#include "core/quoted_list.hpp"

#include <cmath>
#include <cstdio>

#include "core/errors.hpp"

namespace core {

using namespace std::chrono;

DateTime make_datetime(int year, unsigned month, unsigned day, int hour, int minute, int second) {
  // Month must be 1 to 12, as the conversion is unspecified otherwise; a day past the month's end
  // runs on into the next month.
  Date d = sys_days(std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day});
  return to_datetime(d) + hours{hour} + minutes{minute} + seconds{second};
}

namespace {

// Reads exactly count digits and leaves out untouched on failure. The length check comes first, so
// callers may pass a position beyond the end of the text.
bool read_digits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<DateTime> parse_datetime(std::string_view s) {
  int y = 0, mo = 0, d = 0;
  if (s.size() < 10 || !read_digits(s, 0, 4, y) || s[4] != '-' || !read_digits(s, 5, 2, mo) || s[7] != '-' ||
      !read_digits(s, 8, 2, d)) {
    return std::nullopt;
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  DateTime t = to_datetime(sys_days(ymd));
  if (s.size() == 10) return t;
  if (s[10] != 'T' && s[10] != ' ') return std::nullopt;
  int hh = 0, mm = 0, ss = 0;
  // The order matters: the size test must pass before s[13] is read.
  if (!read_digits(s, 11, 2, hh) || s.size() < 16 || s[13] != ':' || !read_digits(s, 14, 2, mm)) return std::nullopt;
  std::size_t pos = 16;
  std::int64_t micros = 0;
  if (pos < s.size()) {
    if (s[pos] != ':' || !read_digits(s, pos + 1, 2, ss)) return std::nullopt;
    pos += 3;
    if (pos < s.size()) {
      if (s[pos] != '.') return std::nullopt;
      ++pos;
      std::size_t digits = 0;
      // The first fraction digit is worth 100000 microseconds and each later one a tenth of that,
      // so ".25" gives 200000 + 50000. Digits after the sixth are accepted but dropped, not
      // rounded.
      std::int64_t scale = 100000;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        if (digits < 6) micros += (s[pos] - '0') * scale;
        scale /= 10;
        ++digits;
        ++pos;
      }
      if (digits == 0 || pos != s.size()) return std::nullopt;
    }
  }
  // A leap second written as :60 is refused, and so is hour 24.
  if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  return t + hours{hh} + minutes{mm} + seconds{ss} + Micros{micros};
}

DateTime parse_datetime_or_throw(std::string_view text) {
  auto t = parse_datetime(text);
  if (!t) throw InvalidValueError("Unable to parse date: " + quoted_value(text));
  return *t;
}

// floor rounds towards the past, also before 1970, where a truncating cast would give the
// following day: 1969-12-31 18:00 stays on 1969-12-31.
Date floor_to_day(DateTime t) { return floor<days>(t); }

bool is_midnight(DateTime t) { return to_datetime(floor_to_day(t)) == t; }

std::string format_date(DateTime t) {
  year_month_day ymd{floor_to_day(t)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

std::string format_datetime(DateTime t) {
  if (is_midnight(t)) return format_date(t);
  // Never negative, because the day was floored; the divisions below rely on that. For
  // 3,661,000,000 microseconds they give 01:01:01.
  auto since_midnight = t - to_datetime(floor_to_day(t));
  auto us = since_midnight.count();
  long hh = static_cast<long>(us / 3'600'000'000LL);
  long mm = static_cast<long>(us / 60'000'000LL % 60);
  long ss = static_cast<long>(us / 1'000'000LL % 60);
  long frac = static_cast<long>(us % 1'000'000LL);
  char buf[48];
  if (frac == 0) {
    std::snprintf(buf, sizeof buf, " %02ld:%02ld:%02ld", hh, mm, ss);
  } else {
    std::snprintf(buf, sizeof buf, " %02ld:%02ld:%02ld.%06ld", hh, mm, ss, frac);
  }
  return format_date(t) + buf;
}

DateTime add_days(DateTime t, double d) {
  // Dates stay within the years 1 to 9999: beyond them the microsecond count could overflow.
  static const DateTime earliest = make_datetime(1, 1, 1);
  static const DateTime latest = make_datetime(9999, 12, 31, 23, 59, 59);
  const double shifted = static_cast<double>(t.time_since_epoch().count()) + d * static_cast<double>(kMicrosPerDay);
  // Written as a negated range test so that a NaN shift fails it too. It runs before llround,
  // whose result is unspecified for values that do not fit.
  if (!(shifted >= static_cast<double>(earliest.time_since_epoch().count()) &&
        shifted <= static_cast<double>(latest.time_since_epoch().count()))) {
    throw InvalidValueError("Date out of range: " + format_datetime(t) + " moved by " + std::to_string(d) +
                            " days leaves the years 1 to 9999");
  }
  // Only the offset goes through floating point. A double holds whole microsecond counts exactly
  // only up to 2^53, about 285 years from 1970, so rounding the sum could alter t's own digits.
  return t + Micros{static_cast<std::int64_t>(std::llround(d * static_cast<double>(kMicrosPerDay)))};
}

double days_between(DateTime a, DateTime b) {
  return static_cast<double>((b - a).count()) / static_cast<double>(kMicrosPerDay);
}

Date last_day_of_month(Date d) {
  year_month_day ymd{d};
  return sys_days(ymd.year() / ymd.month() / std::chrono::last);
}

Date Frequency::label_of(DateTime t) const {
  Date day_of = floor_to_day(t);
  switch (kind) {
    case Kind::Day:
      return day_of;
    // Weekday subtraction wraps to 0 to 6 days: with a Sunday anchor, a Wednesday moves 4 days on
    // and a Sunday stays.
    case Kind::Week:
      // the first anchor weekday on or after the day
      return day_of + (anchor - weekday{day_of});
    case Kind::MonthEnd:
      return last_day_of_month(day_of);
  }
  return day_of;
}

Date Frequency::next_label(Date label) const {
  switch (kind) {
    case Kind::Day:
      return label + days{1};
    case Kind::Week:
      return label + days{7};
    case Kind::MonthEnd:
      // From a month end, one day on is the first of the next month, whatever its length: January
      // 31 goes to February 1, then to February 28 or 29.
      return last_day_of_month(label + days{1});
  }
  return label + days{1};
}

std::vector<Date> Frequency::labels_between(DateTime first, DateTime last) const {
  std::vector<Date> out;
  if (last < first) return out;
  // The end is the label of last, not last itself, so the final label may lie after last.
  Date end = label_of(last);
  for (Date l = label_of(first); l <= end; l = next_label(l)) out.push_back(l);
  return out;
}

std::vector<Date> Frequency::grid(Date start, Date end) const {
  std::vector<Date> out;
  // The first label is never before start, and the loop compares labels with end itself, so a
  // period still open at end is left out. A start after end gives an empty list.
  for (Date l = label_of(to_datetime(start)); l <= end; l = next_label(l)) out.push_back(l);
  return out;
}

std::optional<Frequency> parse_frequency(std::string_view code) {
  Frequency f;
  f.code = std::string(code);
  if (code == "D") {
    f.kind = Frequency::Kind::Day;
    return f;
  }
  if (code == "M") {
    f.kind = Frequency::Kind::MonthEnd;
    return f;
  }
  if (code == "W") {
    f.kind = Frequency::Kind::Week;
    f.anchor = Sunday;
    return f;
  }
  // The order matches the weekday numbering of std::chrono, where 0 is Sunday, so the index builds
  // the anchor directly.
  static constexpr std::string_view names[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
  if (code.size() == 5 && code.substr(0, 2) == "W-") {
    for (unsigned i = 0; i < 7; ++i) {
      if (code.substr(2) == names[i]) {
        f.kind = Frequency::Kind::Week;
        f.anchor = weekday{i};
        return f;
      }
    }
  }
  return std::nullopt;
}

}  // namespace core
