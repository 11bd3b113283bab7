#pragma once
// Univariate prior distributions of calibrated parameters. A prior is immutable once built and
// is shared between the sampler, its results and its copies as std::shared_ptr<const Prior>.
//
// Invalid family parameters (a non-positive width, scale or shape, a truncation interval with
// a >= b, NaN) are not rejected: such a prior draws NaN and its density is NaN, so a candidate
// drawn from it never counts as inside the support.
#include <memory>
#include <string>

#include "core/ordered_map.hpp"
#include "core/random.hpp"

namespace calibration {

class Prior {
 public:
  enum class Family { Uniform, TruncatedNormal, Gamma, DiscreteUniform };

  // Uniform on [low, low + width].
  static std::shared_ptr<const Prior> uniform(double low, double width);
  // The normal distribution N(loc, scale^2) restricted to [loc + a*scale, loc + b*scale] and
  // renormalised; a and b are the standardised bounds and may be infinite.
  static std::shared_ptr<const Prior> truncated_normal(double a, double b, double loc, double scale);
  // Gamma with the given shape and scale, shifted by loc: support (loc, +inf).
  static std::shared_ptr<const Prior> gamma(double shape, double scale, double loc = 0.0);
  // Every integer of [low, high] with equal mass (invalid when low > high or the range passes 2^53).
  static std::shared_ptr<const Prior> discrete_uniform(long low, long high);

  Family family() const { return family_; }
  bool is_continuous() const { return family_ != Family::DiscreteUniform; }
  bool is_valid() const { return valid_; }

  // One draw from the process generator or the given one.
  double sample(core::Rng& rng) const;
  // Density of a continuous prior (RuntimeError for a discrete one).
  double density(double x) const;
  // Mass of a discrete prior (RuntimeError for a continuous one).
  double mass(double x) const;
  // Density for a continuous prior, mass for a discrete one.
  double probability(double x) const { return is_continuous() ? continuous_density(x) : discrete_mass(x); }

  // Lowest and highest value of the support (infinite when unbounded).
  double support_low() const { return low_; }
  double support_high() const { return high_; }

  // The family parameters as given to the factory, in the factory's argument order
  // (uniform: low, width; truncated normal: a, b, loc, scale; gamma: shape, scale, loc;
  // discrete uniform: low, high). Lets other layers describe or rebuild a prior.
  const double* params() const { return params_; }
  int num_params() const;
  std::string describe() const;

 private:
  Prior() = default;
  double continuous_density(double x) const;
  double discrete_mass(double x) const;

  Family family_ = Family::Uniform;
  double params_[4] = {0, 0, 0, 0};
  bool valid_ = false;
  double low_ = 0.0;
  double high_ = 0.0;
  // Family constants computed once: the log of the density's normalising factor
  // (truncated normal, gamma) or the constant density/mass (uniform, discrete).
  double norm_ = 0.0;
};

using PriorPtr = std::shared_ptr<const Prior>;
using PriorMap = core::OrderedMap<std::string, PriorPtr>;

}  // namespace calibration
