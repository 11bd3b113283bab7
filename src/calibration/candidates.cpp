/*
 * Evaluates candidates of a generation one index at a time, each from its own random stream, so
 * its draws do not depend on which worker runs it or in what order. start() must come first: it
 * loads the plan and prepares kernels, columns and running weight sums that every evaluation then
 * reads. A plan without particles means drawing from the priors. An evaluation also writes to a
 * shared scratch buffer, so one evaluator handles one candidate at a time. Failures travel back as
 * results instead of exceptions.
 */
#include "calibration/candidates.hpp"

#include <algorithm>
#include <cmath>

#include "calibration/strategy_options.hpp"
#include "core/errors.hpp"

namespace calibration {

CandidateEvaluator::CandidateEvaluator(const ABCSampler& sampler, std::uint64_t seed, const std::string& strategy,
                                       const Options& options)
    : sampler_(sampler), seed_(seed) {
  // Other strategies get no kernels, so their plans must come without previous particles; start()
  // would find no kernel for the first parameter name.
  if (strategy == "smc") perturbations_ = smc_perturbations(read_smc_options(options), sampler_);
  for (const auto& name : sampler_.param_names) priors_.push_back(sampler_.priors.at(name).get());
}

void CandidateEvaluator::start(GenerationPlan plan) {
  plan_ = std::move(plan);
  const std::size_t m = plan_.particles.rows;
  // Cleared before the early return, so a plan without particles leaves nothing behind from the
  // one before.
  kernels_.clear();
  columns_.clear();
  if (m == 0) return;
  const auto& names = sampler_.param_names;
  if (plan_.weights.size() != m || plan_.particles.cols != names.size()) {
    throw core::InvalidValueError("A generation needs previous particles with one weight each");
  }
  // Every evaluator fits its own kernels to the plan's particles, before any candidate is proposed
  // from them.
  for (auto& [name, kernel] : perturbations_) kernel->update(plan_.particles, plan_.weights, names);
  for (const auto& name : names) kernels_.push_back(perturbations_.at(name).get());
  columns_.assign(names.size(), std::vector<double>(m));
  for (std::size_t k = 0; k < m; ++k) {
    for (std::size_t i = 0; i < names.size(); ++i) columns_[i][k] = plan_.particles(k, i);
  }
  cumulative_.resize(m);
  log_weights_.resize(m);
  log_kernel_.resize(m);
  total_ = 0.0;
  for (std::size_t k = 0; k < m; ++k) {
    total_ += plan_.weights[k];
    cumulative_[k] = total_;
    log_weights_[k] = std::log(plan_.weights[k]);
  }
  if (!(total_ > 0.0) || !std::isfinite(total_)) {
    throw core::InvalidValueError("The previous generation's weights must have a positive, finite sum");
  }
}

// The exception is stored under its index, so whoever collects the results can raise it at the
// candidate's place in the order rather than when it happened.
CandidateResult CandidateEvaluator::evaluate(std::int64_t index) {
  try {
    return evaluate_unguarded(index);
  } catch (...) {
    CandidateResult failed;
    failed.index = index;
    failed.error = std::current_exception();
    return failed;
  }
}

// The arithmetic of the serial ABC-SMC generation (ancestor by weight, kernel proposal, prior
// support, importance weight in the log domain), on the candidate's own stream.
CandidateResult CandidateEvaluator::evaluate_unguarded(std::int64_t index) {
  CandidateResult r;
  r.index = index;
  // Seed, generation and index together select the stream, so evaluating a candidate again repeats
  // its draws, and the simulation goes on drawing from the same stream.
  core::Rng gen = core::stream(seed_, core::StreamPurpose::candidate, static_cast<std::uint64_t>(plan_.generation),
                               static_cast<std::uint64_t>(index));
  const std::size_t num_params = sampler_.param_names.size();
  const std::size_t m = plan_.particles.rows;
  std::vector<double> theta;
  double log_numerator = 0.0;
  if (m == 0) {
    theta = sample_prior(sampler_.priors, sampler_.param_names, gen);
  } else {
    // Weights 1 and 3 give running sums 1 and 4; a uniform draw of 0.5 becomes u = 2 and selects
    // index 1.
    const double u = core::uniform01(gen) * total_;
    auto j =
        static_cast<std::size_t>(std::upper_bound(cumulative_.begin(), cumulative_.end(), u) - cumulative_.begin());
    while (j >= m || plan_.weights[j] <= 0.0) --j;  // only on rounding at the very top
    theta.resize(num_params);
    for (std::size_t i = 0; i < num_params; ++i) theta[i] = kernels_[i]->propose(plan_.particles(j, i), gen);
    for (std::size_t i = 0; i < num_params; ++i) {
      const double p = priors_[i]->probability(theta[i]);
      if (!(p > 0.0)) return r;  // outside the priors' support: no simulation
      log_numerator += std::log(p);
    }
  }
  SimulationOutput output = sampler_.simulation_function(sampler_._build_parameters(theta), gen);
  r.simulated = true;
  r.distance = sampler_.distance_function(sampler_.observed_data, output);
  // At a tolerance of 0.5, a distance of exactly 0.5 fails `below` and passes `at_most`. NaN fails
  // both, but `every` accepts it.
  switch (plan_.rule) {
    case AcceptRule::below:
      r.accepted = r.distance < plan_.epsilon;
      break;
    case AcceptRule::at_most:
      r.accepted = r.distance <= plan_.epsilon;
      break;
    case AcceptRule::every:
      r.accepted = true;
      break;
  }
  // A rejected candidate goes back without its parameters and output, which keeps the results of a
  // batch small.
  if (!r.accepted) return r;
  if (m > 0) {
    std::copy(log_weights_.begin(), log_weights_.end(), log_kernel_.begin());
    for (std::size_t i = 0; i < num_params; ++i) kernels_[i]->add_log_pdf(theta[i], columns_[i], log_kernel_);
    double top = -std::numeric_limits<double>::infinity();
    for (double v : log_kernel_) top = v > top ? v : top;
    double sum = 0.0;
    for (double v : log_kernel_) sum += std::exp(v - top);
    // Left unnormalised, since the scale depends on all accepted candidates of the generation and
    // this one sees only itself.
    r.log_weight = log_numerator - (top + std::log(sum));
  }
  r.theta = std::move(theta);
  r.output = std::move(output);
  return r;
}

// The result may be shorter than count, because the batch ends with the first failure. A count of
// 0 or less gives an empty batch.
std::vector<CandidateResult> CandidateEvaluator::evaluate_batch(std::int64_t first, std::int64_t count) {
  std::vector<CandidateResult> results;
  results.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  for (std::int64_t i = first; i < first + count; ++i) {
    results.push_back(evaluate(i));
    // the generation raises this failure when it reaches it, and never needs a later candidate
    if (results.back().error) break;
  }
  return results;
}

}  // namespace calibration
