#pragma once
// Pearson's chi-square of binomial draws against the exact binomial mass (boost), for the tests of
// the binomial samplers.
#include <algorithm>
#include <boost/math/distributions/binomial.hpp>
#include <boost/math/distributions/chi_squared.hpp>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

namespace test_support {

// The chance that a correct sampler fails one case. The seed is fixed, so a pass stays a pass;
// the figure says how unlucky a seed would have to be to reject a correct sampler.
constexpr double kFailureProbability = 1e-4;

struct ChiSquare {
  double statistic = 0.0;
  double critical = 0.0;
  int bins = 0;
};

// Bins [lo, hi] of the support, cut so that every bin expects at least `min_expected` draws,
// and Pearson's statistic of the observed counts against the exact binomial masses.
inline ChiSquare chi_square(const std::map<std::int64_t, std::int64_t>& counts, std::int64_t draws, std::int64_t n,
                            double p) {
  boost::math::binomial_distribution<double> dist(static_cast<double>(n), p);
  const double min_expected = 20.0;
  const double total = static_cast<double>(draws);
  // Walk the part of the support that holds the mass, in steps that keep the cells few for huge n;
  // the first bin takes everything below the walk and the last everything above it.
  const double mean = static_cast<double>(n) * p;
  const double sd = std::sqrt(mean * (1 - p));
  const std::int64_t step = std::max<std::int64_t>(1, static_cast<std::int64_t>(sd / 20.0));
  const std::int64_t first = std::max<std::int64_t>(0, static_cast<std::int64_t>(mean - 15 * sd - 20));
  const std::int64_t last = std::min<std::int64_t>(n, static_cast<std::int64_t>(mean + 15 * sd + 20));
  std::vector<std::int64_t> edges;  // upper ends of the bins
  double previous_cdf = 0.0;
  for (std::int64_t hi = first; hi < last; hi += step) {
    const double cdf = boost::math::cdf(dist, static_cast<double>(hi));
    if ((cdf - previous_cdf) * total >= min_expected && (1.0 - cdf) * total >= min_expected) {
      edges.push_back(hi);
      previous_cdf = cdf;
    }
  }
  edges.push_back(n);

  ChiSquare result;
  std::int64_t lo = 0;
  auto it = counts.begin();
  for (std::int64_t hi : edges) {
    const double mass = boost::math::cdf(dist, static_cast<double>(hi)) -
                        (lo == 0 ? 0.0 : boost::math::cdf(dist, static_cast<double>(lo - 1)));
    const double expected = mass * total;
    double observed = 0.0;
    for (; it != counts.end() && it->first <= hi; ++it) observed += static_cast<double>(it->second);
    if (expected > 0.0) result.statistic += (observed - expected) * (observed - expected) / expected;
    ++result.bins;
    lo = hi + 1;
  }
  const int dof = std::max(1, result.bins - 1);
  result.critical = boost::math::quantile(boost::math::complement(boost::math::chi_squared(dof), kFailureProbability));
  return result;
}

}  // namespace test_support
