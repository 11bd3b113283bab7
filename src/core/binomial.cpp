#include "core/binomial.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "core/errors.hpp"

namespace core {
namespace {

constexpr double kHalfLog2Pi = 0.91893853320467274178;

// tail(k) = log(k!) - [(k + 1/2) log(k + 1) - (k + 1) + log(2 pi) / 2], the remainder of Stirling's
// formula for (k + 1)! / (k + 1). Exact values below 16; above, the series to the z^-9 term keeps
// the error under 1e-14, far below what the acceptance test can resolve.
constexpr int kTailTableSize = 16;

std::array<double, kTailTableSize> make_tail_table() {
  std::array<double, kTailTableSize> table{};
  for (int k = 0; k < kTailTableSize; ++k) {
    const double kd = k;
    table[k] = std::lgamma(kd + 1.0) - ((kd + 0.5) * std::log(kd + 1.0) - (kd + 1.0) + kHalfLog2Pi);
  }
  return table;
}

const std::array<double, kTailTableSize> kTailTable = make_tail_table();

double stirling_tail(double k) {
  if (k < kTailTableSize) return kTailTable[static_cast<int>(k)];
  const double z = k + 1.0;
  const double z2 = 1.0 / (z * z);
  return (1.0 / 12.0 - z2 * (1.0 / 360.0 - z2 * (1.0 / 1260.0 - z2 * (1.0 / 1680.0 - z2 / 1188.0)))) / z;
}

// 1 / x for the steps x of the search: a product where a division would stand on every step.
constexpr int kInversionSteps = 110;

std::array<double, kInversionSteps + 1> make_reciprocal_table() {
  std::array<double, kInversionSteps + 1> table{};
  for (int x = 1; x <= kInversionSteps; ++x) table[x] = 1.0 / x;
  return table;
}

const std::array<double, kInversionSteps + 1> kReciprocals = make_reciprocal_table();

// Sequential search from 0; p <= 1/2 and n p < kBinomialInversionLimit, so the search takes
// n p + 1 steps on average and P(0) = (1 - p)^n is far from underflow. A draw of 0 is told first
// from a lower bound of P(0) where that mostly decides (detail::inversion_zero_bound).
std::int64_t binomial_inversion(Rng& rng, std::int64_t n, double p, BinomialMemo* memo) {
  const double zero_below = detail::inversion_zero_bound(n, p);
  const bool bounded = !std::isnan(zero_below);
  double u = 0.0;
  if (bounded) {
    u = uniform01(rng);
    if (u < zero_below) return 0;
  }
  double log_q = 0.0;
  if (memo == nullptr) {
    log_q = std::log1p(-p);
  } else {
    if (memo->p != p) *memo = BinomialMemo{p, std::log1p(-p)};
    log_q = memo->log_q;
  }
  const double p0 = std::exp(static_cast<double>(n) * log_q);
  const double q = 1.0 - p;
  const double r = p / q;
  const double g = r * static_cast<double>(n + 1);
  if (!bounded) u = uniform01(rng);
  // Beyond this the remaining mass is below 1e-40; reaching it means rounding ate the tail, so
  // the draw restarts rather than return a value from outside the support's probable range.
  const std::int64_t bound = n < kInversionSteps ? n : kInversionSteps;
  for (;;) {
    double f = p0;
    std::int64_t x = 0;
    while (u >= f) {
      if (x >= bound) break;
      u -= f;
      ++x;
      f *= g * kReciprocals[static_cast<std::size_t>(x)] - r;
    }
    if (u < f) return x;
    u = uniform01(rng);
  }
}

// f(k) / f(m) of the binomial mass for |k - m| <= kNearMode, as the quotient num / den of two
// products (no division, no log): f(i) / f(i - 1) = (n - i + 1) p / (i q).
constexpr double kNearMode = 15.0;

void near_mode_ratio(double nd, double p, double q, double m, double k, double& num, double& den) {
  num = 1.0;
  den = 1.0;
  if (k > m) {
    for (double i = m + 1.0; i <= k; i += 1.0) {
      num *= (nd - i + 1.0) * p;
      den *= i * q;
    }
  } else {
    for (double i = k + 1.0; i <= m; i += 1.0) {
      num *= i * q;
      den *= (nd - i + 1.0) * p;
    }
  }
}

// Bounds of log f(k) - log f(m) far from the mode, from log x <= x - 1 and log x >= 1 - 1/x
// applied to each factor f(i) / f(i - 1) = (n - i + 1) p / (i q) between m and k; with
// e = (n + 1) p - m in [0, 1), the factors' logs add up to at least -d (d + 1 - 2 e) / (2 (n - k + 1) p)
// and at most -d (d + 1 - 2 e) / (2 k q) for k = m + d above the mode, and to at least
// -(d (d - 1) / 2 + d e) / ((k + 1) q) and at most -(d (d - 1) / 2 + d e) / ((n - k) p) for
// k = m - d below it. e is known up to `e_error` (rounding of (n + 1) p), so each bound takes the
// end of [e - e_error, e + e_error] that loosens it, and both are loosened by a relative 1e-12 for
// their own rounding: what lies between them goes to the exact test.
struct FarBounds {
  double lower = 0.0;
  double upper = 0.0;
};

FarBounds far_bounds(double nd, double p, double q, double m, double k, double e_low, double e_high) {
  constexpr double kLoosen = 1e-12;
  FarBounds bounds;
  if (k > m) {
    const double d = k - m;
    bounds.lower = -d * (d + 1.0 - 2.0 * e_low) / (2.0 * (nd - k + 1.0) * p);
    bounds.upper = -d * (d + 1.0 - 2.0 * e_high) / (2.0 * k * q);
  } else {
    const double d = m - k;
    bounds.lower = -(d * (d - 1.0) * 0.5 + d * e_high) / ((k + 1.0) * q);
    bounds.upper = -(d * (d - 1.0) * 0.5 + d * e_low) / ((nd - k) * p);
  }
  bounds.lower *= 1.0 + kLoosen;
  bounds.upper *= 1.0 - kLoosen;
  return bounds;
}

constexpr int kLogBracketBits = 4;

std::array<double, (1 << kLogBracketBits) + 1> make_log_fraction_table() {
  std::array<double, (1 << kLogBracketBits) + 1> table{};
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = std::log1p(static_cast<double>(i) / (1 << kLogBracketBits));
  return table;
}

const std::array<double, (1 << kLogBracketBits) + 1> kLogFractions = make_log_fraction_table();

}  // namespace

namespace detail {

// x = 2^e (1 + f) with i/16 <= f < (i + 1)/16: e ln 2 + log1p(i/16) <= log x < e ln 2 + log1p((i + 1)/16).
// The ends are widened by 1e-11, more than their own rounding and that of std::log anywhere in the
// normal range (|log x| < 745, where an ulp is below 1.2e-13).
bool log_bracket(double x, LogBracket& bracket) {
  constexpr double kLn2 = 0.6931471805599453;
  constexpr double kWiden = 1e-11;
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const auto biased = static_cast<int>(bits >> 52);
  if (biased == 0 || biased >= 0x7ff) return false;  // zero, subnormal, infinity, NaN, or negative
  const double e = static_cast<double>(biased - 1023) * kLn2;
  const auto i = static_cast<std::size_t>((bits >> (52 - kLogBracketBits)) & ((1u << kLogBracketBits) - 1));
  bracket.low = e + kLogFractions[i] - kWiden;
  bracket.high = e + kLogFractions[i + 1] + kWiden;
  return true;
}

}  // namespace detail

namespace {

// BTRS, for p <= 1/2 and n p >= kBinomialInversionLimit. A proposal k with its uniforms (u, v) is
// accepted when v <= f(k) / f(m) * (a / us^2 + b) / alpha; the quick-accept region (us >= 0.07,
// v <= v_r = 0.92 - 4.2 / b) lies inside that for every k. Outside it the test is made exactly: near the mode as
// products, f(k) / f(m) = num / den, multiplied out so that nothing is divided
// (v alpha us^2 den <= num (a + b us^2)); farther out first against the bounds of far_bounds, and
// only between them with logs and Stirling's formula.
// `first`, when given, is the first proposal's pair (u - 1/2, v), already drawn by the caller,
// and the proposal it gives (first[2], as binomial_rejection_from takes it; NaN if not given).
// `shape`, when given, is the set-up for (n, p) the caller worked out with the same arithmetic.
std::int64_t binomial_btrs(Rng& rng, std::int64_t n, double p, const double* first = nullptr,
                           const detail::BtrsShape* shape = nullptr) {
  const double nd = static_cast<double>(n);
  const double q = 1.0 - p;
  detail::BtrsShape own{};
  if (shape == nullptr) {
    own = detail::btrs_shape(nd, p);
    shape = &own;
  }
  const double spq = shape->spq;
  const double b = shape->b;
  const double a = shape->a;
  const double c = shape->c;
  const double alpha = (2.83 + 5.1 / b) * spq;
  const double m = detail::floor_not_negative((nd + 1.0) * p);
  // Needed only for a proposal far from the mode that the quick test leaves (the bounds), and
  // for one that falls between the bounds (the logs): each worked out on first need.
  double log_r = 0.0, log_m = 0.0, e_low = 0.0, e_high = 1.0;
  bool far_ready = false, logs_ready = false;

  for (;;) {
    double u = 0.0, v = 0.0, given = std::numeric_limits<double>::quiet_NaN();
    if (first != nullptr) {
      u = first[0];
      v = first[1];
      given = first[2];
      first = nullptr;
    } else {
      u = uniform01(rng) - 0.5;
      v = uniform01(rng);
    }
    const double us = 0.5 - std::fabs(u);
    double k = given;
    if (std::isnan(given)) {
      // floor(x) < 0 exactly when x < 0
      const double x = (2.0 * a / us + b) * u + c;
      k = x < 0.0 ? -1.0 : detail::floor_not_negative(x);
    }
    if (k < 0.0 || k > nd) continue;
    if (detail::btrs_quick_accept(us, v, b)) return static_cast<std::int64_t>(k);
    const double us2 = us * us;
    if (std::fabs(k - m) <= kNearMode) {
      double num = 0.0, den = 0.0;
      near_mode_ratio(nd, p, q, m, k, num, den);
      if (v * alpha * us2 * den <= num * (a + b * us2)) return static_cast<std::int64_t>(k);
      continue;
    }
    if (!far_ready) {
      const double mean_plus_p = (nd + 1.0) * p;
      const double e = mean_plus_p - m;
      const double e_error = 4.0 * std::numeric_limits<double>::epsilon() * mean_plus_p;
      e_low = std::max(0.0, e - e_error);
      e_high = std::min(1.0, e + e_error);
      far_ready = true;
    }
    const double ratio_v = v * alpha / (a / us2 + b);
    const FarBounds bounds = far_bounds(nd, p, q, m, k, e_low, e_high);
    // most proposals here are decided by where the log lies, without working it out
    detail::LogBracket bracket;
    if (detail::log_bracket(ratio_v, bracket)) {
      if (bracket.high <= bounds.lower) return static_cast<std::int64_t>(k);
      if (bracket.low > bounds.upper) continue;
    }
    const double log_v = std::log(ratio_v);
    if (log_v <= bounds.lower) return static_cast<std::int64_t>(k);
    if (log_v > bounds.upper) continue;
    if (!logs_ready) {
      log_r = std::log(p / q);
      log_m = (m + 0.5) * std::log((m + 1.0) / (nd - m + 1.0)) + stirling_tail(m) + stirling_tail(nd - m);
      logs_ready = true;
    }
    // log f(k) - log f(m) of the binomial mass, grouped so that the large terms of big n
    // cancel inside log1p instead of between two numbers of order n log n.
    const double log_ratio = log_m + (nd + 1.0) * std::log1p((k - m) / (nd - k + 1.0)) +
                             (k + 0.5) * std::log((nd - k + 1.0) / (k + 1.0)) + (k - m) * log_r - stirling_tail(k) -
                             stirling_tail(nd - k);
    if (log_v <= log_ratio) return static_cast<std::int64_t>(k);
  }
}

}  // namespace

namespace detail {

void check_binomial_arguments(std::int64_t n, double p) {
  if (n < 0) throw InvalidValueError(fmt::format("Binomial trials must be non-negative, got {}", n));
  if (!(p >= 0.0 && p <= 1.0))
    throw InvalidValueError(fmt::format("Binomial probability must be in [0, 1], got {}", p));
}

std::int64_t binomial_lower_half(Rng& rng, std::int64_t n, double p, BinomialMemo* memo) {
  if (static_cast<double>(n) * p < kBinomialInversionLimit) return binomial_inversion(rng, n, p, memo);
  return binomial_btrs(rng, n, p);
}

std::int64_t binomial_rejection_from(Rng& rng, std::int64_t n, double p, double u, double v, const BtrsShape* shape,
                                     double proposal) {
  const double first[3] = {u, v, proposal};
  return binomial_btrs(rng, n, p, first, shape);
}

}  // namespace detail

std::int64_t binomial(Rng& rng, std::int64_t n, double p) {
  detail::check_binomial_arguments(n, p);
  if (n == 0 || p == 0.0) return 0;
  if (p == 1.0) return n;
  if (p > 0.5) return n - detail::binomial_lower_half(rng, n, 1.0 - p);
  return detail::binomial_lower_half(rng, n, p);
}

}  // namespace core
