/*
 * Throws on walk parameters outside their ranges, with the comparisons negated so that NaN fails
 * as well.
 */
#include "assimilation/transmission_walk.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/errors.hpp"

namespace assimilation {

void TransmissionWalk::check() const {
  // Infinity passes the comparison, so finiteness is tested separately.
  if (!(step >= 0.0) || !std::isfinite(step)) {
    throw core::InvalidValueError(
        fmt::format("The transmission random walk's step must be a non-negative number, got {}", step));
  }
  if (!(reversion >= 0.0 && reversion <= 1.0)) {
    throw core::InvalidValueError(
        fmt::format("The transmission random walk's reversion must lie in [0, 1], got {}", reversion));
  }
}

}  // namespace assimilation
