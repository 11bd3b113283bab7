/*
 * Turns the gap between the latest observations and the simulated counts into multipliers for the
 * projected weeks. log_residual measures one week's gap against the median, and factors carries
 * two such gaps forward; NaN stands for a missing week between them.
 */
#include "assimilation/residual_correction.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/errors.hpp"

namespace assimilation {

void ResidualCorrection::check() const {
  // Negated so that NaN is rejected too.
  if (!(level >= 0.0 && level <= 1.0)) {
    throw core::InvalidValueError(fmt::format("The residual correction's level must lie in [0, 1], got {}", level));
  }
  if (!(trend >= 0.0 && trend < 1.0)) {
    throw core::InvalidValueError(fmt::format("The residual correction's trend must lie in [0, 1), got {}", trend));
  }
}

std::vector<double> ResidualCorrection::factors(double last, double before, long weeks) const {
  // Without the last residual both terms are zero and each factor is exp(0) = 1.
  const double shift = std::isnan(last) ? 0.0 : level * last;
  const double change = std::isnan(last) || std::isnan(before) ? 0.0 : last - before;
  std::vector<double> result;
  double damped = 1.0, carried = 0.0;
  for (long j = 1; j <= weeks; ++j) {
    damped *= trend;
    // A trend of 0.5 gives 0.5, 0.75, 0.875.
    carried += damped;
    result.push_back(std::exp(shift + change * carried));
  }
  return result;
}

double median(std::span<const double> counts) {
  if (counts.empty()) return NAN;
  std::vector<double> sorted(counts.begin(), counts.end());
  const std::size_t half = sorted.size() / 2;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(half), sorted.end());
  const double upper = sorted[half];
  if (sorted.size() % 2 == 1) return upper;
  // nth_element leaves nothing larger before the upper middle, so the maximum there is the lower
  // one.
  const double lower = *std::max_element(sorted.begin(), sorted.begin() + static_cast<long>(half));
  return (lower + upper) / 2.0;
}

double log_residual(std::span<const double> counts, double observed) {
  if (std::isnan(observed) || counts.empty()) return NAN;
  return std::log((observed + 1.0) / (median(counts) + 1.0));
}

}  // namespace assimilation
