#pragma once
// The candidates of a shared generation: what every worker needs to evaluate them (the plan),
// what one evaluation returns, and the evaluator that turns an index into a result.
//
// Candidate i of generation g draws only from the stream (run seed, candidate, g, i): its prior
// draw or its ancestor and kernel proposal, then its simulation. Its result therefore depends on
// nothing but the plan and its index, whichever process evaluates it and in whatever order.
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "calibration/abc_sampler.hpp"
#include "calibration/options.hpp"
#include "calibration/perturbation.hpp"
#include "core/array2d.hpp"

namespace calibration {

// How a candidate's distance is compared with the tolerance.
enum class AcceptRule : std::uint8_t {
  below,    // distance < epsilon (rejection, ABC-SMC after the first generation)
  at_most,  // distance <= epsilon (the first ABC-SMC generation)
  every,    // every candidate is kept (top fraction selects afterwards)
};

// What every worker needs for one generation; sent once per generation.
struct GenerationPlan {
  std::int64_t generation = 0;  // 0-based; part of every candidate's stream key
  double epsilon = std::numeric_limits<double>::infinity();
  AcceptRule rule = AcceptRule::below;
  // The previous population and its weights; without particles candidates come from the priors.
  core::Array2D particles;
  std::vector<double> weights;
};

struct CandidateResult {
  std::int64_t index = 0;
  bool simulated = false;  // false: the proposal fell outside the priors' support
  bool accepted = false;
  double distance = std::numeric_limits<double>::quiet_NaN();
  double log_weight = 0.0;    // unnormalised log importance weight (ABC-SMC after the first generation)
  std::vector<double> theta;  // accepted candidates only
  SimulationOutput output;    // accepted candidates only
  // What the evaluation raised, if it failed; raised again when the generation reaches this
  // candidate, so a failure past the kept candidates ends nothing.
  std::exception_ptr error;
};

// Evaluates candidates on its own copy of the sampler (its simulation function and model).
class CandidateEvaluator {
 public:
  // `strategy` and `options` select the perturbation kernels of ABC-SMC; an option or prior the
  // strategy refuses is raised here, with the strategy's own error.
  CandidateEvaluator(const ABCSampler& sampler, std::uint64_t seed, const std::string& strategy,
                     const Options& options);

  // InvalidValueError when the plan's particles and weights do not fit.
  void start(GenerationPlan plan);
  CandidateResult evaluate(std::int64_t index);
  // Candidates first .. first + count - 1 in order; stops after the first that failed.
  std::vector<CandidateResult> evaluate_batch(std::int64_t first, std::int64_t count);

 private:
  CandidateResult evaluate_unguarded(std::int64_t index);

  ABCSampler sampler_;
  std::uint64_t seed_;
  PerturbationMap perturbations_;
  GenerationPlan plan_;
  std::vector<Perturbation*> kernels_;
  std::vector<const Prior*> priors_;
  std::vector<std::vector<double>> columns_;
  std::vector<double> cumulative_;
  std::vector<double> log_weights_;
  std::vector<double> log_kernel_;
  double total_ = 0.0;
};

}  // namespace calibration
