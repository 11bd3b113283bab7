#pragma once
// The trajectories of many runs of one model, stacked per series and summarised by quantiles.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/array2d.hpp"
#include "core/ordered_map.hpp"
#include "core/param_value.hpp"
#include "core/table.hpp"
#include "model/model_types.hpp"
#include "model/trajectory.hpp"

namespace model {

// Series name -> one row per trajectory, one column per date.
using StackedSeries = core::OrderedMap<std::string, core::Array2D>;

// 0.025, 0.05, 0.25, 0.5, 0.75, 0.95, 0.975.
const std::vector<double>& default_quantiles();

class SimulationResults {
 public:
  std::vector<Trajectory> trajectories;  // in run order
  core::ParameterMap parameters;         // the model parameters of the runs

  SimulationResults() = default;
  SimulationResults(std::vector<Trajectory> trajectories, core::ParameterMap parameters);

  std::size_t Nsim() const { return trajectories.size(); }
  // The first trajectory's dates and compartment indices; empty without trajectories.
  std::vector<core::DateTime> dates() const;
  IndexMap compartment_idx() const;

  // Every series name of the first trajectory, in its order. MissingKeyError naming a series that
  // another trajectory lacks; InvalidValueError when a trajectory's series has another length.
  StackedSeries get_stacked_compartments() const;
  StackedSeries get_stacked_transitions() const;

  // Long table: columns date, quantile, then one column per series; one row per (level, date),
  // levels in the given order (default_quantiles() when absent) and dates within each level.
  // InvalidValueError for a level outside [0, 1].
  core::Table get_quantiles(const StackedSeries& stacked,
                            const std::optional<std::vector<double>>& quantiles = std::nullopt) const;
  core::Table get_quantiles_compartments(const std::optional<std::vector<double>>& quantiles = std::nullopt) const;
  core::Table get_quantiles_transitions(const std::optional<std::vector<double>>& quantiles = std::nullopt) const;

  // Resamples every trajectory in place (compartments by `method`, transitions by "sum") and
  // returns a record of the same trajectories and parameters. A bad fill method fails before any
  // trajectory changes.
  SimulationResults resample(const std::string& freq, const std::string& method = "last",
                             const std::string& fill_method = "ffill");
};

}  // namespace model
