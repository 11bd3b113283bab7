/*
 * Turns yearly periods into a multiplier for one date or a mean over consecutive days. The
 * constructor checks each period's days and factor, so the lookups compare month-and-day numbers
 * without checking again. The year of a date plays no part in the match.
 */
#include "assimilation/transmission_calendar.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "core/errors.hpp"

namespace assimilation {

namespace {

// Month and day as one ordered number, 101 (1 January) to 1231.
unsigned ordinal(DayOfYear d) { return d.month * 100 + d.day; }

bool exists(DayOfYear d) {
  // 2024 is a leap year: every day any year has
  return std::chrono::year_month_day{std::chrono::year{2024}, std::chrono::month{d.month}, std::chrono::day{d.day}}
      .ok();
}

bool holds(const YearlyPeriod& period, unsigned day) {
  const unsigned first = ordinal(period.first), last = ordinal(period.last);
  // A period from 1222 to 101 wraps: 1225 passes the first test and 101 the second, while 615
  // fails both.
  return first <= last ? (first <= day && day <= last) : (day >= first || day <= last);
}

}  // namespace

TransmissionCalendar::TransmissionCalendar(std::vector<YearlyPeriod> periods) : periods_(std::move(periods)) {
  for (const YearlyPeriod& period : periods_) {
    for (const DayOfYear d : {period.first, period.last}) {
      if (!exists(d)) {
        throw core::InvalidValueError(
            fmt::format("The transmission calendar's day {:02}-{:02} is no day of the year", d.month, d.day));
      }
    }
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(period.factor >= 0.0 && period.factor <= 10.0)) {
      throw core::InvalidValueError(
          fmt::format("The transmission calendar's factor must lie in [0, 10], got {}", period.factor));
    }
  }
}

double TransmissionCalendar::factor_on(core::Date day) const {
  const std::chrono::year_month_day date{day};
  // Must use the same encoding as ordinal(), or the comparisons in holds() break.
  const unsigned at = static_cast<unsigned>(date.month()) * 100 + static_cast<unsigned>(date.day());
  double factor = 1.0;
  for (const YearlyPeriod& period : periods_) {
    if (holds(period, at)) factor *= period.factor;
  }
  return factor;
}

double TransmissionCalendar::mean_factor(core::DateTime first, int days) const {
  // Also keeps the division below from a zero day count.
  if (periods_.empty() || days <= 0) return 1.0;
  const core::Date start = core::floor_to_day(first);
  double sum = 0.0;
  // Seven days with two at factor 0.5 sum to 6, giving about 0.857.
  for (int d = 0; d < days; ++d) sum += factor_on(start + std::chrono::days{d});
  return sum / static_cast<double>(days);
}

}  // namespace assimilation
