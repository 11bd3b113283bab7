#pragma once
// The stochastic chain-multinomial engine: one run of an EpiModel over a date range (simulate),
// and the pieces it is made of.
//
// The step loop resolves every name to an index and prepares every rate function once per run;
// inside the loop it allocates nothing, looks nothing up by name and evaluates no expression.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/array2d.hpp"
#include "core/datetime.hpp"
#include "core/random.hpp"
#include "core/run_value.hpp"
#include "model/epimodel.hpp"
#include "model/model_types.hpp"
#include "model/model_utils.hpp"
#include "model/trajectory.hpp"

namespace model {

// The arguments of simulate after the model, with their defaults.
struct SimulateOptions {
  DateLike start_date = std::string("2020-01-01");
  DateLike end_date = std::string("2020-12-31");
  // Absent: the model's default initial conditions with percentage_in_agents.
  std::optional<InitialConditions> initial_conditions_dict;
  double percentage_in_agents = kDefaultPercentageInAgents;
  double dt = 1.0;  // days; must be positive
  // Absent: no resampling.
  std::optional<std::string> resample_frequency = std::string("D");
  std::string resample_aggregation_compartments = "last";
  std::string resample_aggregation_transitions = "sum";
  std::string fill_method = "ffill";
  bool apply_linear_approximation = false;
  // Absent: a fresh entropy-seeded generator.
  core::Rng* rng = nullptr;
  // One layer map (with "overall") per simulation date. Absent: the model's contact layers after
  // its interventions, computed into its Cs.
  std::optional<std::vector<LayerMap>> contact_matrices;
  // Absent: computed from start_date, end_date and dt.
  std::optional<std::vector<core::DateTime>> simulation_dates;
  // Further named values: parameters of this run only, overlaid on the model's parameters.
  core::RunParameterMap parameters;
  // The compartment and transition series to build, by name ("I_to_H_total", "S_0-4", ...); the
  // others are left out of the trajectory, which saves building series nobody reads. Absent:
  // every series. A name that is no series of the model is an InvalidValueError.
  std::optional<std::vector<std::string>> output_series;
};

class Workspace;  // model/workspace.hpp

// One run, in `workspace`: what the run works out that the next run of the same model may use
// again is kept there (see model/workspace.hpp). Leaves the run's parameter arrays on the model
// (`definitions`) and, unless contact matrices are given, the run's per-date layers (`Cs`);
// changes nothing else on it. The generator is options.rng.
Trajectory simulate(EpiModel& epimodel, Workspace& workspace, const SimulateOptions& options = {});

// One run in a workspace of its own, kept for no later run: the same trajectory.
Trajectory simulate(EpiModel& epimodel, const SimulateOptions& options = {});

// start + k * dt days for k = 0 ... steps; steps defaults to the whole number of steps of dt that
// fit between start and end. InvalidValueError for a dt that is not positive.
std::vector<core::DateTime> compute_simulation_dates(const DateLike& start_date, const DateLike& end_date,
                                                     std::optional<long> steps = std::nullopt, double dt = 1.0);

// The C x G initial state: each compartment's entry (one number for every group or G numbers)
// truncated towards zero; compartments without an entry stay 0, entries of no compartment are
// ignored. InvalidValueError for an entry of another length or a value that is not finite.
core::Array2D apply_initial_conditions(const EpiModel& epimodel, const InitialConditions& initial_conditions_dict);

// The counts of one run: states after every step and moves per step, row-major.
struct SimulationCounts {
  std::size_t n_steps = 0;          // T
  std::size_t n_compartments = 0;   // rows of a state (C)
  std::size_t n_groups = 0;         // G
  std::size_t n_names = 0;          // transition names
  std::vector<double> states;       // T x C x G: entry [t][c][g] is the state after step t
  std::vector<double> transitions;  // T x names x G: moves along each name during step t

  double state(std::size_t t, std::size_t c, std::size_t g) const {
    return states[(t * n_compartments + c) * n_groups + g];
  }
  double moved(std::size_t t, std::size_t name, std::size_t g) const {
    return transitions[(t * n_names + name) * n_groups + g];
  }
};

// T steps of the chain-multinomial process from `initial_conditions` (C x G), with
// contact_matrices[t] the layer map of step t (at least T of them). Draws run in the order steps,
// then source compartments in compartment order, then groups, then targets in compartment order.
SimulationCounts stochastic_simulation(std::size_t T, std::span<const LayerMap* const> contact_matrices,
                                       const EpiModel& epimodel, const Definitions& parameters,
                                       const core::Array2D& initial_conditions, double dt,
                                       bool apply_linear_approximation = false, core::Rng* rng = nullptr);

// The named series of a run: "<compartment>_<group>" per group then "<compartment>_total", in
// compartments_idx order; likewise "<transition name>_<group>" and "_total" in transitions_idx order.
struct SimulationOutput {
  SeriesMap compartments;
  SeriesMap transitions;
};
SimulationOutput format_simulation_output(const SimulationCounts& counts, const IndexMap& compartments_idx,
                                          const IndexMap& transitions_idx,
                                          const std::vector<std::string>& demographics);

}  // namespace model
