#pragma once
// The strategies' options as read and checked once, and the pieces of their progress lines:
// shared by the strategies run in one process and the shared generation served by workers
// (calibration/shared_generation.hpp), so that both check, print and stop alike.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "calibration/abc_sampler.hpp"
#include "calibration/option_reader.hpp"
#include "calibration/options.hpp"
#include "calibration/perturbation.hpp"

namespace calibration {

struct SmcOptions {
  std::int64_t num_particles;
  std::int64_t num_generations;
  std::optional<std::vector<double>> epsilon_schedule;
  double epsilon_quantile_level;
  std::optional<double> minimum_epsilon;
  std::optional<double> max_time;
  std::optional<std::int64_t> total_simulations_budget;
  std::optional<PerturbationMap> perturbations;
  bool verbose;
};
SmcOptions read_smc_options(const Options& options);

// The tolerance of generation g (0-based): from the schedule (IndexError past its end),
// infinity for the first, else the quantile of the previous generation's distances.
double generation_epsilon(const SmcOptions& o, std::int64_t g, const std::vector<double>& previous_distances);

// A generation accepts only distances below its tolerance. When every distance of the previous
// generation equals the new tolerance, none will pass: RuntimeError saying so.
void refuse_stalled_tolerance(std::int64_t g, double epsilon, const std::vector<double>& previous_distances);

// The options' kernels, or the default kernel of every parameter (continuous or discrete); the
// discrete default refuses a prior it cannot serve.
PerturbationMap smc_perturbations(const SmcOptions& o, const ABCSampler& sampler);

struct RejectionOptions {
  NumberOption epsilon;
  std::int64_t num_particles;
  std::optional<double> max_time;
  std::optional<std::int64_t> budget;
  bool verbose;
  std::int64_t interval;
};
RejectionOptions read_rejection_options(const Options& options);

struct TopFractionOptions {
  double top_fraction;
  std::int64_t nsim;
  bool verbose;
  std::string percent;  // the fraction as the progress lines print it
};
TopFractionOptions read_top_fraction_options(const Options& options);

// One progress or stopping line on standard output, in one write (see core::print_message).
void print_progress_line(const std::string& line);
// part / whole as a percentage with two decimals; 0 without simulations.
std::string rate_text(std::int64_t part, std::int64_t whole);
std::string epsilon_text(const NumberOption& epsilon);

}  // namespace calibration
