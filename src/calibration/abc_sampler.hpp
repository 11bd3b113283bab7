#pragma once
// Approximate Bayesian Computation: calibrates the priors' parameters of a simulation function
// against observed data with one of the strategies "smc", "rejection" and "top_fraction", and
// projects the calibrated posterior.
//
// A sampler is a copyable value (each worker process of a parallel calibration gets its own
// copy). Its draws come from core::process_rng() unless a generator is injected with
// set_rng() or a run seed is given with set_seed(); its wall-clock limit reads the injectable
// clock (set_clock()). Each simulation draws from its own generator, derived from the run seed
// and the simulation's place (generation, index within the generation), so a seeded run
// replays exactly; without a seed that generator's seed is drawn from entropy once.
//
// Progress and stopping lines go to std::cout, one whole line each.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "calibration/calibration_results.hpp"
#include "calibration/metrics.hpp"
#include "calibration/options.hpp"
#include "calibration/pass_progress.hpp"
#include "calibration/perturbation.hpp"
#include "calibration/prior.hpp"
#include "calibration/simulation_output.hpp"
#include "calibration/smc_progress.hpp"
#include "core/array2d.hpp"
#include "core/random.hpp"
#include "core/run_value.hpp"

namespace calibration {

// Seconds since an arbitrary fixed moment; only differences are used.
using Clock = std::function<double()>;
Clock steady_clock_seconds();

// Bounds on loops that could otherwise run for ever without a way out: no legitimate run
// comes near them (an acceptance rate of 1e-4 per simulation already costs ten million
// simulations for 1000 particles, and meets the second bound with probability e^-100).
// Reaching one raises a RuntimeError that says why.
struct FruitlessLimits {
  // Consecutive simulations whose distance is NaN: nothing can be compared with the
  // observed data (for instance no simulated date overlaps an observed date).
  std::int64_t nan_distances = 10'000;
  // Consecutive simulations without an acceptance: the tolerance cannot be met.
  std::int64_t rejected_simulations = 1'000'000;
  // Consecutive ABC-SMC candidates outside the priors' support (these cost no simulation).
  std::int64_t rejected_proposals = 10'000'000;
};

// What a calibration has simulated so far, kept up to date while it runs, so that one that fails
// part-way still says how much work it did.
struct SimulationTally {
  std::int64_t counted = 0;    // as the progress lines and the simulation budget count them
  std::int64_t discarded = 0;  // shared mode: evaluated past the candidates a generation kept
  std::int64_t projected = 0;  // projection simulations made by run_projections
};

// One ABC-SMC generation.
struct Generation {
  core::Array2D particles;  // one row per accepted particle, columns in param_names order
  std::vector<double> weights;
  std::vector<double> distances;
  std::vector<SimulationOutput> simulations;
  std::int64_t n_simulations = 0;
};

class ABCSampler {
 public:
  // `observed_data` is the observed table (or series), wrapped as {"data": observed_data}.
  ABCSampler(SimulationFunction simulation_function, PriorMap priors, core::RunParameterMap parameters,
             OutputValue observed_data, DistanceFunction distance_function = rmse);

  SimulationFunction simulation_function;
  PriorMap priors;
  core::RunParameterMap parameters;
  SimulationOutput observed_data;
  DistanceFunction distance_function;
  std::vector<std::string> param_names;
  std::optional<CalibrationResults> results;  // assign to install a merged record
  std::vector<std::string> continuous_params;
  std::vector<std::string> discrete_params;
  FruitlessLimits fruitless_limits;
  SimulationTally tally;
  // ABC-SMC, serial (run_smc) or shared (calibrate_shared): called after every generation that
  // another follows, with where the calibration stands (a checkpoint).
  std::function<void(const SmcProgress&)> on_smc_progress;
  // ABC-SMC, serial or shared: go on from there rather than from the priors. InvalidValueError
  // when it does not fit the options and priors.
  std::optional<SmcProgress> resume_smc_from;
  // Rejection and top fraction run by their serial loops: called at every progress point after
  // which the calibration goes on, with where it stands (a checkpoint).
  std::function<void(const PassProgress&)> on_pass_progress;
  // Rejection and top fraction run serially: go on from there. InvalidValueError when it does not
  // fit the strategy, its options and the priors.
  std::optional<PassProgress> resume_pass_from;

  void set_rng(core::Rng rng) { rng_ = rng; }
  // The run seed: the process-wide draws come from its process stream, each simulation from
  // its own stream.
  void set_seed(std::uint64_t seed) {
    seed_ = seed;
    rng_ = core::stream(seed, core::StreamPurpose::process);
  }
  std::optional<std::uint64_t> seed() const { return seed_; }
  void set_clock(Clock clock) { clock_ = std::move(clock); }

  // Runs the named strategy with its options, stores the record in `results` and returns a copy.
  // InvalidValueError "Unknown strategy: <s>. Must be one of ['smc', 'rejection', 'top_fraction']".
  CalibrationResults calibrate(const std::string& strategy = "smc", const Options& options = {});

  // The strategies; called directly they leave `results` alone.
  CalibrationResults run_rejection(const Options& options = {});
  CalibrationResults run_top_fraction(const Options& options = {});
  CalibrationResults run_smc(const Options& options = {});

  // Draws `iterations` rows of the posterior of `generation` (the last by default) by weight,
  // runs the simulation on `parameters` overlaid by each row, stores the outputs and drawn rows
  // under `scenario_id` in `results` and returns a copy of `results`.
  CalibrationResults run_projections(const core::RunParameterMap& parameters, std::int64_t iterations = 100,
                                     std::optional<int> generation = std::nullopt,
                                     const std::string& scenario_id = "baseline");

  // Internal steps, public for the tests.
  std::vector<double> _sample_parameters();
  core::RunParameterMap _build_parameters(const std::vector<double>& vector) const;
  // Runs the next simulation of the current generation on its own stream.
  SimulationOutput _run_simulation(const std::vector<double>& vector);
  // The generator of stream (purpose, a, b) under the run seed.
  core::Rng stream(core::StreamPurpose purpose, std::uint64_t a, std::uint64_t b);
  CalibrationResults _create_results(const std::string& strategy, core::Table posterior, std::vector<double> weights,
                                     std::vector<double> distances, std::vector<SimulationOutput> outputs) const;
  // Prints the first stopping message that holds and returns true; limits absent or zero are off.
  bool _check_stopping_conditions(std::optional<double> current_epsilon, std::optional<double> minimum_epsilon,
                                  double start_time, std::optional<double> max_time, std::int64_t n_simulations,
                                  std::optional<std::int64_t> total_simulations_budget) const;
  Generation _initialize_particles(std::int64_t num_particles, double epsilon);
  Generation _run_smc_generation(const core::Array2D& particles, const std::vector<double>& weights, double epsilon,
                                 std::int64_t num_particles, const PerturbationMap& perturbations);

  core::Rng& rng();
  double now() const { return clock_(); }

 private:
  // Simulation `index` of the current generation made again on its own stream (a calibration
  // that goes on after a stop remakes the outputs it did not carry).
  SimulationOutput remake_simulation(const std::vector<double>& vector, std::int64_t index);
  // The checks common to a rejection or top-fraction progress, and the sampler put where it stood:
  // simulation numbering, tally and generator. Returns the candidates' rows.
  std::vector<std::vector<double>> restore_pass(const PassProgress& progress, const std::string& strategy);

  // Numbers the simulations of a calibration: generation, index within it.
  void start_generation(std::int64_t generation) {
    generation_ = generation;
    next_simulation_ = 0;
  }

  std::optional<core::Rng> rng_;
  std::optional<std::uint64_t> seed_;
  std::int64_t generation_ = 0;
  std::int64_t next_simulation_ = 0;
  Clock clock_;
};

// The table of a particle matrix: one number column per name.
core::Table particles_table(const core::Array2D& particles, const std::vector<std::string>& param_names);

// HH:MM:SS of a duration in seconds (fractions dropped, hours may exceed 99).
std::string format_elapsed(double seconds);

}  // namespace calibration
