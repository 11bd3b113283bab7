#include "model/simulation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>

#include "core/errors.hpp"
#include "model/multinomial.hpp"
#include "model/parameters.hpp"
#include "model/rate_functions.hpp"
#include "model/simulation_results.hpp"

namespace model {
namespace {

// A run this long is a mistake in dt or the dates, not a simulation; refusing it beats running
// out of memory.
constexpr double kMaxSteps = 10'000'000.0;

// One outgoing transition of a source, resolved for the run.
struct PlannedTransition {
  std::size_t target = 0;
  bool to_source = false;  // a transition into its own source moves nobody
  PreparedRate rate;
};

// One transition name of a source and the compartment whose draw it counts.
struct PlannedName {
  std::size_t row = 0;
  std::size_t target = 0;
};

// A compartment with outgoing transitions, everything the step loop needs resolved.
struct PlannedSource {
  std::size_t row = 0;
  std::vector<PlannedTransition> transitions;
  std::vector<std::size_t> targets;  // distinct target rows, ascending, without the source
  std::vector<PlannedName> names;    // distinct names, in order of first appearance
  // A failure while resolving or preparing: raised only when the source first holds individuals,
  // as it would be had the rate been computed at that step.
  std::exception_ptr failure;
};

std::size_t state_rows(const IndexMap& compartments_idx) {
  std::size_t rows = 0;
  for (const auto& [name, row] : compartments_idx) rows = std::max(rows, row + 1);
  return rows;
}

std::vector<PlannedSource> plan_sources(const EpiModel& model, const RunData& run) {
  std::vector<PlannedSource> sources;
  for (const std::string& name : model.compartments) {
    const std::vector<Transition>* outgoing = model.transitions.get(name);
    if (outgoing == nullptr || outgoing->empty()) continue;
    PlannedSource source;
    source.row = model.compartments_idx.at(name);
    try {
      for (const Transition& transition : *outgoing) {
        PlannedTransition planned;
        planned.target = model.compartments_idx.at(transition.target);
        planned.to_source = planned.target == source.row;
        planned.rate = prepare_rate(model.transition_functions.at(transition.kind), transition.params, run);
        if (!planned.to_source) source.targets.push_back(planned.target);
        const std::size_t name_row = model.transitions_idx.at(transition.name());
        const bool seen = std::any_of(source.names.begin(), source.names.end(),
                                      [&](const PlannedName& n) { return n.row == name_row; });
        if (!seen) source.names.push_back({name_row, planned.target});
        source.transitions.push_back(std::move(planned));
      }
    } catch (...) {
      source.failure = std::current_exception();
    }
    std::sort(source.targets.begin(), source.targets.end());
    source.targets.erase(std::unique(source.targets.begin(), source.targets.end()), source.targets.end());
    sources.push_back(std::move(source));
  }
  return sources;
}

std::vector<std::string> group_names(const population::Population& population) {
  if (population.Nk_names.size() == population.Nk.size()) return population.Nk_names;
  std::vector<std::string> names;
  for (std::size_t g = 0; g < population.Nk.size(); ++g) names.push_back(std::to_string(g));
  return names;
}

// The frequency code of regularly spaced dates as a calendar code, when they have one: "D" for
// steps of one day, "W-<day>" for steps of a week; nothing for any other spacing.
std::optional<std::string> inferred_frequency(const std::vector<core::DateTime>& dates) {
  if (dates.size() < 3) throw core::InvalidValueError("Need at least 3 dates to infer frequency");
  const auto step = dates[1] - dates[0];
  for (std::size_t i = 2; i < dates.size(); ++i) {
    if (dates[i] - dates[i - 1] != step) return std::nullopt;
  }
  const core::Micros day{core::kMicrosPerDay};
  if (step == day) return std::string("D");
  if (step == 7 * day) {
    static const char* const kDays[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    return std::string("W-") + kDays[std::chrono::weekday(core::floor_to_day(dates[0])).c_encoding()];
  }
  return std::nullopt;
}

core::ParameterMap run_parameters(const EpiModel& model, const core::RunParameterMap& extra) {
  core::ParameterMap parameters = model.parameters;
  for (const auto& [name, value] : extra) parameters.insert_or_assign(name, to_parameter_value(name, value));
  return parameters;
}

// simulate with the layer maps of its dates already resolved (run_simulations computes them once).
Trajectory simulate_with_layers(EpiModel& model, const SimulateOptions& options,
                                const std::vector<core::DateTime>* given_dates,
                                const std::vector<const LayerMap*>* given_layers, core::Rng& rng) {
  if (model.transitions_list.empty()) {
    throw core::InvalidValueError(
        "The model has no transitions defined. Please add transitions before running simulations.");
  }
  std::vector<core::DateTime> own_dates;
  if (given_dates == nullptr) {
    own_dates = compute_simulation_dates(options.start_date, options.end_date, std::nullopt, options.dt);
    given_dates = &own_dates;
  }
  const std::vector<core::DateTime>& dates = *given_dates;
  const std::size_t T = dates.size();
  const std::size_t G = model.population.Nk.size();

  const InitialConditions initial = options.initial_conditions_dict
                                        ? *options.initial_conditions_dict
                                        : model.create_default_initial_conditions(options.percentage_in_agents);

  std::vector<const LayerMap*> own_layers;
  if (given_layers == nullptr) {
    if (options.contact_matrices) {
      for (const LayerMap& layers : *options.contact_matrices) own_layers.push_back(&layers);
    } else {
      model.compute_contact_reductions(dates);
      for (std::size_t i = 0; i < model.Cs.size(); ++i) own_layers.push_back(&model.Cs.at(i));
    }
    given_layers = &own_layers;
  }
  if (given_layers->size() < T) {
    throw core::IndexError(
        fmt::format("{} contact layer maps were given for {} simulation dates", given_layers->size(), T));
  }

  auto definitions = std::make_shared<Definitions>(create_definitions(run_parameters(model, options.parameters), T, G));
  apply_overrides(*definitions, model.overrides, dates);
  model.definitions = definitions;

  const core::Array2D state0 = apply_initial_conditions(model, initial);
  const SimulationCounts counts = stochastic_simulation(T, *given_layers, model, *definitions, state0, options.dt,
                                                        options.apply_linear_approximation, &rng);
  SimulationOutput output =
      format_simulation_output(counts, model.compartments_idx, model.transitions_idx, group_names(model.population));
  Trajectory trajectory(std::move(output.compartments), std::move(output.transitions), dates, model.compartments_idx,
                        model.transitions_idx, definitions);
  if (options.resample_frequency && inferred_frequency(dates) != *options.resample_frequency) {
    trajectory.resample(*options.resample_frequency, options.resample_aggregation_compartments,
                        options.resample_aggregation_transitions, options.fill_method);
  }
  return trajectory;
}

}  // namespace

std::vector<core::DateTime> compute_simulation_dates(const DateLike& start_date, const DateLike& end_date,
                                                     std::optional<long> steps, double dt) {
  if (!(dt > 0.0) || !std::isfinite(dt)) {
    throw core::InvalidValueError(fmt::format("dt must be a positive number of days, got {}", dt));
  }
  const core::DateTime start = to_datetime(start_date);
  const core::DateTime end = to_datetime(end_date);
  double n_steps = 0.0;
  if (steps) {
    n_steps = static_cast<double>(*steps);
  } else {
    n_steps = std::trunc(core::days_between(start, end) / dt);
  }
  if (n_steps >= kMaxSteps) {
    throw core::InvalidValueError(
        fmt::format("dt = {} gives {} simulation steps, more than the {} a run may take", dt, n_steps, kMaxSteps));
  }
  std::vector<core::DateTime> dates;
  for (long k = 0; k <= static_cast<long>(n_steps); ++k)
    dates.push_back(core::add_days(start, static_cast<double>(k) * dt));
  return dates;
}

core::Array2D apply_initial_conditions(const EpiModel& epimodel, const InitialConditions& initial_conditions_dict) {
  const std::size_t G = epimodel.population.Nk.size();
  core::Array2D state(state_rows(epimodel.compartments_idx), G, 0.0);
  for (const std::string& name : epimodel.compartments) {
    const std::vector<double>* values = initial_conditions_dict.get(name);
    if (values == nullptr) continue;
    if (values->size() != 1 && values->size() != G) {
      throw core::InvalidValueError(
          fmt::format("The initial condition of compartment '{}' has {} values, expected 1 or {} (one per group)", name,
                      values->size(), G));
    }
    const std::size_t row = epimodel.compartments_idx.at(name);
    for (std::size_t g = 0; g < G; ++g) {
      const double value = values->size() == 1 ? values->front() : (*values)[g];
      if (!std::isfinite(value)) {
        throw core::InvalidValueError(
            fmt::format("The initial condition of compartment '{}' must be a finite number, got {}", name, value));
      }
      state(row, g) = std::trunc(value);
    }
  }
  return state;
}

SimulationCounts stochastic_simulation(std::size_t T, std::span<const LayerMap* const> contact_matrices,
                                       const EpiModel& epimodel, const Definitions& parameters,
                                       const core::Array2D& initial_conditions, double dt,
                                       bool apply_linear_approximation, core::Rng* rng) {
  core::Rng fresh = rng == nullptr ? core::Rng::from_entropy() : core::Rng();
  core::Rng& gen = rng == nullptr ? fresh : *rng;

  const std::vector<double>& sizes = epimodel.population.Nk;
  const std::size_t G = sizes.size();
  const std::size_t C = state_rows(epimodel.compartments_idx);
  const std::size_t names = state_rows(epimodel.transitions_idx);
  if (initial_conditions.rows != C || initial_conditions.cols != G) {
    throw core::InvalidValueError(fmt::format("The initial state is {}x{}, expected {}x{}", initial_conditions.rows,
                                              initial_conditions.cols, C, G));
  }
  if (contact_matrices.size() < T) {
    throw core::IndexError(fmt::format("{} contact layer maps were given for {} steps", contact_matrices.size(), T));
  }

  RunData run;
  run.parameters = &parameters;
  run.comp_indices = &epimodel.compartments_idx;
  run.pop_sizes = &sizes;
  run.n_steps = T;
  run.n_groups = G;
  run.dt = dt;
  std::vector<PlannedSource> sources = plan_sources(epimodel, run);

  std::vector<const core::Array2D*> overall(T, nullptr);
  for (std::size_t t = 0; t < T; ++t) overall[t] = contact_matrices[t]->get(population::Population::kOverallLayer);

  SimulationCounts out;
  out.n_steps = T;
  out.n_compartments = C;
  out.n_groups = G;
  out.n_names = names;
  out.states.assign(T * C * G, 0.0);
  out.transitions.assign(T * names * G, 0.0);

  // Per run, reused by every step: the rate table (group-major, one row of C per group), one
  // transition's rates, the probability buffer and one draw's counts.
  std::vector<double> rate_table(G * C, 0.0), rates(G, 0.0), probs(C, 0.0), draws(G * C, 0.0);
  // Per source and group: the rates its probabilities were last worked out for (NaN: never),
  // those conditional probabilities, and whether anybody can move.
  std::vector<double> last_rates(sources.size() * G * C, std::numeric_limits<double>::quiet_NaN());
  std::vector<double> cond(sources.size() * G * C, 0.0);
  std::vector<char> movable(sources.size() * G, 0);

  StepData step;
  step.parameters = &parameters;
  step.comp_indices = &epimodel.compartments_idx;
  step.pop_sizes = &sizes;
  step.n_compartments = C;
  step.n_groups = G;
  step.dt = dt;

  const std::size_t state_size = C * G;
  const double* current = initial_conditions.data.data();
  for (std::size_t t = 0; t < T; ++t) {
    double* next = out.states.data() + t * state_size;
    double* moved = out.transitions.data() + t * names * G;
    std::copy(current, current + state_size, next);
    step.t = t;
    step.contact_matrix = contact_matrices[t];
    step.overall = overall[t];
    step.pop = current;

    for (std::size_t s = 0; s < sources.size(); ++s) {
      const PlannedSource& source = sources[s];
      const double* n = current + source.row * G;
      if (std::all_of(n, n + G, [](double v) { return v == 0.0; })) continue;
      if (source.failure) std::rethrow_exception(source.failure);

      for (std::size_t g = 0; g < G; ++g) {
        double* row = rate_table.data() + g * C;
        for (std::size_t k : source.targets) row[k] = 0.0;
      }
      for (const PlannedTransition& transition : source.transitions) {
        transition.rate(step, rates.data());
        if (transition.to_source) continue;
        for (std::size_t g = 0; g < G; ++g) rate_table[g * C + transition.target] += rates[g];
      }

      // All probabilities of the source first, then all its draws back to back: the draws of one
      // group do not wait on the arithmetic of the next. The draws keep their order.
      // The probabilities depend on the rates alone, so a group whose rates are those of its last
      // step (a spontaneous transition with a constant rate) keeps its probabilities.
      for (std::size_t g = 0; g < G; ++g) {
        const std::size_t slot = s * G + g;
        if (!(n[g] > 0.0)) continue;
        const double* row = rate_table.data() + g * C;
        double* last = last_rates.data() + slot * C;
        const bool same =
            std::all_of(source.targets.begin(), source.targets.end(), [&](std::size_t k) { return row[k] == last[k]; });
        if (same) continue;
        movable[slot] = multinomial_probabilities(row, source.targets, source.row, dt, apply_linear_approximation,
                                                  probs.data(), cond.data() + slot * C);
        for (std::size_t k : source.targets) last[k] = row[k];
      }
      for (std::size_t g = 0; g < G; ++g) {
        const std::size_t slot = s * G + g;
        double* counts = draws.data() + g * C;
        if (n[g] > 0.0 && movable[slot]) {
          multinomial_draw(n[g], source.targets, source.row, cond.data() + slot * C, gen, counts);
        } else {
          for (std::size_t k : source.targets) counts[k] = 0.0;
          counts[source.row] = n[g];
        }
      }
      for (std::size_t g = 0; g < G; ++g) {
        const double* counts = draws.data() + g * C;
        for (const PlannedName& name : source.names) moved[name.row * G + g] += counts[name.target];
        next[source.row * G + g] -= n[g] - counts[source.row];
        for (std::size_t k : source.targets) next[k * G + g] += counts[k];
      }
    }
    current = next;
  }
  return out;
}

SimulationOutput format_simulation_output(const SimulationCounts& counts, const IndexMap& compartments_idx,
                                          const IndexMap& transitions_idx,
                                          const std::vector<std::string>& demographics) {
  const std::size_t T = counts.n_steps, G = counts.n_groups;
  auto add_series = [&](SeriesMap& out, const std::string& name, std::size_t row, std::size_t rows,
                        const std::vector<double>& values) {
    std::vector<double> total(T, 0.0);
    for (std::size_t g = 0; g < G; ++g) {
      std::vector<double> series(T);
      for (std::size_t t = 0; t < T; ++t) {
        series[t] = values[(t * rows + row) * G + g];
        total[t] += series[t];
      }
      out.insert_or_assign(name + "_" + (g < demographics.size() ? demographics[g] : std::to_string(g)),
                           std::move(series));
    }
    out.insert_or_assign(name + "_total", std::move(total));
  };
  SimulationOutput output;
  for (const auto& [name, row] : compartments_idx) {
    add_series(output.compartments, name, row, counts.n_compartments, counts.states);
  }
  for (const auto& [name, row] : transitions_idx) {
    add_series(output.transitions, name, row, counts.n_names, counts.transitions);
  }
  return output;
}

Trajectory simulate(EpiModel& epimodel, const SimulateOptions& options) {
  core::Rng fresh = options.rng == nullptr ? core::Rng::from_entropy() : core::Rng();
  core::Rng& rng = options.rng == nullptr ? fresh : *options.rng;
  return simulate_with_layers(epimodel, options, options.simulation_dates ? &*options.simulation_dates : nullptr,
                              nullptr, rng);
}

SimulationResults EpiModel::run_simulations(const DateLike& start_date, const DateLike& end_date,
                                            const std::optional<InitialConditions>& initial_conditions_dict, long Nsim,
                                            double percentage_in_agents, double dt,
                                            const std::optional<std::string>& resample_frequency,
                                            const std::string& resample_aggregation_compartments,
                                            const std::string& resample_aggregation_transitions,
                                            const std::string& fill_method, bool apply_linear_approximation,
                                            core::Rng* rng) {
  core::Rng fresh = rng == nullptr ? core::Rng::from_entropy() : core::Rng();
  core::Rng& gen = rng == nullptr ? fresh : *rng;
  std::vector<Trajectory> trajectories;
  try {
    SimulateOptions options;
    options.start_date = start_date;
    options.end_date = end_date;
    options.initial_conditions_dict =
        initial_conditions_dict ? *initial_conditions_dict : create_default_initial_conditions(percentage_in_agents);
    options.percentage_in_agents = percentage_in_agents;
    options.dt = dt;
    options.resample_frequency = resample_frequency;
    options.resample_aggregation_compartments = resample_aggregation_compartments;
    options.resample_aggregation_transitions = resample_aggregation_transitions;
    options.fill_method = fill_method;
    options.apply_linear_approximation = apply_linear_approximation;
    options.rng = &gen;

    const std::vector<core::DateTime> dates = compute_simulation_dates(start_date, end_date, std::nullopt, dt);
    compute_contact_reductions(dates);
    std::vector<const LayerMap*> layers;
    for (std::size_t i = 0; i < Cs.size(); ++i) layers.push_back(&Cs.at(i));
    for (long i = 0; i < Nsim; ++i) trajectories.push_back(simulate_with_layers(*this, options, &dates, &layers, gen));
  } catch (const std::exception& e) {
    std::throw_with_nested(core::RuntimeError(std::string("Simulation failed: ") + e.what()));
  }
  return SimulationResults(std::move(trajectories), parameters);
}

}  // namespace model
