#pragma once
// Relative WIS of a model against a baseline, as forecast hubs report it: the ratio of the
// model's mean score to the baseline's mean score over the tasks both have forecast. Below 1
// the model beats the baseline. (With more models, hubs take the geometric mean of such
// pairwise ratios; against one baseline that is this ratio.)
#include <compare>
#include <cstddef>
#include <map>
#include <string>

#include "core/datetime.hpp"

namespace scoring {

// One forecasting task of a hub: a target, a location, a reference date and a horizon.
struct TaskId {
  std::string target;
  std::string location;
  core::Date reference_date;
  int horizon = 0;

  auto operator<=>(const TaskId&) const = default;
  bool operator==(const TaskId&) const = default;
};

using ScoreByTask = std::map<TaskId, double>;

struct RelativeScore {
  double ratio = 0;  // NaN when no task is shared
  double model_mean = 0;
  double baseline_mean = 0;
  std::size_t shared_tasks = 0;
};

// Over the tasks present in both maps; tasks only one side has are left out.
RelativeScore relative_score(const ScoreByTask& model, const ScoreByTask& baseline);

}  // namespace scoring
