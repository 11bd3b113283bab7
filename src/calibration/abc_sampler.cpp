/*
 * Calibrates by rejection or top fraction in serial loops and projects the resulting posterior.
 * Each loop draws a parameter vector from the sampler's generator, runs it on a separate stream
 * keyed by generation and index, and measures its distance to the observed data. calibrate stores
 * the finished record in results, which run_projections needs and extends. A checkpoint holds
 * vectors, distances, indices and the generator's state but no outputs, so a resumed run remakes
 * those it needs from vector and index; vector, distance and index must therefore stay aligned.
 */
#include "calibration/abc_sampler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>

#include "calibration/fruitless_guard.hpp"
#include "calibration/strategy_options.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/number_format.hpp"
#include "core/quantile.hpp"

namespace calibration {
namespace {

void print_line(const std::string& line) { print_progress_line(line); }

// Snapshots a serial pass. The values are flattened row after row, in param_names order, and the
// generator's state is taken after the draws made so far, so a resumed run goes on with the next
// draw. The rejection loop adds the guard's run lengths itself.
PassProgress pass_progress(const std::string& strategy, std::int64_t simulations, double elapsed, const core::Rng& rng,
                           const std::vector<double>& values, const std::vector<double>& distances,
                           const std::vector<std::int64_t>& indices) {
  PassProgress p;
  p.strategy = strategy;
  p.simulations = simulations;
  p.elapsed_seconds = elapsed;
  p.rng_state = rng.state();
  p.values = values;
  p.distances = distances;
  p.indices = indices;
  return p;
}

}  // namespace

// Collects the names of invalid priors once, up front, so that each failure message can end with
// them as a possible cause. Priors must not be null here; the ABCSampler constructor rejects
// those.
FruitlessGuard::FruitlessGuard(const FruitlessLimits& limits, double epsilon, const PriorMap& priors, bool enabled)
    : limits_(limits), epsilon_(epsilon), enabled_(enabled) {
  std::vector<std::string> invalid;
  for (const auto& [name, prior] : priors) {
    if (!prior->is_valid()) invalid.push_back(name);
  }
  if (!invalid.empty()) {
    note_ = fmt::format(" (the priors of {} have invalid parameters and draw NaN)", fmt::join(invalid, ", "));
  }
}

void FruitlessGuard::fail_nan() const {
  throw core::RuntimeError(fmt::format(
      "Calibration stopped: the last {} simulations all had a NaN distance, so none can be accepted; the simulated "
      "output cannot be compared with the observed data (for instance, no simulated date overlaps an observed date){}",
      limits_.nan_distances, note_));
}

void FruitlessGuard::fail_tolerance() const {
  throw core::RuntimeError(fmt::format(
      "Calibration stopped: {} simulations in a row were not accepted at the tolerance {}; no simulation seems able "
      "to meet it{}",
      limits_.rejected_simulations, core::format_number(epsilon_), note_));
}

void FruitlessGuard::fail_proposals() const {
  throw core::RuntimeError(fmt::format(
      "Calibration stopped: {} candidates in a row fell outside the support of the priors; the perturbation kernels "
      "cannot propose values that the priors allow{}",
      limits_.rejected_proposals, note_));
}

Clock steady_clock_seconds() {
  // The steady clock never goes backwards, so a change of the system's time cannot disturb elapsed
  // times or the time limit.
  return [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
}

std::string format_elapsed(double seconds) {
  // Negative durations become 0, and so does NaN, because std::max returns its first argument when
  // the comparison is false. For example, 3725.9 gives 3725 and then 01:02:05.
  const auto s = static_cast<std::int64_t>(std::max(0.0, std::floor(seconds)));
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s % 3600) / 60, s % 60);
}

core::Table particles_table(const core::Array2D& particles, const std::vector<std::string>& param_names) {
  core::Table table;
  // Column c of the matrix belongs to param_names[c]. Without parameters the table has no columns
  // and so cannot tell how many particles there were, which is why run_projections then counts the
  // weights.
  for (std::size_t c = 0; c < param_names.size(); ++c) {
    core::NumberColumn column(particles.rows);
    for (std::size_t r = 0; r < particles.rows; ++r) column[r] = particles(r, c);
    table.set_column(param_names[c], std::move(column));
  }
  return table;
}

ABCSampler::ABCSampler(SimulationFunction simulation_function_in, PriorMap priors_in,
                       core::RunParameterMap parameters_in, OutputValue observed_data_in,
                       DistanceFunction distance_function_in)
    : simulation_function(std::move(simulation_function_in)),
      priors(std::move(priors_in)),
      parameters(std::move(parameters_in)),
      observed_data(make_observation_record(std::move(observed_data_in))),
      distance_function(std::move(distance_function_in)),
      clock_(steady_clock_seconds()) {
  // The map's iteration order fixes param_names, and with it the layout of each parameter vector,
  // particle row and checkpoint.
  for (const auto& [name, prior] : priors) {
    // Must come before the is_continuous call below, which dereferences the prior.
    if (!prior) throw core::InvalidValueError("The prior of " + name + " is missing");
    param_names.push_back(name);
    (prior->is_continuous() ? continuous_params : discrete_params).push_back(name);
  }
}

core::Rng& ABCSampler::rng() { return rng_ ? *rng_ : core::process_rng(); }

CalibrationResults ABCSampler::calibrate(const std::string& strategy, const Options& options) {
  using Strategy = CalibrationResults (ABCSampler::*)(const Options&);
  // The strategies share one signature so that they can be looked up by name. A new one needs an
  // entry here and a mention in the error text below.
  static const std::pair<const char*, Strategy> kStrategies[] = {
      {"smc", &ABCSampler::run_smc},
      {"rejection", &ABCSampler::run_rejection},
      {"top_fraction", &ABCSampler::run_top_fraction},
  };
  for (const auto& [name, method] : kStrategies) {
    if (strategy == name) {
      // Assigned only after the strategy returns, so a calibration that throws leaves the earlier
      // record in place.
      results = (this->*method)(options);
      return *results;
    }
  }
  throw core::InvalidValueError("Unknown strategy: " + strategy +
                                ". Must be one of ['smc', 'rejection', 'top_fraction']");
}

std::vector<double> ABCSampler::_sample_parameters() { return sample_prior(priors, param_names, rng()); }

core::RunParameterMap ABCSampler::_build_parameters(const std::vector<double>& vector) const {
  core::RunParameterMap map = parameters;
  // A calibrated value replaces a fixed parameter of the same name.
  for (std::size_t i = 0; i < param_names.size(); ++i) map.insert_or_assign(param_names[i], vector[i]);
  return map;
}

// The output's type is a map by construction, so the map check of a dynamically typed
// output has nothing left to reject here.
SimulationOutput ABCSampler::_run_simulation(const std::vector<double>& vector) {
  // The index is used up before the simulation runs, while the tally below counts only simulations
  // that return. The simulation's draws come from gen alone, so how many it makes does not shift
  // the sampler's own generator.
  core::Rng gen = stream(core::StreamPurpose::simulation, static_cast<std::uint64_t>(generation_),
                         static_cast<std::uint64_t>(next_simulation_++));
  SimulationOutput output = simulation_function(_build_parameters(vector), gen);
  ++tally.counted;
  return output;
}

core::Rng ABCSampler::stream(core::StreamPurpose purpose, std::uint64_t a, std::uint64_t b) {
  // Kept after the first use so that later streams of this sampler derive from the same seed. rng_
  // is not touched, so the prior draws keep their own source.
  if (!seed_) seed_ = core::entropy_seed();  // unseeded: the simulations' streams still differ run to run
  return core::stream(*seed_, purpose, a, b);
}

CalibrationResults ABCSampler::_create_results(const std::string& strategy, core::Table posterior,
                                               std::vector<double> weights, std::vector<double> distances,
                                               std::vector<SimulationOutput> outputs) const {
  // Files a single population under generation 0. Table, weights, distances and outputs must have
  // the same order, since entry k of each describes the same particle.
  CalibrationResults record;
  record.calibration_strategy = strategy;
  record.posterior_distributions.insert_or_assign(0, std::move(posterior));
  record.selected_trajectories.insert_or_assign(0, std::move(outputs));
  record.observed_data = observed_data;
  record.priors = priors;
  record.distances.insert_or_assign(0, std::move(distances));
  record.weights.insert_or_assign(0, std::move(weights));
  return record;
}

bool ABCSampler::_check_stopping_conditions(std::optional<double> current_epsilon,
                                            std::optional<double> minimum_epsilon, double start_time,
                                            std::optional<double> max_time, std::int64_t n_simulations,
                                            std::optional<std::int64_t> total_simulations_budget) const {
  // An epsilon of 0 on either side switches this test off, just like an absent one. The comparison
  // is strict, so reaching the minimum exactly does not stop the run.
  if (minimum_epsilon && *minimum_epsilon != 0.0 && current_epsilon && *current_epsilon != 0.0 &&
      *current_epsilon < *minimum_epsilon) {
    print_line("Minimum epsilon reached");
    return true;
  }
  if (max_time && *max_time != 0.0 && now() - start_time > *max_time) {
    print_line("Maximum time reached");
    return true;
  }
  // Strict as well: the rejection loop asks before each simulation, so with a budget of 100 it
  // stops once 101 have been counted.
  if (total_simulations_budget && *total_simulations_budget != 0 && n_simulations > *total_simulations_budget) {
    print_line("Total simulations budget reached");
    return true;
  }
  return false;
}

// Draws from the priors until enough particles lie below the tolerance or a limit ends the loop. A
// limit does not discard anything: the record then holds the fewer particles accepted so far,
// possibly none.
CalibrationResults ABCSampler::run_rejection(const Options& options) {
  const RejectionOptions o = read_rejection_options(options);
  const NumberOption& epsilon = o.epsilon;
  const std::int64_t num_particles = o.num_particles;
  const auto& max_time = o.max_time;
  const auto& budget = o.budget;
  const bool verbose = o.verbose;
  const std::int64_t interval = o.interval;

  if (verbose) {
    print_line(fmt::format("Starting ABC rejection sampling with {} particles and epsilon threshold {}", num_particles,
                           epsilon_text(epsilon)));
  }
  double start = now();
  start_generation(0);
  std::int64_t count = 0;
  std::vector<SimulationOutput> outputs;
  std::vector<double> distances;
  std::vector<std::vector<double>> accepted_values;
  std::vector<double> accepted_flat;        // the same, row after row, for a checkpoint
  std::vector<std::int64_t> simulation_of;  // each accepted particle's simulation
  // A limit that is set bounds the loop by itself; without one, the guard does.
  const bool limited = (max_time && *max_time != 0.0) || (budget && *budget != 0);
  FruitlessGuard guard(fruitless_limits, epsilon.value, priors, !limited);
  // Distances are the measure of progress because they are filled on each acceptance, whereas
  // accepted_flat and simulation_of grow only when checkpoints are wanted.
  auto num_accepted = [&] { return static_cast<std::int64_t>(distances.size()); };
  if (resume_pass_from) {
    const PassProgress& p = *resume_pass_from;
    accepted_values = restore_pass(p, "rejection");
    // Progress is reported only while particles are still wanted, so one that is already full does
    // not fit these options.
    if (static_cast<std::int64_t>(p.distances.size()) >= num_particles) {
      refuse_progress(fmt::format("it holds {} accepted particles of {}", p.distances.size(), num_particles));
    }
    // The checkpoint carries no outputs, so each accepted one is simulated again from its vector
    // and its original index.
    for (std::size_t k = 0; k < accepted_values.size(); ++k) {
      outputs.push_back(remake_simulation(accepted_values[k], p.indices[k]));
    }
    accepted_flat = p.values;
    distances = p.distances;
    simulation_of = p.indices;
    count = p.simulations;
    // The guard counts consecutive failures, so a run of them must continue across the stop
    // instead of starting from zero.
    guard.carry_over(p.nan_run, p.rejected_run);
    // Moves the start back by the time already spent, so that the time limit covers both parts:
    // after 40 seconds before the stop, a limit of 60 leaves 20.
    start = now() - p.elapsed_seconds;
  }

  while (num_accepted() < num_particles) {
    // Checked before drawing, so a stop wastes no simulation. The tolerance is fixed in this
    // strategy, hence no epsilon to compare.
    if (_check_stopping_conditions(std::nullopt, std::nullopt, start, max_time, count, budget)) break;
    std::vector<double> theta = _sample_parameters();
    SimulationOutput output = _run_simulation(theta);
    const double distance = distance_function(observed_data, output);
    ++count;
    // Strict, so a distance equal to the tolerance is rejected. NaN compares false and is rejected
    // too; the guard receives the distance so that it can tell the two cases apart.
    if (distance < epsilon.value) {
      outputs.push_back(std::move(output));
      distances.push_back(distance);
      if (on_pass_progress) {
        accepted_flat.insert(accepted_flat.end(), theta.begin(), theta.end());
        // count has already been raised, so the simulation's zero-based stream index is count - 1:
        // the first simulation has index 0.
        simulation_of.push_back(count - 1);
      }
      // Moved last, because the checkpoint copy above still reads theta.
      accepted_values.push_back(std::move(theta));
      guard.accepted();
    } else {
      guard.rejected(distance);
    }
    if (verbose && count % interval == 0) {
      print_line(fmt::format("\tSimulations: {}, Accepted: {}, Acceptance rate: {}%", count, num_accepted(),
                             rate_text(num_accepted(), count)));
    }
    // Comes after the guard and the lists are updated, so the snapshot describes whole simulations
    // only. None is made once the last particle is in, as there is nothing left to resume.
    if (on_pass_progress && count % interval == 0 && num_accepted() < num_particles) {
      PassProgress p = pass_progress("rejection", count, now() - start, rng(), accepted_flat, distances, simulation_of);
      p.nan_run = guard.nan_run();
      p.rejected_run = guard.rejected_run();
      on_pass_progress(p);
    }
  }
  if (verbose) {
    print_line(fmt::format("\tFinal: {} particles accepted from {} simulations ({}% acceptance rate)", num_accepted(),
                           count, rate_text(num_accepted(), count)));
  }

  core::Array2D particles(accepted_values.size(), param_names.size());
  for (std::size_t r = 0; r < accepted_values.size(); ++r) {
    std::copy(accepted_values[r].begin(), accepted_values[r].end(), particles.row(r));
  }
  // Equal weights that sum to 1. With nothing accepted the quotient is infinite, but the vector is
  // empty and does not store it.
  std::vector<double> weights(distances.size(), 1.0 / static_cast<double>(distances.size()));
  // Must precede _create_results, which takes the weights over by move.
  GenerationDiagnostics row = diagnose_generation(1, epsilon.value, count, weights, now() - start);
  CalibrationResults record = _create_results("rejection", particles_table(particles, param_names), std::move(weights),
                                              std::move(distances), std::move(outputs));
  record.diagnostics.push_back(row);
  return record;
}

// Runs a fixed number of simulations and only then derives the threshold from their distances.
// Outputs are held until the end because no particle can be ruled out earlier; neither a time
// limit nor a budget is consulted.
CalibrationResults ABCSampler::run_top_fraction(const Options& options) {
  const TopFractionOptions o = read_top_fraction_options(options);
  const double top_fraction = o.top_fraction;
  const std::int64_t nsim = o.nsim;
  const bool verbose = o.verbose;
  const std::string& percent = o.percent;

  if (verbose) {
    print_line(
        fmt::format("Starting ABC top fraction selection with {} simulations and top {}% selected", nsim, percent));
  }
  // About ten progress points: 250 simulations give one every 25. Below 10 the division yields 0,
  // which the modulo in the loop could not take, so the interval is at least 1.
  const std::int64_t interval = std::max<std::int64_t>(1, nsim / 10);
  double start = now();
  start_generation(0);
  core::Array2D all_particles(static_cast<std::size_t>(nsim), param_names.size());
  std::vector<SimulationOutput> all_outputs;
  std::vector<double> all_distances;
  all_outputs.reserve(static_cast<std::size_t>(nsim));
  all_distances.reserve(static_cast<std::size_t>(nsim));
  std::int64_t resumed = 0;  // the simulations before a stop, whose outputs are remade when selected
  if (resume_pass_from) {
    const PassProgress& p = *resume_pass_from;
    const std::vector<std::vector<double>> rows = restore_pass(p, "top_fraction");
    if (p.simulations >= nsim) refuse_progress(fmt::format("it holds {} simulations of {}", p.simulations, nsim));
    for (std::size_t k = 0; k < rows.size(); ++k) {
      // Row k must be simulation k, because a position in these lists later serves as the stream
      // index for remaking an output.
      if (p.indices[k] != static_cast<std::int64_t>(k)) refuse_progress("it does not hold every simulation so far");
      std::copy(rows[k].begin(), rows[k].end(), all_particles.row(k));
    }
    if (static_cast<std::int64_t>(rows.size()) != p.simulations) {
      refuse_progress("it does not hold every simulation so far");
    }
    resumed = p.simulations;
    all_distances = p.distances;
    // Empty placeholders keep all_outputs aligned with the simulation numbers, so the next
    // push_back lands at index resumed.
    all_outputs.resize(static_cast<std::size_t>(resumed));
    start = now() - p.elapsed_seconds;
  }
  // n counts from 1 and rows from 0: after 40 resumed simulations the loop starts at n = 41 and
  // fills row 40.
  for (std::int64_t n = resumed + 1; n <= nsim; ++n) {
    const std::vector<double> theta = _sample_parameters();
    std::copy(theta.begin(), theta.end(), all_particles.row(static_cast<std::size_t>(n - 1)));
    all_outputs.push_back(_run_simulation(theta));
    all_distances.push_back(distance_function(observed_data, all_outputs.back()));
    if (verbose && n % interval == 0) {
      print_line(fmt::format("\tProgress: {}/{} simulations completed ({:.1f}%)", n, nsim,
                             static_cast<double>(n) / static_cast<double>(nsim) * 100.0));
    }
    if (on_pass_progress && n % interval == 0 && n < nsim) {
      const auto made = static_cast<std::size_t>(n);
      std::vector<std::int64_t> indices(made);
      for (std::size_t k = 0; k < made; ++k) indices[k] = static_cast<std::int64_t>(k);
      // Copies only the rows filled so far; the matrix was allocated for all nsim simulations.
      const std::vector<double> values(
          all_particles.data.begin(),
          all_particles.data.begin() + static_cast<std::ptrdiff_t>(made * param_names.size()));
      on_pass_progress(pass_progress("top_fraction", n, now() - start, rng(), values, all_distances, indices));
    }
  }

  const double threshold = core::quantile_propagate_nan(all_distances, top_fraction);
  std::vector<std::size_t> selected;
  for (std::size_t i = 0; i < all_distances.size(); ++i) {
    // Ties at the threshold are all kept, so more than the requested fraction can be selected. A
    // NaN distance is never selected, and a NaN threshold would select nothing.
    if (all_distances[i] <= threshold) selected.push_back(i);
  }
  if (verbose) {
    print_line(fmt::format("\tSelected {} particles (top {}%) with distance threshold {:.6f}", selected.size(), percent,
                           threshold));
  }

  std::vector<double> weights(selected.size(), 1.0 / static_cast<double>(selected.size()));
  // The threshold found takes the place of a tolerance in the diagnostics. As in rejection, this
  // reads the weights before they are moved.
  GenerationDiagnostics row = diagnose_generation(1, threshold, nsim, weights, now() - start);
  core::Array2D particles(selected.size(), param_names.size());
  std::vector<SimulationOutput> outputs;
  std::vector<double> distances;
  for (std::size_t r = 0; r < selected.size(); ++r) {
    const double* values = all_particles.row(selected[r]);
    std::copy(values, values + param_names.size(), particles.row(r));
    const auto index = static_cast<std::int64_t>(selected[r]);
    // Simulations from before a stop have only a placeholder, so they are run again; just the
    // selected ones incur that cost. The others can be moved out, since each index is selected at
    // most once.
    outputs.push_back(index < resumed
                          ? remake_simulation(std::vector<double>(values, values + param_names.size()), index)
                          : std::move(all_outputs[selected[r]]));
    distances.push_back(all_distances[selected[r]]);
  }
  CalibrationResults record = _create_results("top_fraction", particles_table(particles, param_names),
                                              std::move(weights), std::move(distances), std::move(outputs));
  record.diagnostics.push_back(row);
  return record;
}

// Resamples posterior rows with replacement, in proportion to their weights, and simulates each
// one. The projections are stored only after the last simulation, so an exception on the way
// leaves results unchanged.
CalibrationResults ABCSampler::run_projections(const core::RunParameterMap& projection_parameters,
                                               std::int64_t iterations, std::optional<int> generation,
                                               const std::string& scenario_id) {
  // Calling a run_ strategy directly does not fill results; it takes calibrate or an assigned
  // record.
  if (!results) throw core::RuntimeError("No calibration results to project from: run calibrate first");
  const auto posterior = results->get_posterior_distribution(generation);
  const auto weights = results->get_weights(generation);
  if (!posterior || !weights) throw core::RuntimeError("No calibration results to project from: run calibrate first");

  const std::vector<std::string> columns = posterior->columns.keys();
  std::vector<const core::NumberColumn*> values;
  for (const auto& name : columns) values.push_back(&posterior->numbers(name));
  // a calibration of no parameters still has its particles: count them by their weights
  const std::size_t rows = columns.empty() ? weights->size() : posterior->num_rows();
  if (weights->size() != rows) {
    throw core::InvalidValueError("The posterior holds a different number of rows and weights");
  }

  std::vector<SimulationOutput> outputs;
  core::Table drawn;
  // With no iterations an empty list and an empty table are still stored for the scenario, and the
  // weights are not checked.
  if (iterations > 0) {
    if (rows == 0) throw core::InvalidValueError("Cannot draw projection parameters from an empty posterior");
    // Running sums for the weighted draw. Weights 0.2, 0.5, 0.3 give 0.2, 0.7, 1.0, and u = 0.6
    // picks row 1, the first whose sum exceeds u. Using upper_bound also skips rows of weight 0:
    // their sum equals the one before, so they are never the first to exceed u.
    std::vector<double> cumulative(rows);
    double total = 0.0;
    for (std::size_t i = 0; i < rows; ++i) {
      const double w = (*weights)[i];
      // Negative weights would make the sums fall, and the binary search needs them ascending.
      if (!(w >= 0.0)) throw core::InvalidValueError("Posterior weights must not be negative or NaN");
      total += w;
      cumulative[i] = total;
    }
    // A positive total guarantees a row with positive weight, without which the backward search
    // below would have no place to end.
    if (!(total > 0.0) || !std::isfinite(total)) {
      throw core::InvalidValueError("Posterior weights must have a positive, finite sum");
    }
    std::vector<core::NumberColumn> drawn_columns(columns.size());
    for (std::int64_t it = 0; it < iterations; ++it) {
      // Scaling by the total means the weights need not sum to 1.
      const double u = core::uniform01(rng()) * total;
      auto row =
          static_cast<std::size_t>(std::upper_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin());
      while (row >= rows || (*weights)[row] == 0.0) --row;  // only on rounding at the very top
      // Starts from the parameters passed in, not from the sampler's own, and the posterior's
      // values override entries of the same name.
      core::RunParameterMap map = projection_parameters;
      for (std::size_t c = 0; c < columns.size(); ++c) {
        const double v = (*values[c])[row];
        drawn_columns[c].push_back(v);
        map.insert_or_assign(columns[c], v);
      }
      // Keyed by the iteration alone, so under one seed iteration k gets the same stream in each
      // scenario. The row draws come from rng() instead and move on from call to call, so the rows
      // can differ.
      core::Rng gen = stream(core::StreamPurpose::projection, 0, static_cast<std::uint64_t>(it));
      outputs.push_back(simulation_function(std::move(map), gen));
      // Tallied apart from the calibration's simulations, which are the ones a budget counts.
      ++tally.projected;
    }
    for (std::size_t c = 0; c < columns.size(); ++c) drawn.set_column(columns[c], std::move(drawn_columns[c]));
  }
  // A repeated scenario_id replaces the earlier outputs and drawn rows; output k belongs to drawn
  // row k.
  results->projections.insert_or_assign(scenario_id, std::move(outputs));
  results->projection_parameters.insert_or_assign(scenario_id, std::move(drawn));
  return *results;
}

}  // namespace calibration
