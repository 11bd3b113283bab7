#pragma once
// The observation model of the filter: a weekly count y observed around the simulated count mu
// with negative binomial noise of size k (mean mu, variance mu + mu^2 / k). A large k approaches
// Poisson noise; a small k lets the data stray far from the model.
#include "core/random.hpp"

namespace assimilation {

class NegativeBinomial {
 public:
  // InvalidValueError when `size` is not a positive finite number.
  explicit NegativeBinomial(double size);

  double size() const { return size_; }

  // log P(y | mean): y a non-negative count, mean >= 0. A mean of 0 gives 0 for y = 0 and -inf
  // otherwise; the mean is floored at a tenth of a case so that a particle that simulated no
  // admission is unlikely, not impossible, when one is observed.
  double log_pmf(double y, double mean) const;

  // One draw around `mean`, as a gamma-Poisson mixture.
  double sample(core::Rng& rng, double mean) const;

 private:
  double size_;
};

}  // namespace assimilation
