#pragma once
// The record one calibration produces and projections extend: per generation the accepted
// particles, their outputs, distances and weights; the observed data and priors; per scenario
// the projection outputs and the parameter rows drawn for them.
//
// A plain value: copying a record copies every table, output and number (only the immutable
// priors are shared), so a copy handed out never changes with the original.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "calibration/prior.hpp"
#include "calibration/simulation_output.hpp"
#include "core/ordered_map.hpp"
#include "core/run_value.hpp"
#include "core/table.hpp"

namespace calibration {

// Stacked outputs of one variable: one row per simulation output, one column per element
// (time step) of the variable's numeric view.
using StackedTrajectories = core::OrderedMap<std::string, core::Array2D>;

inline const std::vector<double> kDefaultQuantiles = {0.05, 0.5, 0.95};

// How one generation went (rejection and top fraction: their one pass), counted as the progress
// lines count it.
struct GenerationDiagnostics {
  int worker = 0;          // the worker of an independent parallel calibration; 0 otherwise
  int generation = 1;      // from 1, as the progress lines number them
  double tolerance = 0.0;  // epsilon; top fraction: its distance threshold
  std::int64_t accepted = 0;
  std::int64_t simulations = 0;
  // Simulations run for a generation past the last candidate it kept; only a calibration whose
  // workers share one generation discards any.
  std::int64_t discarded = 0;
  double effective_sample_size = 0.0;  // 1 / sum(w^2) of the normalised weights; 0 without particles
  double seconds = 0.0;                // the generation's time on the sampler's clock

  // accepted / simulations; 0 without simulations.
  double acceptance_rate() const;
  bool operator==(const GenerationDiagnostics&) const = default;
};

// The row of a generation that accepted `weights.size()` particles from `simulations`.
GenerationDiagnostics diagnose_generation(int generation, double tolerance, std::int64_t simulations,
                                          std::span<const double> weights, double seconds);

struct CalibrationResults {
  std::optional<std::string> calibration_strategy;
  core::OrderedMap<int, core::Table> posterior_distributions;
  core::OrderedMap<int, std::vector<SimulationOutput>> selected_trajectories;
  std::optional<SimulationOutput> observed_data;
  PriorMap priors;
  core::RunParameterMap calibration_params;  // nothing writes it; kept for completeness
  core::OrderedMap<int, std::vector<double>> distances;
  core::OrderedMap<int, std::vector<double>> weights;
  core::OrderedMap<std::string, std::vector<SimulationOutput>> projections;
  core::OrderedMap<std::string, core::Table> projection_parameters;
  std::vector<GenerationDiagnostics> diagnostics;  // in the order the generations ran

  // Entry of `generation`, or of the largest generation when none is given; absent when the
  // field holds no generation. InvalidValueError "Generation <g> not found, possible
  // generations are [..]." for a generation the field lacks.
  std::optional<core::Table> get_posterior_distribution(std::optional<int> generation = std::nullopt) const;
  std::optional<std::vector<SimulationOutput>> get_selected_trajectories(
      std::optional<int> generation = std::nullopt) const;
  std::optional<std::vector<double>> get_weights(std::optional<int> generation = std::nullopt) const;
  std::optional<std::vector<double>> get_distances(std::optional<int> generation = std::nullopt) const;

  // Outputs stacked by variable (keys of the first output, in its order). Empty when the
  // generation holds no outputs. MissingKeyError when an output lacks a key of the first,
  // InvalidValueError when shapes differ.
  StackedTrajectories get_calibration_trajectories(std::optional<int> generation = std::nullopt) const;
  // InvalidValueError "No projections found for id <scenario_id>" for an unknown id.
  StackedTrajectories get_projection_trajectories(const std::string& scenario_id = "baseline") const;

  // Quantile tables: columns date, quantile, then one per variable; rows grouped by level in
  // the given order, then by date. `dates` defaults to the step indices 0..T-1 (a number column).
  core::Table get_calibration_quantiles(const std::optional<core::Column>& dates = std::nullopt,
                                        const std::vector<double>& quantiles = kDefaultQuantiles,
                                        std::optional<int> generation = std::nullopt,
                                        const std::optional<std::vector<std::string>>& variables = std::nullopt) const;
  core::Table get_projection_quantiles(const std::optional<core::Column>& dates = std::nullopt,
                                       const std::vector<double>& quantiles = kDefaultQuantiles,
                                       const std::string& scenario_id = "baseline",
                                       const std::optional<std::vector<std::string>>& variables = std::nullopt) const;
};

// Stacks the numeric views of every output by the first output's keys.
StackedTrajectories stack_outputs(const std::vector<SimulationOutput>& outputs);

// The quantile table of stacked trajectories (IndexError when nothing remains after the
// variable filter and `dates` is absent; InvalidValueError for a level outside [0, 1] or dates
// whose count differs from the number of time steps). Any NaN value makes its quantile NaN.
core::Table compute_quantiles(const StackedTrajectories& trajectories, const std::optional<core::Column>& dates,
                              const std::vector<double>& quantiles,
                              const std::optional<std::vector<std::string>>& variables);

}  // namespace calibration
