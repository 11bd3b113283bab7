#pragma once
// Days of the year on which transmission is known to change, every year, by a set factor: a
// school winter break, when children's contacts fall, is the case it was made for. The factor
// multiplies the transmission multiplier of the filter's weeks and of the projected weeks, so
// the filter's random walk is left to learn only what the calendar does not explain, and a
// projection that crosses a break turns with it.
//
// The weekly runs take one multiplier per week, so a week's factor is the mean of its days'
// factors: 1 on a day outside every period, a period's factor on a day inside it, the product
// where periods overlap.
#include <vector>

#include "core/datetime.hpp"

namespace assimilation {

struct DayOfYear {
  unsigned month = 1;
  unsigned day = 1;  // 29 February exists in leap years only
};

struct YearlyPeriod {
  DayOfYear first;  // both days included; a `last` earlier in the year than `first` runs over the
  DayOfYear last;   // year's end (22 December to 1 January)
  double factor = 1.0;
};

class TransmissionCalendar {
 public:
  TransmissionCalendar() = default;
  // InvalidValueError for a day no year has, or a factor outside [0, 10].
  explicit TransmissionCalendar(std::vector<YearlyPeriod> periods);

  bool empty() const { return periods_.empty(); }
  double factor_on(core::Date day) const;
  // The mean factor of the `days` days from the day of `first` on.
  double mean_factor(core::DateTime first, int days) const;

 private:
  std::vector<YearlyPeriod> periods_;
};

}  // namespace assimilation
