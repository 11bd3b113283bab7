#pragma once
// Exact binomial draws on core::Rng. Small means (n * min(p, 1 - p) < 10) use inversion by
// sequential search from zero; larger means use BTRS, Hoermann's transformed rejection with
// squeeze (1993), whose acceptance test compares the exact probability mass (as a product of
// mass ratios near the mode, through logs and Stirling's formula farther out), so both branches
// draw from the binomial distribution itself and not an approximation of it.
// We do not use std::binomial_distribution: its output differs between standard libraries,
// so a seeded run would not reproduce, and libstdc++'s version is slow and biased.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/random.hpp"

namespace core {

// A draw of Binomial(n, p). Throws InvalidValueError when n < 0 or p is not in [0, 1]
// (NaN included). n = 0, p = 0 and p = 1 return at once without using the generator.
std::int64_t binomial(Rng& rng, std::int64_t n, double p);

// The means at or above which the rejection branch is used instead of inversion.
inline constexpr double kBinomialInversionLimit = 10.0;

// What an inversion draw worked out for its probability, kept by a caller that draws with the same
// probability again and again (a lane of the engine's step loop whose rate does not change):
// log1p(-p) for the p < 1/2 it was worked out for (p = -1: nothing yet). A draw given a memo of
// another p works it out anew and keeps it; a memo never changes a draw.
struct BinomialMemo {
  double p = -1.0;
  double log_q = 0.0;
};

// The parts of binomial() that the lockstep draws of binomial_lanes.hpp share with it.
namespace detail {
// Throws what binomial() throws for arguments outside its domain.
void check_binomial_arguments(std::int64_t n, double p);
// A draw for n > 0 and 0 < p <= 1/2: inversion below kBinomialInversionLimit, BTRS above.
// `memo`, when given, is the caller's memo for this draw's probability.
std::int64_t binomial_lower_half(Rng& rng, std::int64_t n, double p, BinomialMemo* memo = nullptr);
// A lower bound of P(0) = (1 - p)^n as the inversion works it out (exp(n log1p(-p))), for n > 0
// and 0 < p <= 1/2, or NaN for n p (1 + p) > 1 (P(0) below 0.41), where it would rarely decide.
// Most draws of means below 1 are 0, and a uniform below the bound is below P(0) itself: the draw
// is the 0 that the search from P(0) gives, without the log and the exp.
// Why it holds: for z <= 0, e^z >= 1 + z + z^2/2 + ... + z^5/120 (the odd-degree Taylor
// polynomial; the remainder z^6 e^t / 720 is not negative). z = -n p (1 + p) (1 + 1e-14) lies
// below n log1p(-p) as computed: log(1 - p) >= -p (1 + p) for 0 < p <= 1/2 (log(1 - p) + p + p^2
// is 0 at 0 and its slope p (1 - 2p) / (1 - p) is not negative), and the factor covers the
// rounding of both sides. The polynomial's own rounding (below 1e-15 for z >= -1) and that of exp
// are covered by taking 1e-13 off. It needs no division, so the test does not wait for one.
inline double inversion_zero_bound(std::int64_t n, double p) {
  const double z = -static_cast<double>(n) * p * (1.0 + p) * (1.0 + 1e-14);
  if (!(z >= -1.0)) return std::numeric_limits<double>::quiet_NaN();
  return 1.0 + z * (1.0 + z * (1.0 / 2.0 + z * (1.0 / 6.0 + z * (1.0 / 24.0 + z * (1.0 / 120.0))))) - 1e-13;
}
// The set-up of BTRS for (n, p) that its proposals use: spq = sqrt(n p (1 - p)),
// b = 1.15 + 2.53 spq, a = -0.0873 + 0.0248 b + 0.01 p, c = n p + 1/2.
struct BtrsShape {
  double spq, b, a, c;
};
// The set-up for nd = n and p, in the one order of operations that every path computing it keeps
// (the SIMD kernels of binomial_lanes.cpp repeat it operation for operation, so that all give the
// same bits).
inline BtrsShape btrs_shape(double nd, double p) {
  BtrsShape shape{};
  shape.spq = std::sqrt(nd * p * (1.0 - p));
  shape.b = 1.15 + 2.53 * shape.spq;
  shape.a = -0.0873 + 0.0248 * shape.b + 0.01 * p;
  shape.c = nd * p + 0.5;
  return shape;
}
// The quick acceptance of a proposal from its pair (us = 1/2 - |u|, v): us >= 0.07 and
// v <= v_r = 0.92 - 4.2 / b, the second tested as (0.92 - v) b >= 4.2 (b > 0) so that it needs no
// division; every path tests it in this one order of operations (the SIMD kernels repeat it).
inline bool btrs_quick_accept(double us, double v, double b) { return us >= 0.07 && (0.92 - v) * b >= 4.2; }
// floor(x) for x >= 0 (NaN excluded) in a few additions, where std::floor is a longer sequence (a
// processor without a rounding instruction): below 2^52, (x + 2^52) - 2^52 is x rounded to the
// nearest integer, less 1 where that is above x (taken off through a mask, not a branch, which
// would go either way at random); from 2^52 up every double is an integer.
inline double floor_not_negative(double x) {
  constexpr double kTwo52 = 0x1p52;
  if (!(x < kTwo52)) return x;
  const double nearest = (x + kTwo52) - kTwo52;
  const std::uint64_t above = std::uint64_t{0} - static_cast<std::uint64_t>(nearest > x);
  return nearest - std::bit_cast<double>(above & std::bit_cast<std::uint64_t>(1.0));
}
// Where log(x) lies for a positive normal x, from its exponent and the first 4 bits of its
// mantissa and without working it out: low < log(x) < high, each end farther from log(x) than the
// rounding of std::log(x), so that a comparison the bracket decides is the one std::log(x) would
// decide. False (bracket untouched) for zero, subnormals, infinity, NaN and negative x.
struct LogBracket {
  double low = 0.0;
  double high = 0.0;
};
bool log_bracket(double x, LogBracket& bracket);
// The BTRS draw for 0 < p <= 1/2 and n p >= kBinomialInversionLimit whose first proposal is made
// from the pair (u, v) the caller drew (u already less 1/2): the same draw binomial() makes when
// the generator gives it that pair first. `shape`, when given, is the set-up for (n, p) worked out
// with the same arithmetic, so that it need not be worked out again; so is `proposal`, when given
// (not NaN): the pair's proposal where it lies in [0, n], -1 where it does not.
std::int64_t binomial_rejection_from(Rng& rng, std::int64_t n, double p, double u, double v,
                                     const BtrsShape* shape = nullptr,
                                     double proposal = std::numeric_limits<double>::quiet_NaN());
}  // namespace detail

}  // namespace core
