/*
 * Reads each strategy's options into a plain struct, sets the tolerance and kernels an SMC
 * generation works with, and formats numbers for the progress lines. The readers refuse
 * out-of-range fractions before any simulation is run. For a generation, the tolerance comes from
 * generation_epsilon, and refuse_stalled_tolerance then compares it with the same previous
 * distances. The functions here keep no state between calls: what they need arrives as arguments.
 */
#include "calibration/strategy_options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <limits>
#include <memory>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/number_format.hpp"
#include "core/quantile.hpp"

namespace calibration {

SmcOptions read_smc_options(const Options& options) {
  const OptionReader reader(options, "smc",
                            {"num_particles", "num_generations", "epsilon_schedule", "epsilon_quantile_level",
                             "minimum_epsilon", "max_time", "total_simulations_budget", "perturbations", "verbose"});
  SmcOptions o;
  o.num_particles = reader.integer("num_particles", 1000, 1);
  o.num_generations = reader.integer("num_generations", 10, 1);
  o.epsilon_schedule = reader.optional_number_list("epsilon_schedule");
  o.epsilon_quantile_level = reader.number("epsilon_quantile_level", 0.5).value;
  o.minimum_epsilon = reader.optional_number("minimum_epsilon");
  o.max_time = reader.optional_seconds("max_time");
  o.total_simulations_budget = reader.optional_integer("total_simulations_budget");
  o.perturbations = reader.optional_perturbations("perturbations");
  o.verbose = reader.boolean("verbose", true);
  // checked before the first generation rather than when the second one needs it
  if (!o.epsilon_schedule && !(o.epsilon_quantile_level >= 0.0 && o.epsilon_quantile_level <= 1.0)) {
    // The range test is written as a negation so that NaN, which fails both comparisons, is
    // refused too. With a schedule the level is never used, so it is not checked.
    throw core::InvalidValueError(
        fmt::format("Option 'epsilon_quantile_level' must lie in [0, 1], got {}", o.epsilon_quantile_level));
  }
  return o;
}

// A schedule takes precedence from generation 0 on, so neither the infinite first tolerance nor
// the quantile applies when one is given.
double generation_epsilon(const SmcOptions& o, std::int64_t g, const std::vector<double>& previous_distances) {
  if (o.epsilon_schedule) {
    if (g >= static_cast<std::int64_t>(o.epsilon_schedule->size())) {
      // The index is 0-based but the message counts from 1: with three tolerances, g = 3 reports
      // generation 4 and a schedule holding 3.
      throw core::IndexError(fmt::format("epsilon_schedule has no tolerance for generation {} (it holds {})", g + 1,
                                         o.epsilon_schedule->size()));
    }
    return (*o.epsilon_schedule)[static_cast<std::size_t>(g)];
  }
  // There are no earlier distances to take a quantile of, and an infinite tolerance lets every
  // finite distance pass.
  if (g == 0) return std::numeric_limits<double>::infinity();
  return core::quantile_propagate_nan(previous_distances, o.epsilon_quantile_level);
}

// Stopping now rather than after the fruitless-simulation bound (a million rejections).
void refuse_stalled_tolerance(std::int64_t g, double epsilon, const std::vector<double>& previous_distances) {
  // Without previous distances the loop below would find no mismatch and report a stall that has
  // not happened.
  if (g == 0 || previous_distances.empty()) return;
  for (double d : previous_distances) {
    // One distance that differs is enough to go on, and NaN counts as different because it equals
    // nothing. With distances {2, 2, 2} the median is 2, and a repeat of 2 is not below 2, so the
    // loop runs through and the error follows.
    if (!(d == epsilon)) return;
  }
  // Here g serves as the 1-based number of the previous generation, and g + 1 as that of the one
  // about to start.
  throw core::RuntimeError(fmt::format(
      "Calibration stopped: every distance of generation {} equals {}, the tolerance of generation {}, which "
      "accepts only distances below it; the simulations do not tell the particles apart (for instance, every "
      "simulated value is the same)",
      g, core::format_number(epsilon), g + 1));
}

PerturbationMap smc_perturbations(const SmcOptions& o, const ABCSampler& sampler) {
  // Given kernels are returned as they are: no default is added for a parameter they leave out.
  if (o.perturbations) return *o.perturbations;
  PerturbationMap perturbations;
  const auto& continuous = sampler.continuous_params;
  for (const auto& name : sampler.param_names) {
    if (std::find(continuous.begin(), continuous.end(), name) != continuous.end()) {
      perturbations.insert_or_assign(name, std::make_shared<DefaultPerturbationContinuous>(name));
    } else {
      // Any name not listed as continuous is treated as discrete, and its kernel is built from the
      // parameter's prior.
      perturbations.insert_or_assign(name,
                                     std::make_shared<DefaultPerturbationDiscrete>(name, sampler.priors.at(name)));
    }
  }
  return perturbations;
}

RejectionOptions read_rejection_options(const Options& options) {
  const OptionReader reader(
      options, "rejection",
      {"epsilon", "num_particles", "max_time", "total_simulations_budget", "verbose", "progress_update_interval"});
  RejectionOptions o;
  o.epsilon = reader.number("epsilon", 0.1);
  o.num_particles = reader.integer("num_particles", 1000, 0);
  o.max_time = reader.optional_seconds("max_time");
  o.budget = reader.optional_integer("total_simulations_budget");
  o.verbose = reader.boolean("verbose", true);
  o.interval = reader.integer("progress_update_interval", 1000, 1);
  return o;
}

TopFractionOptions read_top_fraction_options(const Options& options) {
  const OptionReader reader(options, "top_fraction", {"top_fraction", "Nsim", "verbose"});
  TopFractionOptions o;
  o.top_fraction = reader.number("top_fraction", 0.05).value;
  o.nsim = reader.integer("Nsim", 100, 1);
  o.verbose = reader.boolean("verbose", true);
  // checked before the simulations rather than after them, so a typo costs no run
  if (!(o.top_fraction >= 0.0 && o.top_fraction <= 1.0)) {
    throw core::InvalidValueError(
        fmt::format("Option 'top_fraction' must lie in [0, 1], got {}", core::format_number(o.top_fraction)));
  }
  // For display only: 0.05 gives "5.0", while 0.0004 gives "0.0", so selection must use
  // top_fraction itself.
  o.percent = fmt::format("{:.1f}", o.top_fraction * 100.0);
  return o;
}

// One write per message (see core::print_message): workers' lines interleave only between messages.
void print_progress_line(const std::string& line) { core::print_message(std::cout, line); }

std::string rate_text(std::int64_t part, std::int64_t whole) {
  // no simulation at all (nothing to accept, or a limit held at once) reads as a rate of 0
  const double rate = whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole) * 100.0;
  // The counts were converted to double before dividing, so 1 of 3 gives "33.33" where integer
  // division would give 0.
  return fmt::format("{:.2f}", rate);
}

std::string epsilon_text(const NumberOption& epsilon) {
  // A tolerance flagged as an integer prints without a decimal part, so 5.0 shows as "5".
  if (epsilon.is_integer) return fmt::format("{}", static_cast<std::int64_t>(epsilon.value));
  return core::format_number(epsilon.value);
}

}  // namespace calibration
