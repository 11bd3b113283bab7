#pragma once
// Perturbation kernels that move an ABC-SMC particle to a candidate, one parameter at a time,
// and the small sampling utilities of the calibration.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "calibration/prior.hpp"
#include "core/array2d.hpp"
#include "core/ordered_map.hpp"
#include "core/random.hpp"

namespace calibration {

class Perturbation {
 public:
  explicit Perturbation(std::string name) : param_name(std::move(name)) {}
  virtual ~Perturbation() = default;

  std::string param_name;

  // A new value for the parameter given its current value x.
  virtual double propose(double x, core::Rng& rng) = 0;
  // Density (continuous) or probability (discrete) of proposing x from `center`.
  virtual double pdf(double x, double center) const = 0;
  // Adapts the kernel to a finished generation: `particles` has one row per particle and one
  // column per name of `param_names`.
  virtual void update(const core::Array2D& particles, std::span<const double> weights,
                      const std::vector<std::string>& param_names) = 0;

  // Adds log pdf(x, centers[k]) to out[k] for every k. The weight computation of ABC-SMC
  // sums over every previous particle for every accepted candidate; kernels override this
  // with a tight loop. The default calls pdf() per element.
  virtual void add_log_pdf(double x, std::span<const double> centers, std::span<double> out) const;
};

using PerturbationPtr = std::shared_ptr<Perturbation>;
using PerturbationMap = core::OrderedMap<std::string, PerturbationPtr>;

// Normal kernel centred on the current value. `update` sets std to sqrt(2) times the
// population standard deviation of the parameter's column (weights take no part). A spread
// of 0 (all values of the column equal) makes the kernel a point mass: it proposes the
// current value, and its pdf is 1 there and 0 elsewhere.
class DefaultPerturbationContinuous : public Perturbation {
 public:
  explicit DefaultPerturbationContinuous(std::string name) : Perturbation(std::move(name)) {}

  double std = 0.1;

  double propose(double x, core::Rng& rng) override;
  double pdf(double x, double center) const override;
  void update(const core::Array2D& particles, std::span<const double> weights,
              const std::vector<std::string>& param_names) override;
  void add_log_pdf(double x, std::span<const double> centers, std::span<double> out) const override;
};

// Keeps the current value with probability 1 - jump_probability, otherwise jumps uniformly to
// another integer of the prior's support. InvalidValueError for a prior without finite
// bounds, RuntimeError for a support of a single value.
class DefaultPerturbationDiscrete : public Perturbation {
 public:
  DefaultPerturbationDiscrete(std::string param_name, PriorPtr prior, double jump_probability = 0.3);

  PriorPtr prior;
  std::vector<double> support;
  double jump_probability;
  double rest_prob;

  double propose(double x, core::Rng& rng) override;
  double pdf(double x, double center) const override;
  void update(const core::Array2D&, std::span<const double>, const std::vector<std::string>&) override {}
};

// exp(-0.5 (x - mean)^2 / std^2) / sqrt(2 pi std^2).
double fast_normal_pdf(double x, double mean, double std);

// One draw per name, in list order (MissingKeyError for a name without prior).
std::vector<double> sample_prior(const PriorMap& priors, const std::vector<std::string>& param_names, core::Rng& rng);

// 1 / sum(w^2), without normalising.
double compute_effective_sample_size(std::span<const double> weights);

// The first value (sorted ascending) whose normalised cumulative weight reaches `quantile`.
// InvalidValueError "Quantile must be between 0 and 1." for a level outside [0, 1]; IndexError
// for no values. A level that rounding leaves above the last cumulative sum gives the largest value.
double weighted_quantile(std::span<const double> values, std::span<const double> weights, double quantile);

}  // namespace calibration
