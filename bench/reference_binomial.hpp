#pragma once
// The binomial sampler as it was before the tuned acceptance step (plain BTRS with the Stirling
// evaluation at every slow acceptance test), kept for the benchmarks as the reference floor: the
// engine's runs are compared with the cost of their draws under this sampler. Argument checks
// are left out; the benchmarks pass valid arguments only.
#include <array>
#include <cmath>
#include <cstdint>

#include "core/binomial.hpp"
#include "core/random.hpp"

namespace reference_binomial {
namespace detail {

constexpr double kHalfLog2Pi = 0.91893853320467274178;

// tail(k) = log(k!) - [(k + 1/2) log(k + 1) - (k + 1) + log(2 pi) / 2], the remainder of Stirling's
// formula for (k + 1)! / (k + 1). Exact values below 16; above, the series to the z^-9 term keeps
// the error under 1e-14, far below what the acceptance test can resolve.
constexpr int kTailTableSize = 16;

inline std::array<double, kTailTableSize> make_tail_table() {
  std::array<double, kTailTableSize> table{};
  for (int k = 0; k < kTailTableSize; ++k) {
    const double kd = k;
    table[k] = std::lgamma(kd + 1.0) - ((kd + 0.5) * std::log(kd + 1.0) - (kd + 1.0) + kHalfLog2Pi);
  }
  return table;
}

inline const std::array<double, kTailTableSize> kTailTable = make_tail_table();

inline double stirling_tail(double k) {
  if (k < kTailTableSize) return kTailTable[static_cast<int>(k)];
  const double z = k + 1.0;
  const double z2 = 1.0 / (z * z);
  return (1.0 / 12.0 - z2 * (1.0 / 360.0 - z2 * (1.0 / 1260.0 - z2 * (1.0 / 1680.0 - z2 / 1188.0)))) / z;
}

// Sequential search from 0; p <= 1/2 and n p < core::kBinomialInversionLimit, so the search takes
// n p + 1 steps on average and P(0) = (1 - p)^n is far from underflow.
inline std::int64_t binomial_inversion(core::Rng& rng, std::int64_t n, double p) {
  const double q = 1.0 - p;
  const double r = p / q;
  const double g = r * static_cast<double>(n + 1);
  const double p0 = std::exp(static_cast<double>(n) * std::log1p(-p));
  // Beyond this the remaining mass is below 1e-40; reaching it means rounding ate the tail, so
  // the draw restarts rather than return a value from outside the support's probable range.
  const std::int64_t bound = n < 110 ? n : 110;
  for (;;) {
    double u = core::uniform01(rng);
    double f = p0;
    std::int64_t x = 0;
    while (u >= f) {
      if (x >= bound) break;
      u -= f;
      ++x;
      f *= g / static_cast<double>(x) - r;
    }
    if (u < f) return x;
  }
}

// BTRS, for p <= 1/2 and n p >= core::kBinomialInversionLimit.
inline std::int64_t binomial_btrs(core::Rng& rng, std::int64_t n, double p) {
  const double nd = static_cast<double>(n);
  const double q = 1.0 - p;
  const double spq = std::sqrt(nd * p * q);
  const double b = 1.15 + 2.53 * spq;
  const double a = -0.0873 + 0.0248 * b + 0.01 * p;
  const double c = nd * p + 0.5;
  const double v_r = 0.92 - 4.2 / b;
  const double alpha = (2.83 + 5.1 / b) * spq;
  const double m = std::floor((nd + 1.0) * p);
  // Needed only when the squeeze fails, which is rare: worked out on first need.
  double log_r = 0.0, tail_m = 0.0;
  bool slow_ready = false;

  for (;;) {
    const double u = core::uniform01(rng) - 0.5;
    double v = core::uniform01(rng);
    const double us = 0.5 - std::fabs(u);
    const double k = std::floor((2.0 * a / us + b) * u + c);
    if (k < 0.0 || k > nd) continue;
    if (us >= 0.07 && v <= v_r) return static_cast<std::int64_t>(k);
    if (!slow_ready) {
      log_r = std::log(p / q);
      tail_m = stirling_tail(m) + stirling_tail(nd - m);
      slow_ready = true;
    }
    v = std::log(v * alpha / (a / (us * us) + b));
    // log f(k) - log f(m) of the binomial mass, grouped so that the large terms of big n
    // cancel inside log1p instead of between two numbers of order n log n.
    const double log_ratio = (m + 0.5) * std::log((m + 1.0) / (nd - m + 1.0)) +
                             (nd + 1.0) * std::log1p((k - m) / (nd - k + 1.0)) +
                             (k + 0.5) * std::log((nd - k + 1.0) / (k + 1.0)) + (k - m) * log_r + tail_m -
                             stirling_tail(k) - stirling_tail(nd - k);
    if (v <= log_ratio) return static_cast<std::int64_t>(k);
  }
}

}  // namespace detail

inline std::int64_t binomial(core::Rng& rng, std::int64_t n, double p) {
  if (n == 0 || p == 0.0) return 0;
  if (p == 1.0) return n;
  if (p > 0.5) return n - reference_binomial::binomial(rng, n, 1.0 - p);
  if (static_cast<double>(n) * p < core::kBinomialInversionLimit) return detail::binomial_inversion(rng, n, p);
  return detail::binomial_btrs(rng, n, p);
}

}  // namespace reference_binomial
