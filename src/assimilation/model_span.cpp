#include "assimilation/model_span.hpp"

#include "core/errors.hpp"

namespace assimilation {

std::vector<std::string> group_labels(const model::EpiModel& model) {
  const population::Population& population = model.population;
  if (population.Nk_names.size() == population.Nk.size()) return population.Nk_names;
  std::vector<std::string> labels;
  for (std::size_t g = 0; g < population.Nk.size(); ++g) labels.push_back(std::to_string(g));
  return labels;
}

SpanRun run_span(model::EpiModel& model, model::Workspace& workspace, model::SimulateOptions options,
                 const model::InitialConditions& state, const std::string& counted_series) {
  const std::vector<std::string> groups = group_labels(model);
  std::vector<std::string> series;
  for (const std::string& compartment : model.compartments) {
    for (const std::string& group : groups) series.push_back(compartment + "_" + group);
  }
  const std::string counted = counted_series + "_total";
  series.push_back(counted);
  options.output_series = series;
  options.initial_conditions_dict = state;
  options.resample_aggregation_compartments = "last";
  options.resample_aggregation_transitions = "sum";

  const model::Trajectory trajectory = model::simulate(model, workspace, options);
  SpanRun run;
  for (const std::string& compartment : model.compartments) {
    std::vector<double> counts;
    counts.reserve(groups.size());
    for (const std::string& group : groups) {
      const core::Series* values = trajectory.compartments.get(compartment + "_" + group);
      if (values == nullptr || values->empty()) throw core::MissingKeyError("'" + compartment + "_" + group + "'");
      counts.push_back(values->back());
    }
    run.end_state.insert_or_assign(compartment, std::move(counts));
  }
  const core::Series* totals = trajectory.transitions.get(counted);
  if (totals == nullptr) throw core::MissingKeyError("'" + counted + "'");
  run.periods = trajectory.dates;
  run.counts = *totals;
  return run;
}

}  // namespace assimilation
