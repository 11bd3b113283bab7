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
#include "model/simulation_output.hpp"
#include "model/simulation_results.hpp"
#include "model/step_loop.hpp"

namespace model {
namespace {

// A run this long is a mistake in dt or the dates, not a simulation; refusing it beats running
// out of memory.
constexpr double kMaxSteps = 10'000'000.0;

// The count arrays of simulate's runs, kept from one run to the next: a run of the same size
// allocates none. A run started while they are in use (a rate function that runs the model)
// gets its own.
struct RunBuffers {
  std::vector<double> states;
  std::vector<double> moves;
  bool busy = false;
};

// Buffers larger than this are given back after the run rather than kept.
constexpr std::size_t kKeptBufferBytes = std::size_t{64} << 20;

class BorrowedBuffers {
 public:
  BorrowedBuffers() : buffers_(shared().busy ? own_ : shared()) { buffers_.busy = true; }
  ~BorrowedBuffers() {
    buffers_.busy = false;
    if ((buffers_.states.capacity() + buffers_.moves.capacity()) * sizeof(double) > kKeptBufferBytes) {
      buffers_.states = {};
      buffers_.moves = {};
    }
  }
  BorrowedBuffers(const BorrowedBuffers&) = delete;
  BorrowedBuffers& operator=(const BorrowedBuffers&) = delete;
  RunBuffers* operator->() { return &buffers_; }

 private:
  static RunBuffers& shared() {
    thread_local RunBuffers buffers;
    return buffers;
  }
  RunBuffers own_;
  RunBuffers& buffers_;
};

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

// The calendar of a run, kept from one run to the next on this thread: calibration runs the same
// dates over and over, and working them and their periods out again costs a few microseconds a
// run. Shared pointers, so that a run started inside another (a rate function that runs the
// model) may replace an entry while the outer run still reads it.
struct DatesEntry {
  DateLike start, end;
  double dt = 0.0;
  std::shared_ptr<const std::vector<core::DateTime>> dates;
};

std::shared_ptr<const std::vector<core::DateTime>> cached_simulation_dates(const DateLike& start, const DateLike& end,
                                                                           double dt) {
  thread_local DatesEntry entry;
  if (!entry.dates || entry.dt != dt || entry.start != start || entry.end != end) {
    auto dates =
        std::make_shared<const std::vector<core::DateTime>>(compute_simulation_dates(start, end, std::nullopt, dt));
    entry = DatesEntry{start, end, dt, std::move(dates)};
  }
  return entry.dates;
}

// The periods of a run's dates under a resampling frequency, with their labels as dates; absent
// when the dates already have that frequency and nothing is resampled.
struct Calendar {
  std::optional<resampling::Periods> periods;
  std::vector<core::DateTime> labels;
};

struct CalendarEntry {
  std::vector<core::DateTime> dates;
  std::string frequency;
  std::shared_ptr<const Calendar> calendar;
};

// How a resampled run reduces its rows to periods, all but the periods themselves.
void parse_reduction(const SimulateOptions& options, detail::Reduction& reduction) {
  reduction.fill = resampling::parse_fill(options.fill_method);
  reduction.compartments = resampling::parse_reduce(options.resample_aggregation_compartments);
  reduction.transitions = resampling::parse_reduce(options.resample_aggregation_transitions);
}

// The calendar of the options' resampling frequency; when the run is resampled, also the rest of
// its reduction, checked between the dates and the frequency as working them out anew checks them.
std::shared_ptr<const Calendar> cached_calendar(const std::vector<core::DateTime>& dates, const std::string& frequency,
                                                const SimulateOptions& options, detail::Reduction& reduction) {
  thread_local CalendarEntry entry;
  if (entry.calendar && entry.frequency == frequency && entry.dates == dates) {
    if (entry.calendar->periods) parse_reduction(options, reduction);
  } else {
    auto calendar = std::make_shared<Calendar>();
    if (inferred_frequency(dates) != frequency) {
      parse_reduction(options, reduction);
      calendar->periods = resampling::periods_of(dates, resampling::parse_frequency_or_throw(frequency));
      calendar->labels.reserve(calendar->periods->labels.size());
      for (core::Date label : calendar->periods->labels) calendar->labels.push_back(core::to_datetime(label));
    }
    entry = CalendarEntry{dates, frequency, std::move(calendar)};
  }
  return entry.calendar;
}

// The definitions of the model's parameter map overlaid with the run's further values (a name
// already present takes the new value in its place, a new name goes to the end), widened in that
// order, without building the overlaid map itself. A text or a date among the further values is
// refused before any value is checked, as converting the further values first would.
Definitions run_definitions(const EpiModel& model, const core::RunParameterMap& extra, std::size_t T, std::size_t G) {
  for (const auto& [name, value] : extra) {
    if (std::holds_alternative<std::string>(value) || std::holds_alternative<core::DateTime>(value)) {
      to_parameter_value(name, value);
    }
  }
  Definitions definitions;
  auto add = [&](const std::string& key, const core::ParamValue& value) {
    validate_parameter_shape(key, value, T, G);
    definitions.insert_or_assign(key, resize_parameter(value, T, G));
  };
  for (const auto& [key, value] : model.parameters) {
    if (const core::RunValue* given = extra.get(key)) {
      add(key, to_parameter_value(key, *given));
    } else {
      add(key, value);
    }
  }
  for (const auto& [key, value] : extra) {
    if (!model.parameters.contains(key)) add(key, to_parameter_value(key, value));
  }
  return definitions;
}

// simulate with the layer maps of its dates already resolved (run_simulations computes them once).
Trajectory simulate_with_layers(EpiModel& model, const SimulateOptions& options,
                                const std::vector<core::DateTime>* given_dates,
                                const std::vector<const LayerMap*>* given_layers, core::Rng& rng) {
  if (model.transitions_list.empty()) {
    throw core::InvalidValueError(
        "The model has no transitions defined. Please add transitions before running simulations.");
  }
  std::shared_ptr<const std::vector<core::DateTime>> own_dates;
  if (given_dates == nullptr) {
    own_dates = cached_simulation_dates(options.start_date, options.end_date, options.dt);
    given_dates = own_dates.get();
  }
  const std::vector<core::DateTime>& dates = *given_dates;
  const std::size_t T = dates.size();
  const std::size_t G = model.population.Nk.size();

  InitialConditions default_initial;
  if (!options.initial_conditions_dict) {
    default_initial = model.create_default_initial_conditions(options.percentage_in_agents);
  }
  const InitialConditions& initial =
      options.initial_conditions_dict ? *options.initial_conditions_dict : default_initial;

  std::vector<const LayerMap*> own_layers;
  if (given_layers == nullptr) {
    if (options.contact_matrices) {
      own_layers.reserve(options.contact_matrices->size());
      for (const LayerMap& layers : *options.contact_matrices) own_layers.push_back(&layers);
    } else {
      model.compute_contact_reductions(dates);
      own_layers.reserve(model.Cs.size());
      for (std::size_t i = 0; i < model.Cs.size(); ++i) own_layers.push_back(&model.Cs.at(i));
    }
    given_layers = &own_layers;
  }
  if (given_layers->size() < T) {
    throw core::IndexError(
        fmt::format("{} contact layer maps were given for {} simulation dates", given_layers->size(), T));
  }

  auto definitions = std::make_shared<Definitions>(run_definitions(model, options.parameters, T, G));
  apply_overrides(*definitions, model.overrides, dates);
  model.definitions = definitions;

  const core::Array2D state0 = apply_initial_conditions(model, initial);
  const std::vector<std::string> demographics = group_names(model.population);
  // a run asked only for transition series keeps two states at a time, not every date's
  bool every_state = true;
  if (options.output_series) {
    every_state = detail::check_series_names(model.compartments_idx, model.transitions_idx, demographics, G,
                                             *options.output_series);
  }
  detail::CountsView counts;
  counts.n_steps = T;
  counts.n_compartments = detail::index_rows(model.compartments_idx);
  counts.n_names = detail::index_rows(model.transitions_idx);
  counts.n_groups = G;
  BorrowedBuffers buffers;
  buffers->states.resize((every_state ? T : std::min<std::size_t>(T, 2)) * counts.n_compartments * G);
  buffers->moves.resize(T * counts.n_names * G);
  detail::run_step_loop(T, *given_layers, model, *definitions, state0.data.data(), options.dt,
                        options.apply_linear_approximation, rng, buffers->states.data(), buffers->moves.data(),
                        every_state);
  counts.states = every_state ? buffers->states.data() : nullptr;
  counts.moves = buffers->moves.data();

  // A resampled run reduces its counts to the periods directly; the series are those that
  // resampling the daily trajectory would give.
  Trajectory trajectory;
  detail::Reduction reduction;
  std::shared_ptr<const Calendar> calendar;
  if (options.resample_frequency) calendar = cached_calendar(dates, *options.resample_frequency, options, reduction);
  if (calendar && calendar->periods) {
    reduction.periods = &*calendar->periods;
    trajectory.dates = calendar->labels;
  } else {
    trajectory.dates = dates;
  }
  detail::build_series(counts, model.compartments_idx, model.transitions_idx, demographics, reduction,
                       trajectory.compartments, trajectory.transitions,
                       options.output_series ? &*options.output_series : nullptr);
  trajectory.compartment_idx = model.compartments_idx;
  trajectory.transitions_idx = model.transitions_idx;
  trajectory.parameters = std::move(definitions);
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
  core::Array2D state(detail::index_rows(epimodel.compartments_idx), G, 0.0);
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

  const std::size_t G = epimodel.population.Nk.size();
  const std::size_t C = detail::index_rows(epimodel.compartments_idx);
  const std::size_t names = detail::index_rows(epimodel.transitions_idx);
  if (initial_conditions.rows != C || initial_conditions.cols != G) {
    throw core::InvalidValueError(fmt::format("The initial state is {}x{}, expected {}x{}", initial_conditions.rows,
                                              initial_conditions.cols, C, G));
  }
  if (contact_matrices.size() < T) {
    throw core::IndexError(fmt::format("{} contact layer maps were given for {} steps", contact_matrices.size(), T));
  }

  SimulationCounts out;
  out.n_steps = T;
  out.n_compartments = C;
  out.n_groups = G;
  out.n_names = names;
  out.states.assign(T * C * G, 0.0);
  out.transitions.assign(T * names * G, 0.0);
  detail::run_step_loop(T, contact_matrices, epimodel, parameters, initial_conditions.data.data(), dt,
                        apply_linear_approximation, gen, out.states.data(), out.transitions.data());
  return out;
}

SimulationOutput format_simulation_output(const SimulationCounts& counts, const IndexMap& compartments_idx,
                                          const IndexMap& transitions_idx,
                                          const std::vector<std::string>& demographics) {
  detail::CountsView view;
  view.states = counts.states.data();
  view.moves = counts.transitions.data();
  view.n_steps = counts.n_steps;
  view.n_compartments = counts.n_compartments;
  view.n_names = counts.n_names;
  view.n_groups = counts.n_groups;
  SimulationOutput output;
  detail::build_series(view, compartments_idx, transitions_idx, demographics, detail::Reduction{}, output.compartments,
                       output.transitions);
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
    layers.reserve(Cs.size());
    for (std::size_t i = 0; i < Cs.size(); ++i) layers.push_back(&Cs.at(i));
    for (long i = 0; i < Nsim; ++i) trajectories.push_back(simulate_with_layers(*this, options, &dates, &layers, gen));
  } catch (const std::exception& e) {
    std::throw_with_nested(core::RuntimeError(std::string("Simulation failed: ") + e.what()));
  }
  return SimulationResults(std::move(trajectories), parameters);
}

}  // namespace model
