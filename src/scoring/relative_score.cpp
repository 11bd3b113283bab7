/*
 * Sums both scores only over tasks found in both maps, so the two means rest on the same tasks and
 * a harder task mix cannot favour either side.
 */
#include "scoring/relative_score.hpp"

#include <cmath>

namespace scoring {

RelativeScore relative_score(const ScoreByTask& model, const ScoreByTask& baseline) {
  RelativeScore out;
  double model_sum = 0;
  double baseline_sum = 0;
  for (const auto& [task, score] : model) {
    const auto other = baseline.find(task);
    if (other == baseline.end()) continue;
    model_sum += score;
    baseline_sum += other->second;
    ++out.shared_tasks;
  }
  if (out.shared_tasks == 0) {
    // NaN rather than zero, since a zero ratio would read as a perfect model.
    out.ratio = out.model_mean = out.baseline_mean = std::nan("");
    return out;
  }
  const auto n = static_cast<double>(out.shared_tasks);
  out.model_mean = model_sum / n;
  out.baseline_mean = baseline_sum / n;
  out.ratio = out.model_mean / out.baseline_mean;
  return out;
}

}  // namespace scoring
