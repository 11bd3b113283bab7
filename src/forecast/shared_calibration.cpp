#include "forecast/shared_calibration.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "calibration/candidate_transport.hpp"
#include "core/errors.hpp"
#include "core/random.hpp"
#include "forecast/results_codec.hpp"
#include "platform/worker_channels.hpp"

namespace forecast {

namespace {

using calibration::CandidateTransport;

// Forked workers, each with its own copy of the evaluator (and so of the model). Requests: 'P'
// and a generation's plan (no answer), or 'B' and a batch request, answered with the batch's
// results. The plan goes once per generation; a batch request is two numbers.
class ForkTransport : public CandidateTransport {
 public:
  ForkTransport(const calibration::CandidateEvaluator& evaluator, int workers, std::uint64_t seed,
                const std::function<void(int)>& on_start)
      : evaluator_(std::make_shared<calibration::CandidateEvaluator>(evaluator)),
        channels_(
            workers, "Calibration worker",
            [evaluator = evaluator_](int, const std::string& request) -> std::optional<std::string> {
              if (!request.empty() && request[0] == 'P') {
                evaluator->start(decode_generation_plan(request.substr(1)));
                return std::nullopt;
              }
              if (request.empty() || request[0] != 'B') throw core::RuntimeError("Unknown request to a worker");
              const auto [first, count] = decode_batch_request(request.substr(1));
              return encode_candidate_results(evaluator->evaluate_batch(first, count));
            },
            [seed, on_start](int worker) {
              // the candidates draw from their own streams; anything else a worker draws, from its own
              core::seed_process_rng(
                  core::derive_seed(seed, core::StreamPurpose::worker, static_cast<std::uint64_t>(worker)));
              if (on_start) on_start(worker);
            }),
        held_(static_cast<std::size_t>(workers), 0) {}

  int workers() const override { return channels_.size(); }

  void start_generation(const calibration::GenerationPlan& plan) override {
    const std::string request = 'P' + encode_generation_plan(plan);
    for (int w = 0; w < channels_.size(); ++w) channels_.send(w, request);
  }

  void send(int worker, std::int64_t first, std::int64_t count) override {
    ++held_[static_cast<std::size_t>(worker)];
    channels_.send(worker, 'B' + encode_batch_request(first, count));
  }

  Batch receive() override {
    std::vector<bool> awaited(held_.size());
    for (std::size_t w = 0; w < held_.size(); ++w) awaited[w] = held_[w] > 0;
    platform::WorkerChannels::Answer answer = channels_.receive(awaited);
    --held_[static_cast<std::size_t>(answer.worker)];
    if (!answer.ok) std::rethrow_exception(worker_error(answer.error_kind, answer.message));
    return {answer.worker, decode_candidate_results(answer.payload)};
  }

 private:
  std::shared_ptr<calibration::CandidateEvaluator> evaluator_;
  platform::WorkerChannels channels_;
  std::vector<int> held_;  // batches out per worker
};

}  // namespace

calibration::SharedCalibration run_shared_calibration(calibration::ABCSampler& sampler, const std::string& strategy,
                                                      const calibration::Options& options, long num_processes,
                                                      std::int64_t max_batch,
                                                      const std::function<void(int)>& on_worker_start) {
  if (num_processes < 1) {
    throw core::InvalidValueError("num_processes must be 1 or more, got " + std::to_string(num_processes));
  }
  const std::uint64_t seed = sampler.seed().value_or(core::entropy_seed());
  calibration::SharedSettings settings;
  settings.max_batch = max_batch;
  // built here, before any fork: an option or prior the strategy refuses fails in this process
  calibration::CandidateEvaluator evaluator(sampler, seed, strategy, options);
  if (num_processes == 1 && !on_worker_start) {
    // one worker: the coordinator evaluates the batches itself, with the same results
    calibration::InlineTransport transport(std::move(evaluator), 1);
    return calibration::calibrate_shared(sampler, transport, strategy, options, settings);
  }
  ForkTransport transport(evaluator, static_cast<int>(num_processes), seed, on_worker_start);
  return calibration::calibrate_shared(sampler, transport, strategy, options, settings);
}

std::string describe_shared_work(const calibration::SharedCalibration& shared, long num_processes) {
  const std::int64_t evaluated = shared.simulations + shared.discarded;
  const double share = evaluated == 0 ? 0.0 : 100.0 * static_cast<double>(shared.discarded) / evaluated;
  return fmt::format(
      "shared calibration over {} worker{}: {} simulations counted, {} more discarded past the candidates kept "
      "({:.1f} % of {})",
      num_processes, num_processes == 1 ? "" : "s", shared.simulations, shared.discarded, share, evaluated);
}

}  // namespace forecast
