/*
 * Keeps sent batches unevaluated until receive() picks one at random and evaluates it, so a batch
 * is computed under the plan in force when it is received, not when it was sent.
 */
#include "calibration/candidate_transport.hpp"

#include "core/errors.hpp"

namespace calibration {

void InlineTransport::send(int worker, std::int64_t first, std::int64_t count) {
  pending_.push_back({worker, first, count});
}

CandidateTransport::Batch InlineTransport::receive() {
  if (pending_.empty()) throw core::RuntimeError("No batch is out to receive");
  const auto pick = static_cast<std::size_t>(core::uniform_index(order_, pending_.size()));
  // Copied, because the erase below removes the entry.
  const Pending p = pending_[pick];
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(pick));
  return {p.worker, evaluator_.evaluate_batch(p.first, p.count)};
}

}  // namespace calibration
