/*
 * Proposes new parameter values for ABC-SMC particles and gives the density of such moves for the
 * importance weights. In each kernel propose() and the pdf functions must describe the same
 * distribution, or the weights come out wrong. The continuous kernel reads its std in all of them
 * and update() replaces it, so a generation's candidates must be proposed and weighted before the
 * next update(). The discrete kernel is fixed at construction. The free functions draw from the
 * priors and summarise weighted samples.
 */
#include "calibration/perturbation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

#include "core/errors.hpp"

namespace calibration {
namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// A discrete kernel lists its whole support; beyond this many values the list is a mistake.
constexpr double kMaxDiscreteSupport = 1e7;

}  // namespace

// Adding rather than assigning lets the kernels of several parameters accumulate in one buffer,
// which must be initialised and at least as long as centers. An impossible move adds log 0, which
// is minus infinity, and rules that center out.
void Perturbation::add_log_pdf(double x, std::span<const double> centers, std::span<double> out) const {
  for (std::size_t k = 0; k < centers.size(); ++k) out[k] += std::log(pdf(x, centers[k]));
}

double DefaultPerturbationContinuous::propose(double x, core::Rng& rng) { return x + std * core::standard_normal(rng); }

double DefaultPerturbationContinuous::pdf(double x, double center) const {
  // With a std of 0 the normal formula would divide by zero.
  if (std == 0.0) return x == center ? 1.0 : 0.0;
  return fast_normal_pdf(x, center, std);
}

void DefaultPerturbationContinuous::update(const core::Array2D& particles, std::span<const double> /*weights*/,
                                           const std::vector<std::string>& param_names) {
  const auto it = std::find(param_names.begin(), param_names.end(), param_name);
  if (it == param_names.end()) {
    throw core::InvalidValueError("'" + param_name + "' is not in list");
  }
  const auto column = static_cast<std::size_t>(it - param_names.begin());
  const std::size_t n = particles.rows;
  double mean = 0.0;
  for (std::size_t r = 0; r < n; ++r) mean += particles(r, column);
  // Needs at least one particle; with none, 0 / 0 makes std NaN.
  mean /= static_cast<double>(n);
  double squares = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    const double d = particles(r, column) - mean;
    squares += d * d;
  }
  // For a column holding 1 and 3 the mean is 2 and the population variance 1, so std becomes about
  // 1.414.
  std = std::sqrt(squares / static_cast<double>(n)) * std::numbers::sqrt2;
}

void DefaultPerturbationContinuous::add_log_pdf(double x, std::span<const double> centers,
                                                std::span<double> out) const {
  const std::size_t n = centers.size();
  const double* c = centers.data();
  double* o = out.data();
  if (std == 0.0) {
    // These are the logs of the point mass: log 1 = 0 at the center and log 0 elsewhere.
    for (std::size_t k = 0; k < n; ++k) o[k] += x == c[k] ? 0.0 : kNegInf;
    return;
  }
  // Working in logs keeps distant centers finite: 40 std away the exponent is -800, for which
  // exp() underflows to 0 and its log would be minus infinity.
  const double factor = -0.5 / (std * std);
  const double offset = -std::log(std) - 0.5 * std::log(2.0 * std::numbers::pi);
  for (std::size_t k = 0; k < n; ++k) {
    const double d = x - c[k];
    o[k] += factor * d * d + offset;
  }
}

DefaultPerturbationDiscrete::DefaultPerturbationDiscrete(std::string name, PriorPtr prior_in,
                                                         double jump_probability_in)
    : Perturbation(std::move(name)), prior(std::move(prior_in)), jump_probability(jump_probability_in) {
  // A missing prior yields NaN, so the finiteness test below refuses it along with unbounded
  // priors.
  const double low = prior ? prior->support_low() : std::nan("");
  const double high = prior ? prior->support_high() : std::nan("");
  if (!std::isfinite(low) || !std::isfinite(high)) {
    throw core::InvalidValueError("The prior of " + this->param_name +
                                  " has no finite support bounds, so a discrete kernel cannot list its values");
  }
  // Rounding inwards keeps only integers within the bounds: 0.5 to 3.2 gives 1, 2 and 3.
  const double first = std::ceil(low);
  const double last = std::floor(high);
  // Tested before the loop, so an oversized range is refused before any value is stored.
  if (last - first + 1.0 > kMaxDiscreteSupport) {
    throw core::InvalidValueError("The prior of " + this->param_name +
                                  " has too many support values for a discrete kernel");
  }
  for (double v = first; v <= last; v += 1.0) support.push_back(v);
  if (support.size() < 2) {
    throw core::RuntimeError("The prior of " + this->param_name +
                             " has a single support value, so a discrete kernel has nowhere to jump");
  }
  // With 4 values and a jump probability of 0.3, each other value gets 0.1 and staying keeps 0.7,
  // which sums to 1. It is computed once, so a later change to jump_probability or support does
  // not reach it.
  rest_prob = jump_probability / static_cast<double>(support.size() - 1);
}

double DefaultPerturbationDiscrete::propose(double x, core::Rng& rng) {
  if (core::uniform01(rng) >= jump_probability) return x;
  // Redrawing until the value differs makes the jump uniform over the other values. The
  // constructor's minimum of two support values lets the loop end.
  for (;;) {
    const double v = support[core::uniform_index(rng, support.size())];
    if (v != x) return v;
  }
}

double DefaultPerturbationDiscrete::pdf(double x, double center) const {
  // Must come before the support test, which the center normally passes too and which would give
  // it rest_prob.
  if (x == center) return 1.0 - jump_probability;
  if (x >= support.front() && x <= support.back() && x == std::floor(x)) return rest_prob;
  return 0.0;
}

double fast_normal_pdf(double x, double mean, double std) {
  const double var = std * std;
  const double d = x - mean;
  return std::exp(-0.5 * d * d / var) / std::sqrt(2.0 * std::numbers::pi * var);
}

std::vector<double> sample_prior(const PriorMap& priors, const std::vector<std::string>& param_names, core::Rng& rng) {
  std::vector<double> draws;
  draws.reserve(param_names.size());
  // The order of param_names decides which random numbers each parameter receives, so reordering
  // the names changes the draws for a given seed.
  for (const auto& name : param_names) draws.push_back(priors.at(name)->sample(rng));
  return draws;
}

// Expects weights that sum to 1: four weights of 0.25 give 4, whereas four weights of 1 would give
// 0.25.
double compute_effective_sample_size(std::span<const double> weights) {
  double squares = 0.0;
  for (double w : weights) squares += w * w;
  return 1.0 / squares;
}

double weighted_quantile(std::span<const double> values, std::span<const double> weights, double quantile) {
  // The negated form also refuses NaN, for which both comparisons are false.
  if (!(quantile >= 0.0 && quantile <= 1.0)) throw core::InvalidValueError("Quantile must be between 0 and 1.");
  if (values.empty()) throw core::IndexError("Cannot take a weighted quantile of no values");
  if (weights.size() != values.size()) {
    throw core::InvalidValueError("weighted_quantile needs one weight per value");
  }
  const double total = std::accumulate(weights.begin(), weights.end(), 0.0);
  // Sorting positions instead of values keeps each weight paired with its value and leaves the
  // inputs untouched.
  std::vector<std::size_t> order(values.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) { return values[i] < values[j]; });
  // Values 3, 1, 2 with weights 1, 1, 2 are visited as 1, 2, 3 with cumulative shares 0.25, 0.75
  // and 1, so quantile 0.5 returns 2.
  double cumulative = 0.0;
  for (std::size_t i : order) {
    cumulative += weights[i] / total;
    if (cumulative >= quantile) return values[i];
  }
  return values[order.back()];
}

}  // namespace calibration
