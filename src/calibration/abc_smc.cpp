// ABC-SMC: a first generation from the priors, then generations of perturbed ancestors with
// importance weights, each accepted against a tolerance that shrinks from generation to
// generation.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

#include "calibration/abc_sampler.hpp"
#include "calibration/fruitless_guard.hpp"
#include "calibration/strategy_options.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/number_format.hpp"
#include "core/quantile.hpp"

namespace calibration {
namespace {

void print_line(const std::string& line) { print_progress_line(line); }

}  // namespace

// Generations are keyed from 0 in the record, so after `done` generations the newest sits under
// key done - 1. Its particles, weights and distances are the only state the next generation reads.
// The three output arguments are filled as the checks go on, so after a throw they may hold a mix
// of old and restored values.
void restore_last_generation(const SmcProgress& progress, const std::vector<std::string>& param_names,
                             std::int64_t num_generations, core::Array2D& particles, std::vector<double>& weights,
                             std::vector<double>& distances) {
  const auto refuse = [](const std::string& why) {
    throw core::InvalidValueError("The calibration cannot go on from its checkpoint: " + why);
  };
  const std::int64_t done = progress.generations_done;
  // At least one generation must be finished and at least one left to run: of 5 generations, 1 to
  // 4 done can go on, while 0 and 5 are refused.
  if (done < 1 || done >= num_generations) {
    refuse(fmt::format("it holds {} generations of {}", done, num_generations));
  }
  const int last = static_cast<int>(done - 1);
  const CalibrationResults& r = progress.record;
  if (!r.posterior_distributions.get(last) || !r.weights.get(last) || !r.distances.get(last)) {
    refuse(fmt::format("generation {} is missing", done));
  }
  const core::Table& table = r.posterior_distributions.at(last);
  weights = r.weights.at(last);
  distances = r.distances.at(last);
  // Weights and distances must pair up even without parameters; the table's row count is compared
  // only when there are parameters to read from it.
  if (weights.size() != distances.size() || (!param_names.empty() && table.num_rows() != weights.size())) {
    refuse(fmt::format("generation {} holds different numbers of particles, weights and distances", done));
  }
  particles = core::Array2D(weights.size(), param_names.size());
  for (std::size_t c = 0; c < param_names.size(); ++c) {
    // Presence is tested before the column's type, since at() needs the key. A column of another
    // type is refused here, before numbers() asks for it.
    if (!table.has_column(param_names[c]) ||
        !std::holds_alternative<core::NumberColumn>(table.columns.at(param_names[c]))) {
      refuse("it has no particles of " + param_names[c]);
    }
    const core::NumberColumn& column = table.numbers(param_names[c]);
    for (std::size_t k = 0; k < weights.size(); ++k) particles(k, c) = column[k];
  }
}

// Leaves out the selected trajectories and the projections with their parameters, so a checkpoint
// does not grow with the simulation outputs. A resumed run therefore returns trajectories only for
// the generations it ran itself, while particles, weights, distances and diagnostics cover them
// all.
CalibrationResults without_outputs(const CalibrationResults& record) {
  CalibrationResults copy;
  copy.calibration_strategy = record.calibration_strategy;
  copy.posterior_distributions = record.posterior_distributions;
  copy.observed_data = record.observed_data;
  copy.priors = record.priors;
  copy.distances = record.distances;
  copy.weights = record.weights;
  copy.diagnostics = record.diagnostics;
  return copy;
}

// Each pass turns the previous generation's particles, weights and distances into the next one's
// and adds it to the record under key g; diagnostics and messages count from 1. A resumed run
// enters the same loop at a later g with that state restored.
CalibrationResults ABCSampler::run_smc(const Options& options) {
  const SmcOptions o = read_smc_options(options);
  PerturbationMap perturbations = smc_perturbations(o, *this);
  if (o.verbose) {
    print_line(
        fmt::format("Starting ABC-SMC with {} particles and {} generations", o.num_particles, o.num_generations));
  }

  double run_start = now();
  std::int64_t total_simulations = 0;
  CalibrationResults record;
  core::Array2D previous_particles;
  std::vector<double> previous_weights;
  std::vector<double> previous_distances;
  std::int64_t first = 0;
  if (resume_smc_from) {
    restore_last_generation(*resume_smc_from, param_names, o.num_generations, previous_particles, previous_weights,
                            previous_distances);
    first = resume_smc_from->generations_done;
    total_simulations = resume_smc_from->total_simulations;
    tally.counted = total_simulations;
    // Moving the start back charges the time already spent against max_time: with 600 seconds in
    // the checkpoint, the resumed run begins as if it had been going for 600 seconds.
    run_start -= resume_smc_from->elapsed_seconds;
    record = resume_smc_from->record;
    // The state was saved after the last finished generation, so the next one draws the numbers it
    // would have drawn without the interruption.
    rng() = core::Rng::from_state(resume_smc_from->rng_state);
  }
  for (std::int64_t g = first; g < o.num_generations; ++g) {
    const double generation_start = now();
    start_generation(g);
    // The tolerance may depend on the distances of the generation before, so it is computed before
    // they are replaced below. In generation 0 that vector is still empty.
    const double epsilon = generation_epsilon(o, g, previous_distances);
    refuse_stalled_tolerance(g, epsilon, previous_distances);
    if (o.verbose) print_line(fmt::format("\nGeneration {}/{} (epsilon: {:.6f})", g + 1, o.num_generations, epsilon));

    Generation generation;
    if (g == 0) {
      generation = _initialize_particles(o.num_particles, epsilon);
    } else {
      // The kernels have to be fitted to the previous particles before anything is proposed,
      // because the same fitted kernels both move the ancestors and give the densities in the
      // weights.
      for (auto& [name, kernel] : perturbations) kernel->update(previous_particles, previous_weights, param_names);
      generation = _run_smc_generation(previous_particles, previous_weights, epsilon, o.num_particles, perturbations);
    }
    total_simulations += generation.n_simulations;
    // Read now, because the particles are moved away before the progress line prints this count.
    const auto accepted = static_cast<std::int64_t>(generation.particles.rows);
    core::Table table = particles_table(generation.particles, param_names);
    // A resumed run starts at g of 1 or more, so it never comes through here and extends the
    // restored record instead of replacing it.
    if (g == 0) {
      // Weights and distances are copied into the record because the next generation needs them
      // too; the simulations are moved, as nothing in the loop reads them again.
      record = _create_results("smc", std::move(table), generation.weights, generation.distances,
                               std::move(generation.simulations));
    } else {
      const int number = static_cast<int>(g);
      record.posterior_distributions.insert_or_assign(number, std::move(table));
      record.distances.insert_or_assign(number, generation.distances);
      record.weights.insert_or_assign(number, generation.weights);
      record.selected_trajectories.insert_or_assign(number, std::move(generation.simulations));
    }
    // Must come before the weights are moved out below, since the accepted count and the effective
    // sample size are both taken from them.
    record.diagnostics.push_back(diagnose_generation(static_cast<int>(g + 1), epsilon, generation.n_simulations,
                                                     generation.weights, now() - generation_start));
    previous_particles = std::move(generation.particles);
    previous_weights = std::move(generation.weights);
    previous_distances = std::move(generation.distances);

    if (o.verbose) {
      // A generation asked for zero particles runs no simulation, and its rate is shown as 0
      // rather than dividing by zero. Otherwise 100 accepted of 2500 prints 4.00%.
      const double rate = generation.n_simulations == 0
                              ? 0.0
                              : static_cast<double>(accepted) / static_cast<double>(generation.n_simulations) * 100.0;
      print_line(fmt::format("\tAccepted {}/{} (acceptance rate: {:.2f}%)", accepted, generation.n_simulations, rate));
      print_line("\tElapsed time: " + format_elapsed(now() - generation_start));
    }
    // Checked once the generation is in the record, so the one that meets a stopping condition is
    // still returned. A run that stops here reports no checkpoint for that generation.
    if (_check_stopping_conditions(epsilon, o.minimum_epsilon, run_start, o.max_time, total_simulations,
                                   o.total_simulations_budget)) {
      break;
    }
    // Nothing is reported after the final generation, as restore_last_generation would refuse a
    // checkpoint with no generation left to run.
    if (on_smc_progress && g + 1 < o.num_generations) {
      on_smc_progress(SmcProgress{g + 1, total_simulations, now() - run_start, rng().state(), without_outputs(record)});
    }
  }
  return record;
}

// Plain rejection sampling: draw from the priors, simulate, and keep what lies within the
// tolerance until n are kept. The loop has no attempt limit of its own and tells the guard about
// each outcome.
Generation ABCSampler::_initialize_particles(std::int64_t num_particles, double epsilon) {
  Generation generation;
  // A negative count becomes 0; cast directly to an unsigned size it would turn into a huge one.
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(num_particles, 0));
  generation.particles = core::Array2D(n, param_names.size());
  FruitlessGuard guard(fruitless_limits, epsilon, priors);
  std::size_t accepted = 0;
  while (accepted < n) {
    const std::vector<double> theta = _sample_parameters();
    SimulationOutput output = _run_simulation(theta);
    const double distance = distance_function(observed_data, output);
    ++generation.n_simulations;
    // Equality counts here, so an infinite tolerance accepts even an infinite distance. A NaN
    // distance fails the comparison and is rejected.
    if (distance <= epsilon) {
      std::copy(theta.begin(), theta.end(), generation.particles.row(accepted));
      // Candidates come straight from the priors, so prior and proposal density cancel and the
      // weights are equal: 4 particles get 0.25 each.
      generation.weights.push_back(1.0 / static_cast<double>(num_particles));
      generation.distances.push_back(distance);
      generation.simulations.push_back(std::move(output));
      ++accepted;
      guard.accepted();
    } else {
      guard.rejected(distance);
    }
  }
  return generation;
}

// The importance weight of an accepted candidate θ is
//   prod_i prior_i(θ_i) / sum_k w_k prod_i K_i(θ_i | x_ki)
// over every previous particle k. That sum is the sampler's own hot spot (num_particles x M x
// parameters per generation), so it runs in the log domain over contiguous columns: each
// kernel adds its log density for all k in one tight loop, and one exp per k remains.
// Working with logs also keeps weights finite where the plain products would underflow.
Generation ABCSampler::_run_smc_generation(const core::Array2D& particles, const std::vector<double>& weights,
                                           double epsilon, std::int64_t num_particles,
                                           const PerturbationMap& perturbations) {
  const std::size_t num_params = param_names.size();
  const std::size_t m = particles.rows;
  if (m == 0 || weights.size() != m) {
    throw core::InvalidValueError("A generation needs previous particles with one weight each");
  }
  std::vector<Perturbation*> kernels;
  // Borrowed pointers in param_names order, looked up once so the loops below index by parameter
  // instead of searching by name for each candidate.
  std::vector<const Prior*> prior_of;
  for (const auto& name : param_names) {
    kernels.push_back(perturbations.at(name).get());
    prior_of.push_back(priors.at(name).get());
  }
  std::vector<std::vector<double>> columns(num_params, std::vector<double>(m));
  for (std::size_t k = 0; k < m; ++k) {
    for (std::size_t i = 0; i < num_params; ++i) columns[i][k] = particles(k, i);
  }
  std::vector<double> cumulative(m);
  std::vector<double> log_weights(m);
  double total = 0.0;
  // The running sums turn a uniform draw into an ancestor. Weights 0.2, 0.5, 0.3 give 0.2, 0.7,
  // 1.0, and a draw of 0.6 lands on index 1. A zero weight gets a log of minus infinity and so
  // adds nothing to the density sum.
  for (std::size_t k = 0; k < m; ++k) {
    total += weights[k];
    cumulative[k] = total;
    log_weights[k] = std::log(weights[k]);
  }
  // Written as a negation so that a NaN total is refused as well.
  if (!(total > 0.0) || !std::isfinite(total)) {
    throw core::InvalidValueError("The previous generation's weights must have a positive, finite sum");
  }

  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(num_particles, 0));
  Generation generation;
  generation.particles = core::Array2D(n, num_params);
  std::vector<double> new_log_weights;
  std::vector<double> theta(num_params);
  std::vector<double> log_kernel(m);
  FruitlessGuard guard(fruitless_limits, epsilon, priors);
  core::Rng& gen = rng();

  for (std::size_t accepted = 0; accepted < n;) {
    // Scaling by the total means the weights need not sum to exactly 1. upper_bound takes the
    // first running sum above u, which passes over zero weights: with sums 0.2, 0.2, 1.0 and u =
    // 0.2 it gives index 2.
    const double u = core::uniform01(gen) * total;
    auto j = static_cast<std::size_t>(std::upper_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin());
    while (j >= m || weights[j] <= 0.0) --j;  // only on rounding at the very top

    for (std::size_t i = 0; i < num_params; ++i) theta[i] = kernels[i]->propose(particles(j, i), gen);
    double log_numerator = 0.0;
    bool inside = true;
    // The prior is checked before simulating, so a candidate outside the support costs no
    // simulation and does not count in n_simulations.
    for (std::size_t i = 0; i < num_params; ++i) {
      const double p = prior_of[i]->probability(theta[i]);
      if (!(p > 0.0)) {
        inside = false;
        break;
      }
      log_numerator += std::log(p);
    }
    if (!inside) {
      guard.outside_prior();
      continue;
    }

    SimulationOutput output = _run_simulation(theta);
    const double distance = distance_function(observed_data, output);
    ++generation.n_simulations;
    // Strictly below, unlike the first generation: a distance equal to the tolerance is rejected.
    // The negated form rejects NaN too.
    if (!(distance < epsilon)) {
      guard.rejected(distance);
      continue;
    }
    guard.accepted();

    // The buffer is reused and the kernels add to it, so it has to start again from the log
    // weights for each accepted candidate.
    std::copy(log_weights.begin(), log_weights.end(), log_kernel.begin());
    for (std::size_t i = 0; i < num_params; ++i) kernels[i]->add_log_pdf(theta[i], columns[i], log_kernel);
    // Taking out the largest term first keeps the exponentials in range. Terms of -1000 and -1001
    // would both underflow to 0, but shifted they sum to 1 + 0.368, giving -1000 + log(1.368),
    // about -999.69.
    double top = -std::numeric_limits<double>::infinity();
    for (double v : log_kernel) top = v > top ? v : top;
    double sum = 0.0;
    for (double v : log_kernel) sum += std::exp(v - top);
    new_log_weights.push_back(log_numerator - (top + std::log(sum)));

    std::copy(theta.begin(), theta.end(), generation.particles.row(accepted));
    generation.distances.push_back(distance);
    generation.simulations.push_back(std::move(output));
    ++accepted;
  }

  // normalise in the log domain: w_i = exp(l_i - max) / sum_j exp(l_j - max)
  double top = -std::numeric_limits<double>::infinity();
  // Only ratios matter here: log weights -2 and -2.693 become 1 and about 0.5, then 0.667 and
  // 0.333 after the division. Without particles the loops do nothing and no division happens.
  for (double v : new_log_weights) top = std::max(top, v);
  generation.weights.resize(new_log_weights.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < new_log_weights.size(); ++i) {
    generation.weights[i] = std::exp(new_log_weights[i] - top);
    sum += generation.weights[i];
  }
  for (double& w : generation.weights) w /= sum;
  return generation;
}

}  // namespace calibration
