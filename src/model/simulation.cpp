#include "model/simulation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <variant>

#include "core/errors.hpp"
#include "model/multinomial.hpp"
#include "model/parameters.hpp"
#include "model/rate_functions.hpp"
#include "model/simulation_output.hpp"
#include "model/simulation_results.hpp"
#include "model/step_loop.hpp"
#include "model/workspace.hpp"

namespace model {
namespace {

// A run this long is a mistake in dt or the dates, not a simulation; refusing it beats running
// out of memory.
constexpr double kMaxSteps = 10'000'000.0;

// Buffers larger than this are given back after the run rather than kept.
constexpr std::size_t kKeptBufferBytes = std::size_t{64} << 20;

// The workspace for the length of one run: refused when another unfinished run uses it, and its
// count arrays given back afterwards when they are too large to keep.
class WorkspaceInUse {
 public:
  explicit WorkspaceInUse(Workspace& workspace) : workspace_(workspace) {
    // The check comes before the flag is set, and a constructor that throws runs no destructor, so
    // a refused inner run leaves the outer run's claim in place.
    if (workspace_.in_use) {
      throw core::RuntimeError(
          "A run was given a workspace that an unfinished run is using; a run started inside "
          "another needs a workspace of its own");
    }
    workspace_.in_use = true;
  }
  ~WorkspaceInUse() {
    // Runs on exceptions too, so a failed run does not leave the workspace locked.
    workspace_.in_use = false;
    detail::CountBuffers& counts = workspace_.counts;
    if ((counts.states.capacity() + counts.moves.capacity()) * sizeof(double) > kKeptBufferBytes) {
      counts.states = {};
      counts.moves = {};
    }
  }
  // A copy would clear the flag a second time, possibly while the run still goes on.
  WorkspaceInUse(const WorkspaceInUse&) = delete;
  WorkspaceInUse& operator=(const WorkspaceInUse&) = delete;

 private:
  Workspace& workspace_;
};

std::vector<std::string> group_names(const population::Population& population) {
  // The names are used only when there is exactly one per group; otherwise the groups are called
  // "0", "1" and so on.
  if (population.Nk_names.size() == population.Nk.size()) return population.Nk_names;
  std::vector<std::string> names;
  for (std::size_t g = 0; g < population.Nk.size(); ++g) names.push_back(std::to_string(g));
  return names;
}

// The frequency code of regularly spaced dates as a calendar code, when they have one: "D" for
// steps of one day, "W-<day>" for steps of a week; nothing for any other spacing.
std::optional<std::string> inferred_frequency(const std::vector<core::DateTime>& dates) {
  // Through memo_calendar this also makes a resampled run of fewer than 3 dates fail when its
  // calendar is not yet remembered.
  if (dates.size() < 3) throw core::InvalidValueError("Need at least 3 dates to infer frequency");
  const auto step = dates[1] - dates[0];
  for (std::size_t i = 2; i < dates.size(); ++i) {
    // The comparison is exact, so a single uneven step means no code at all.
    if (dates[i] - dates[i - 1] != step) return std::nullopt;
  }
  const core::Micros day{core::kMicrosPerDay};
  if (step == day) return std::string("D");
  if (step == 7 * day) {
    // Ordered to match c_encoding, where Sunday is 0. Weekly dates that start on a Monday give
    // "W-MON".
    static const char* const kDays[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    return std::string("W-") + kDays[std::chrono::weekday(core::floor_to_day(dates[0])).c_encoding()];
  }
  return std::nullopt;
}

// The dates of a range and step, remembered for the next run of the same range and step.
const std::vector<core::DateTime>& memo_simulation_dates(detail::CalendarMemo& memo, const DateLike& start,
                                                         const DateLike& end, double dt) {
  if (!memo.dates_ready || memo.dt != dt || memo.start != start || memo.end != end) {
    // Cleared before the work starts: if computing or copying throws, the half-written memo is not
    // taken for a valid one next time.
    memo.dates_ready = false;
    memo.dates = compute_simulation_dates(start, end, std::nullopt, dt);
    memo.start = start;
    memo.end = end;
    memo.dt = dt;
    memo.dates_ready = true;
  }
  // The reference points into the memo and holds only until a call with another range or step
  // replaces the dates.
  return memo.dates;
}

// How a resampled run reduces its rows to periods, all but the periods themselves.
void parse_reduction(const SimulateOptions& options, detail::Reduction& reduction) {
  // The order decides which error is reported when several options are wrong: the fill method
  // first, then compartments, then transitions.
  reduction.fill = resampling::parse_fill(options.fill_method);
  reduction.compartments = resampling::parse_reduce(options.resample_aggregation_compartments);
  reduction.transitions = resampling::parse_reduce(options.resample_aggregation_transitions);
}

// The calendar of the options' resampling frequency; when the run is resampled, also the rest of
// its reduction, checked between the dates and the frequency as working them out anew checks them.
const detail::Calendar& memo_calendar(detail::CalendarMemo& memo, const std::vector<core::DateTime>& dates,
                                      const std::string& frequency, const SimulateOptions& options,
                                      detail::Reduction& reduction) {
  if (memo.calendar_ready && memo.frequency == frequency && memo.calendar_dates == dates) {
    // The reduction options are not part of the memo's key, so they are parsed again on a hit.
    // Without periods they stay unread, just as on a miss.
    if (memo.calendar.periods) parse_reduction(options, reduction);
  } else {
    memo.calendar_ready = false;
    detail::Calendar calendar;
    // An empty optional differs from every string, so irregular dates are grouped too. When the
    // spacing already has the wanted code, as with daily dates and "D", periods stays empty and
    // the caller keeps the dates as they are.
    if (inferred_frequency(dates) != frequency) {
      // Parsed before the frequency, so a bad fill method is reported ahead of a bad frequency.
      parse_reduction(options, reduction);
      calendar.periods = resampling::periods_of(dates, resampling::parse_frequency_or_throw(frequency));
      calendar.labels.reserve(calendar.periods->labels.size());
      for (core::Date label : calendar.periods->labels) calendar.labels.push_back(core::to_datetime(label));
    }
    // Built in a local first and marked ready last, so a throw above leaves no partly filled
    // calendar in use.
    memo.calendar = std::move(calendar);
    memo.calendar_dates = dates;
    memo.frequency = frequency;
    memo.calendar_ready = true;
  }
  return memo.calendar;
}

// Whether two values are the same, bit for bit (a widened -0 differs from a widened 0).
bool same_bits(const core::ParamValue& a, const core::ParamValue& b) {
  auto same_doubles = [](const double* x, const double* y, std::size_t n) {
    return n == 0 || std::memcmp(x, y, n * sizeof(double)) == 0;
  };
  if (a.index() != b.index()) return false;
  if (const auto* number = std::get_if<double>(&a)) return same_doubles(number, &std::get<double>(b), 1);
  if (const auto* series = std::get_if<core::Series>(&a)) {
    const auto& other = std::get<core::Series>(b);
    return series->size() == other.size() && same_doubles(series->data(), other.data(), series->size());
  }
  const auto& array = std::get<core::Array2D>(a);
  const auto& other = std::get<core::Array2D>(b);
  return array.rows == other.rows && array.cols == other.cols &&
         same_doubles(array.data.data(), other.data.data(), array.data.size());
}

// The definitions of the model's parameter map overlaid with the run's further values (a name
// already present takes the new value in its place, a new name goes to the end), widened in that
// order, without building the overlaid map itself. A text or a date among the further values is
// refused before any value is checked, as converting the further values first would.
// They are written into `written`: over its arrays when it holds the names this run defines, in
// the order it defines them (an earlier run's definitions, taken over), leaving an array as it is
// when its entry was widened from the same value for the same size; anew otherwise. The model's
// overrides are then written over the arrays, which makes `written` forget what they came from.
// Without overrides, `written` lists the arrays widened from a number or from one row.
void run_definitions(const EpiModel& model, const core::RunParameterMap& extra,
                     const std::vector<core::DateTime>& dates, std::size_t G, detail::WrittenDefinitions& written) {
  const std::size_t T = dates.size();
  Definitions& definitions = *written.map;
  // cleared first: a run that fails below leaves no pointers into arrays it may have replaced
  written.alike.clear();
  for (const auto& [name, value] : extra) {
    if (std::holds_alternative<std::string>(value) || std::holds_alternative<core::DateTime>(value)) {
      to_parameter_value(name, value);
    }
  }
  std::size_t count = 0;
  bool same_names = true;
  auto same_name_next = [&](const std::string& key) {
    same_names = same_names && count < definitions.size() && (definitions.begin() + count)->first == key;
    ++count;
  };
  for (const auto& [key, value] : model.parameters) same_name_next(key);
  for (const auto& [key, value] : extra) {
    if (!model.parameters.contains(key)) same_name_next(key);
  }
  if (!same_names || count != definitions.size()) definitions = Definitions();
  if (definitions.empty() || written.T != T || written.G != G) written.sources.clear();
  written.sources.resize(count);
  written.T = T;
  written.G = G;
  std::size_t position = 0;
  auto add = [&](const std::string& key, const core::ParamValue& value) {
    validate_parameter_shape(key, value, T, G);
    std::optional<core::ParamValue>& source = written.sources[position];
    if (!(source && same_bits(*source, value))) {
      source.reset();
      if (position < definitions.size()) {
        resize_parameter_into(value, T, G, (definitions.begin() + position)->second);
      } else {
        definitions.insert_or_assign(key, resize_parameter(value, T, G));
      }
      source = value;
    }
    ++position;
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
  if (!model.overrides.empty()) {
    for (auto& source : written.sources) source.reset();
    apply_overrides(definitions, model.overrides, dates);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const core::ParamValue& source = *written.sources[i];
    const auto* array = std::get_if<core::Array2D>(&source);
    if (std::holds_alternative<double>(source) || (array != nullptr && array->rows == 1)) {
      written.alike.push_back(&(definitions.begin() + i)->second);
    }
  }
}

// The definitions a run writes into: one of the workspace's two that nobody else holds (not the
// model, whose definitions are the last run's until this one succeeds, nor a trajectory the caller
// kept), so that its arrays are reused; new ones otherwise. What anybody holds never changes.
detail::WrittenDefinitions& definitions_to_write(Workspace& workspace) {
  for (detail::WrittenDefinitions& slot : workspace.definitions) {
    if (slot.map && slot.map.use_count() == 1) return slot;
  }
  detail::WrittenDefinitions& slot = workspace.definitions[0].map ? workspace.definitions[1] : workspace.definitions[0];
  slot = detail::WrittenDefinitions{std::make_shared<Definitions>(), {}, 0, 0, {}};
  return slot;
}

// simulate with the layer maps of its dates already resolved (run_simulations computes them once).
Trajectory simulate_with_layers(EpiModel& model, Workspace& workspace, const SimulateOptions& options,
                                const std::vector<core::DateTime>* given_dates,
                                const std::vector<const LayerMap*>* given_layers, core::Rng& rng) {
  if (model.transitions_list.empty()) {
    throw core::InvalidValueError(
        "The model has no transitions defined. Please add transitions before running simulations.");
  }
  WorkspaceInUse in_use(workspace);
  if (given_dates == nullptr) {
    given_dates = &memo_simulation_dates(workspace.calendar, options.start_date, options.end_date, options.dt);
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

  detail::WrittenDefinitions& written = definitions_to_write(workspace);
  const std::shared_ptr<Definitions> definitions = written.map;
  run_definitions(model, options.parameters, dates, G, written);
  model.definitions = definitions;

  const core::Array2D state0 = apply_initial_conditions(model, initial);
  const std::vector<std::string> demographics = group_names(model.population);
  // a run asked only for transition series keeps two states at a time, not every date's
  bool every_state = true;
  if (options.output_series) {
    every_state = detail::check_series_names(workspace.series, model.compartments_idx, model.transitions_idx,
                                             demographics, G, *options.output_series);
  }
  detail::CountsView counts;
  counts.n_steps = T;
  counts.n_compartments = detail::index_rows(model.compartments_idx);
  counts.n_names = detail::index_rows(model.transitions_idx);
  counts.n_groups = G;
  detail::CountBuffers& buffers = workspace.counts;
  buffers.states.resize((every_state ? T : std::min<std::size_t>(T, 2)) * counts.n_compartments * G);
  buffers.moves.resize(T * counts.n_names * G);
  detail::LoopInput input;
  input.T = T;
  input.contact_matrices = *given_layers;
  input.epimodel = &model;
  input.parameters = definitions.get();
  input.initial = state0.data.data();
  input.dt = options.dt;
  input.apply_linear_approximation = options.apply_linear_approximation;
  input.rate_cache = &workspace.rates;
  input.alike_by_writing = written.alike;
  detail::run_step_loop(workspace.loop, input, rng, buffers.states.data(), buffers.moves.data(), every_state);
  counts.states = every_state ? buffers.states.data() : nullptr;
  counts.moves = buffers.moves.data();

  // A resampled run reduces its counts to the periods directly; the series are those that
  // resampling the daily trajectory would give.
  Trajectory trajectory;
  detail::Reduction reduction;
  const detail::Calendar* calendar = nullptr;
  if (options.resample_frequency) {
    calendar = &memo_calendar(workspace.calendar, dates, *options.resample_frequency, options, reduction);
  }
  if (calendar && calendar->periods) {
    reduction.periods = &*calendar->periods;
    trajectory.dates = calendar->labels;
  } else {
    trajectory.dates = dates;
  }
  detail::build_series(workspace.series, counts, model.compartments_idx, model.transitions_idx, demographics, reduction,
                       trajectory.compartments, trajectory.transitions,
                       options.output_series ? &*options.output_series : nullptr);
  trajectory.compartment_idx = model.compartments_idx;
  trajectory.transitions_idx = model.transitions_idx;
  trajectory.parameters = definitions;
  return trajectory;
}

}  // namespace

std::vector<core::DateTime> compute_simulation_dates(const DateLike& start_date, const DateLike& end_date,
                                                     std::optional<long> steps, double dt) {
  // Written as a negation so that NaN is refused along with zero and negative values; infinity
  // needs the second test.
  if (!(dt > 0.0) || !std::isfinite(dt)) {
    throw core::InvalidValueError(fmt::format("dt must be a positive number of days, got {}", dt));
  }
  const core::DateTime start = to_datetime(start_date);
  // Converted even when `steps` is given, though it then has no effect on the dates.
  const core::DateTime end = to_datetime(end_date);
  double n_steps = 0.0;
  if (steps) {
    n_steps = static_cast<double>(*steps);
  } else {
    // Cut toward zero, so the end date is reached only when dt divides the range: 10 days with dt
    // = 3 gives 3 steps and dates at days 0, 3, 6 and 9.
    n_steps = std::trunc(core::days_between(start, end) / dt);
  }
  // Checked before the cast to long and before any date is stored. The limit itself is refused as
  // well.
  if (n_steps >= kMaxSteps) {
    throw core::InvalidValueError(
        fmt::format("dt = {} gives {} simulation steps, more than the {} a run may take", dt, n_steps, kMaxSteps));
  }
  std::vector<core::DateTime> dates;
  // Inclusive, so n steps give n + 1 dates, and an end at least one dt before the start gives
  // none. Each date is worked out from the start, so rounding does not build up from step to step.
  for (long k = 0; k <= static_cast<long>(n_steps); ++k)
    dates.push_back(core::add_days(start, static_cast<double>(k) * dt));
  return dates;
}

core::Array2D apply_initial_conditions(const EpiModel& epimodel, const InitialConditions& initial_conditions_dict) {
  const std::size_t G = epimodel.population.Nk.size();
  // Starts at zero, so compartments without an initial condition are empty. Names that are not
  // compartments of the model are never looked at and raise no error.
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
      // A single value is repeated, not shared out: 100 with 3 groups puts 100 into each of them.
      const double value = values->size() == 1 ? values->front() : (*values)[g];
      if (!std::isfinite(value)) {
        throw core::InvalidValueError(
            fmt::format("The initial condition of compartment '{}' must be a finite number, got {}", name, value));
      }
      // States hold whole individuals, so fractions are dropped: 10.7 becomes 10. The group's
      // total can end up slightly lower than the values given.
      state(row, g) = std::trunc(value);
    }
  }
  return state;
}

SimulationCounts stochastic_simulation(std::size_t T, std::span<const LayerMap* const> contact_matrices,
                                       const EpiModel& epimodel, const Definitions& parameters,
                                       const core::Array2D& initial_conditions, double dt,
                                       bool apply_linear_approximation, core::Rng* rng) {
  // Entropy is drawn only when the caller gave no generator. A given one is used by reference and
  // advances, so a second call with it continues the sequence instead of repeating it.
  core::Rng fresh = rng == nullptr ? core::Rng::from_entropy() : core::Rng();
  core::Rng& gen = rng == nullptr ? fresh : *rng;

  const std::size_t G = epimodel.population.Nk.size();
  const std::size_t C = detail::index_rows(epimodel.compartments_idx);
  const std::size_t names = detail::index_rows(epimodel.transitions_idx);
  // The loop gets the state as a bare pointer with no shape, so a mismatch has to be caught here.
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
  // Both arrays reach their full size before the loop, which writes through raw pointers and
  // cannot grow them.
  out.states.assign(T * C * G, 0.0);
  out.transitions.assign(T * names * G, 0.0);
  detail::LoopBuffers buffers;
  detail::LoopInput input;
  input.T = T;
  input.contact_matrices = contact_matrices;
  input.epimodel = &epimodel;
  input.parameters = &parameters;
  input.initial = initial_conditions.data.data();
  input.dt = dt;
  input.apply_linear_approximation = apply_linear_approximation;
  detail::run_step_loop(buffers, input, gen, out.states.data(), out.transitions.data());
  return out;
}

SimulationOutput format_simulation_output(const SimulationCounts& counts, const IndexMap& compartments_idx,
                                          const IndexMap& transitions_idx,
                                          const std::vector<std::string>& demographics) {
  // The view only borrows the arrays, so `counts` must stay alive and unchanged until the series
  // are built.
  detail::CountsView view;
  view.states = counts.states.data();
  view.moves = counts.transitions.data();
  view.n_steps = counts.n_steps;
  view.n_compartments = counts.n_compartments;
  view.n_names = counts.n_names;
  view.n_groups = counts.n_groups;
  SimulationOutput output;
  detail::SeriesCache cache;
  // A default Reduction has no periods, so the series keep one entry per step.
  detail::build_series(cache, view, compartments_idx, transitions_idx, demographics, detail::Reduction{},
                       output.compartments, output.transitions);
  return output;
}

Trajectory simulate(EpiModel& epimodel, Workspace& workspace, const SimulateOptions& options) {
  core::Rng fresh = options.rng == nullptr ? core::Rng::from_entropy() : core::Rng();
  core::Rng& rng = options.rng == nullptr ? fresh : *options.rng;
  // Dates given in the options are passed by pointer and used as they are, in place of the range;
  // no layers are passed, so they are settled inside.
  return simulate_with_layers(epimodel, workspace, options,
                              options.simulation_dates ? &*options.simulation_dates : nullptr, nullptr, rng);
}

Trajectory simulate(EpiModel& epimodel, const SimulateOptions& options) {
  // Lives for this call only, so nothing is remembered for the next one. Repeated runs gain from
  // the overload that takes a workspace.
  Workspace workspace;
  return simulate(epimodel, workspace, options);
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
    // Settled once here; left empty, it would make each run work out the defaults again.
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
    // Must come before the pointers into Cs are taken. The runs below receive those layers and so
    // do not recompute Cs, which could leave the pointers dangling.
    compute_contact_reductions(dates);
    std::vector<const LayerMap*> layers;
    layers.reserve(Cs.size());
    for (std::size_t i = 0; i < Cs.size(); ++i) layers.push_back(&Cs.at(i));
    // Shared by the runs, so buffers, compiled rates and the resampling calendar carry over from
    // one to the next.
    Workspace workspace;
    // Zero or a negative Nsim runs nothing and gives results without trajectories. The runs draw
    // from one generator in turn, so a seeded generator reproduces the whole series of runs, and
    // run i depends on the ones before it.
    for (long i = 0; i < Nsim; ++i) {
      trajectories.push_back(simulate_with_layers(*this, workspace, options, &dates, &layers, gen));
    }
  } catch (const std::exception& e) {
    // The original exception stays nested inside, so its type can still be recovered. One failed
    // run ends the call, and the trajectories already finished are dropped.
    std::throw_with_nested(core::RuntimeError(std::string("Simulation failed: ") + e.what()));
  }
  // Passes the model's parameters as they were set, not the widened definitions with overrides
  // that each trajectory carries.
  return SimulationResults(std::move(trajectories), parameters);
}

}  // namespace model
