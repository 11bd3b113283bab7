/*
 * Groups dated rows into calendar periods, reduces each period to one number and fills the periods
 * that had no rows. periods_of works out the row-to-period mapping once, and reduce_rows can then
 * apply it to one strided column after another. Reducing with Last marks an empty period with NaN,
 * the marker that fill_gaps and zero_gaps look for, so they belong after the reduction. The parse
 * functions turn option texts into the values used here and throw on unknown ones.
 */
#include "model/resampling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "core/errors.hpp"

namespace model::resampling {
namespace {

// A NaN run at the start has nothing before it and stays: {NaN, 2, NaN} becomes {NaN, 2, 2}.
void forward_fill(std::vector<double>& v) {
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (std::isnan(v[i])) v[i] = v[i - 1];
  }
}

void backward_fill(std::vector<double>& v) {
  // The body sees i from size - 1 down to 1, and an empty vector fails the test at once, so v[i -
  // 1] stays in range.
  for (std::size_t i = v.size(); i-- > 1;) {
    if (std::isnan(v[i - 1])) v[i - 1] = v[i];
  }
}

// Linear between the known values around each gap, rows counted as equally spaced.
void interpolate_inside(std::vector<double>& v) {
  // Stays empty until the first known value, so leading and trailing gaps are left alone. For {1,
  // NaN, NaN, 4} the span is 3 and the gap becomes 2 and 3.
  std::optional<std::size_t> previous;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (std::isnan(v[i])) continue;
    if (previous && i > *previous + 1) {
      const double a = v[*previous], b = v[i];
      const double span = static_cast<double>(i - *previous);
      for (std::size_t j = *previous + 1; j < i; ++j) v[j] = a + (b - a) * static_cast<double>(j - *previous) / span;
    }
    previous = i;
  }
}

}  // namespace

Reduce parse_reduce(const std::string& method) {
  if (method == "last") return Reduce::Last;
  if (method == "sum") return Reduce::Sum;
  throw core::InvalidValueError("Unsupported aggregation method: '" + method + "', expected 'last' or 'sum'");
}

Fill parse_fill(const std::string& method) {
  if (method == "ffill") return Fill::Forward;
  if (method == "bfill") return Fill::Backward;
  if (method == "interpolate") return Fill::Interpolate;
  throw core::InvalidValueError("fill_method must be one of ['ffill', 'bfill', 'interpolate']");
}

core::Frequency parse_frequency_or_throw(const std::string& freq) {
  std::optional<core::Frequency> frequency = core::parse_frequency(freq);
  if (!frequency) throw core::InvalidValueError("Invalid frequency: " + freq);
  return std::move(*frequency);
}

Periods periods_of(const std::vector<core::DateTime>& dates, const core::Frequency& freq) {
  Periods periods;
  if (!dates.empty()) {
    const auto [first, last] = std::minmax_element(dates.begin(), dates.end());
    periods.labels = freq.labels_between(*first, *last);
  }
  const std::vector<core::Date>& labels = periods.labels;
  periods.of_row.resize(dates.size());
  periods.last.assign(labels.size(), -1);
  // Rows usually come in date order, so the period of the previous row is the first guess.
  std::size_t guess = 0;
  for (std::size_t r = 0; r < dates.size(); ++r) {
    const core::Date label = freq.label_of(dates[r]);
    std::size_t p = guess;
    if (p >= labels.size() || labels[p] != label) {
      if (p + 1 < labels.size() && labels[p + 1] == label) {
        ++p;
      } else {
        // The binary search needs the labels in ascending order and the row's label among them.
        p = static_cast<std::size_t>(std::lower_bound(labels.begin(), labels.end(), label) - labels.begin());
      }
    }
    periods.of_row[r] = p;
    // Later rows overwrite earlier ones, so this is the highest row index, not the latest date.
    periods.last[p] = static_cast<std::ptrdiff_t>(r);
    guess = p;
  }
  if (std::is_sorted(periods.of_row.begin(), periods.of_row.end())) {
    periods.first.assign(labels.size() + 1, dates.size());
    for (std::size_t r = dates.size(); r-- > 0;) periods.first[periods.of_row[r]] = r;
    // An empty period takes the start of the next one, which makes its range empty: of_row {0, 0,
    // 2} with 3 labels gives {0, 3, 2, 3}, then {0, 2, 2, 3}.
    for (std::size_t p = labels.size(); p-- > 0;) periods.first[p] = std::min(periods.first[p], periods.first[p + 1]);
  }
  return periods;
}

void reduce_rows(const double* values, std::size_t stride, const Periods& periods, Reduce how, double* out) {
  const std::size_t n_periods = periods.labels.size();
  if (how == Reduce::Sum) {
    std::fill_n(out, n_periods, 0.0);
    const std::size_t rows = periods.of_row.size();
    for (std::size_t r = 0; r < rows; ++r) out[periods.of_row[r]] += values[r * stride];
    return;
  }
  for (std::size_t p = 0; p < n_periods; ++p) {
    const std::ptrdiff_t r = periods.last[p];
    out[p] = r < 0 ? std::numeric_limits<double>::quiet_NaN() : values[static_cast<std::size_t>(r) * stride];
  }
}

void fill_gaps(std::vector<double>& v, Fill how) {
  switch (how) {
    case Fill::Forward:
      forward_fill(v);
      return;
    case Fill::Backward:
      backward_fill(v);
      return;
    case Fill::Interpolate:
      // Interpolation must come first, or the forward fill would flatten the inner gaps; the two
      // fills then reach only the ends. A series that is all NaN stays so.
      interpolate_inside(v);
      forward_fill(v);
      backward_fill(v);
      return;
  }
}

void zero_gaps(std::vector<double>& values) {
  for (double& v : values) {
    if (std::isnan(v)) v = 0.0;
  }
}

}  // namespace model::resampling
