#pragma once
// The output of one stochastic run: compartment and transition series per group and in total,
// one value per output date, and their resampling to calendar periods.
#include <memory>
#include <string>
#include <vector>

#include "core/datetime.hpp"
#include "model/model_types.hpp"
#include "model/model_utils.hpp"

namespace model {

class Trajectory {
 public:
  // "<compartment>_<group>" and "<compartment>_total", in the run's output order.
  SeriesMap compartments;
  // "<source>_to_<target>_<group>" and "<source>_to_<target>_total": moves per period.
  SeriesMap transitions;
  // The simulation dates, or the period labels after resampling.
  std::vector<core::DateTime> dates;
  IndexMap compartment_idx;
  IndexMap transitions_idx;
  // The parameter arrays of the run that made the trajectory (shared with the model until its
  // next run installs new ones; never changed).
  std::shared_ptr<const Definitions> parameters;

  Trajectory() = default;
  Trajectory(SeriesMap compartments, SeriesMap transitions, std::vector<core::DateTime> dates, IndexMap compartment_idx,
             IndexMap transitions_idx, std::shared_ptr<const Definitions> parameters);

  // Replaces the series and the dates by one value per calendar period of `freq` ("D", "W",
  // "W-<DAY>", "M"), labelled as the frequency labels its periods. Compartments are reduced by
  // `method_compartments`, transitions by `method_transitions` ("last": the period's last row,
  // "sum": the sum of its rows). Empty periods of the compartments are filled by `fill_method`
  // ("ffill", "bfill", or "interpolate": linear by position, then forward, then backward);
  // empty periods of the transitions become 0.
  // Every argument is checked before anything changes; InvalidValueError
  // "fill_method must be one of ['ffill', 'bfill', 'interpolate']" first.
  void resample(const std::string& freq, const std::string& method_compartments = "last",
                const std::string& method_transitions = "sum", const std::string& fill_method = "ffill");
};

}  // namespace model
