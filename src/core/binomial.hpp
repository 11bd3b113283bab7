#pragma once
// Exact binomial draws on core::Rng. Small means (n * min(p, 1 - p) < 10) use inversion by
// sequential search from zero; larger means use BTRS, Hoermann's transformed rejection with
// squeeze (1993), whose acceptance test compares the exact probability mass (as a product of
// mass ratios near the mode, through logs and Stirling's formula farther out), so both branches
// draw from the binomial distribution itself and not an approximation of it.
// We do not use std::binomial_distribution: its output differs between standard libraries,
// so a seeded run would not reproduce, and libstdc++'s version is slow and biased.
#include <cstdint>

#include "core/random.hpp"

namespace core {

// A draw of Binomial(n, p). Throws InvalidValueError when n < 0 or p is not in [0, 1]
// (NaN included). n = 0, p = 0 and p = 1 return at once without using the generator.
std::int64_t binomial(Rng& rng, std::int64_t n, double p);

// The means at or above which the rejection branch is used instead of inversion.
inline constexpr double kBinomialInversionLimit = 10.0;

}  // namespace core
