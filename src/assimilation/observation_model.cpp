#include "assimilation/observation_model.hpp"

#include <fmt/format.h>

#include <boost/random/gamma_distribution.hpp>
#include <boost/random/poisson_distribution.hpp>
#include <cmath>
#include <limits>

#include "core/errors.hpp"

namespace assimilation {

namespace {

// A particle that simulated no admission still explains a small count, at a steep price.
constexpr double kSmallestMean = 0.1;

}  // namespace

NegativeBinomial::NegativeBinomial(double size) : size_(size) {
  if (!(size > 0.0) || !std::isfinite(size)) {
    throw core::InvalidValueError(
        fmt::format("The negative binomial dispersion must be a positive finite number, got {}", size));
  }
}

double NegativeBinomial::log_pmf(double y, double mean) const {
  const double mu = std::max(mean, kSmallestMean);
  const double k = size_;
  return std::lgamma(y + k) - std::lgamma(k) - std::lgamma(y + 1.0) + k * std::log(k / (k + mu)) +
         y * std::log(mu / (k + mu));
}

double NegativeBinomial::sample(core::Rng& rng, double mean) const {
  if (!(mean > 0.0)) return 0.0;
  boost::random::gamma_distribution<double> gamma(size_, mean / size_);
  const double rate = gamma(rng);
  if (!(rate > 0.0)) return 0.0;
  boost::random::poisson_distribution<long long, double> poisson(rate);
  return static_cast<double>(poisson(rng));
}

}  // namespace assimilation
