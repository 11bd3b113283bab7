#pragma once
// The engine run from a given state over a span of dates, as the filter needs it: the state at
// the span's end and the counts of one transition series per output period.
//
// A run over dates d0 ... dn steps once at every date; a run over d0 ... dk and one over
// d(k+1) ... dn from the first one's last state make the same process as the run over the whole
// range, provided each span is given the parameter values of its own dates (a time series
// parameter starts again at the span's first date).
#include <string>
#include <vector>

#include "core/datetime.hpp"
#include "model/epimodel.hpp"
#include "model/model_types.hpp"
#include "model/simulation.hpp"
#include "model/workspace.hpp"

namespace assimilation {

struct SpanRun {
  model::InitialConditions end_state;   // every compartment, one count per group
  std::vector<core::DateTime> periods;  // the output periods' labels
  std::vector<double> counts;           // the counted series summed over each period
};

// The state of the model's compartments, by group, as series names "<compartment>_<group>" give
// it: the population's group names, or 0, 1, ... when it has none.
std::vector<std::string> group_labels(const model::EpiModel& model);

// Runs `options` (its dates, step, parameters, resampling and generator as the caller sets them)
// from `state` and returns the state after the span's last step and the total of
// `counted_series` (a transition name such as "I_to_H") over each output period.
SpanRun run_span(model::EpiModel& model, model::Workspace& workspace, model::SimulateOptions options,
                 const model::InitialConditions& state, const std::string& counted_series);

}  // namespace assimilation
