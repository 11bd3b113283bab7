#pragma once
// How the coordinator of a shared generation reaches its workers: hand every worker the
// generation's plan, send a worker a batch of candidate indices, receive some worker's results.
// Forked processes (forecast/shared_calibration.hpp) and, later, other transports implement it;
// InlineTransport evaluates the batches in the coordinator itself. The calibration logic above
// it (calibration/shared_generation.hpp) is written once for all of them.
#include <cstdint>
#include <vector>

#include "calibration/candidates.hpp"
#include "core/random.hpp"

namespace calibration {

class CandidateTransport {
 public:
  virtual ~CandidateTransport() = default;
  virtual int workers() const = 0;
  // Hands the plan to every worker; only called when no batch is out.
  virtual void start_generation(const GenerationPlan& plan) = 0;
  // Asks a worker to evaluate candidates first .. first + count - 1. A worker may hold more than
  // one batch; it answers them in the order they were sent.
  virtual void send(int worker, std::int64_t first, std::int64_t count) = 0;
  struct Batch {
    int worker = 0;
    // In index order, from `first` on; it ends early after a candidate whose evaluation failed.
    std::vector<CandidateResult> results;
  };
  // Blocks until some worker's batch is back. A worker that has gone is an error raised here.
  virtual Batch receive() = 0;
};

// Evaluates the batches in the calling process when they are received, in an arbitrary order
// fixed by `order_seed` (not the order they were sent in, not even for one worker's batches): a
// harder order than any real transport's, which the coordinator must not depend on.
class InlineTransport : public CandidateTransport {
 public:
  InlineTransport(CandidateEvaluator evaluator, int workers, std::uint64_t order_seed = 0)
      : evaluator_(std::move(evaluator)), workers_(workers), order_(order_seed) {}
  int workers() const override { return workers_; }
  void start_generation(const GenerationPlan& plan) override { evaluator_.start(plan); }
  void send(int worker, std::int64_t first, std::int64_t count) override;
  Batch receive() override;

 private:
  struct Pending {
    int worker;
    std::int64_t first, count;
  };
  CandidateEvaluator evaluator_;
  int workers_;
  core::Rng order_;
  std::vector<Pending> pending_;
};

}  // namespace calibration
