/*
 * Turns the trajectories of many runs into per-series matrices and then into a long table of
 * quantiles. The first trajectory serves as the template: its series names, series lengths and
 * dates are applied to the whole set. Stacking puts runs in rows and dates in columns, and the
 * quantile step then reads down each column, across runs. Nothing is cached, so results computed
 * after a resample reflect the resampled trajectories.
 */
#include "model/simulation_results.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/errors.hpp"
#include "core/quantile.hpp"

namespace model {
namespace {

// The member pointer lets one routine serve both compartments and transitions. Three trajectories
// with 10 values per series give a 3 x 10 array for each name. A series found only in a later
// trajectory is left out.
StackedSeries stack(const std::vector<Trajectory>& trajectories, SeriesMap Trajectory::*field) {
  StackedSeries stacked;
  if (trajectories.empty()) return stacked;
  const std::size_t rows = trajectories.size();
  for (const auto& [name, first] : trajectories.front().*field) {
    core::Array2D array(rows, first.size());
    for (std::size_t r = 0; r < rows; ++r) {
      const std::vector<double>& values = (trajectories[r].*field).at(name);
      // Must come before the copy, which has no bound of its own and would run past the row if
      // this series were longer than the first.
      if (values.size() != first.size()) {
        throw core::InvalidValueError(fmt::format("Series '{}' has {} values in trajectory {} but {} in trajectory 0",
                                                  name, values.size(), r, first.size()));
      }
      std::copy(values.begin(), values.end(), array.row(r));
    }
    stacked.insert_or_assign(name, std::move(array));
  }
  return stacked;
}

}  // namespace

const std::vector<double>& default_quantiles() {
  static const std::vector<double> levels{0.025, 0.05, 0.25, 0.5, 0.75, 0.95, 0.975};
  return levels;
}

SimulationResults::SimulationResults(std::vector<Trajectory> trajectories_in, core::ParameterMap parameters_in)
    : trajectories(std::move(trajectories_in)), parameters(std::move(parameters_in)) {}

std::vector<core::DateTime> SimulationResults::dates() const {
  return trajectories.empty() ? std::vector<core::DateTime>{} : trajectories.front().dates;
}

IndexMap SimulationResults::compartment_idx() const {
  return trajectories.empty() ? IndexMap{} : trajectories.front().compartment_idx;
}

StackedSeries SimulationResults::get_stacked_compartments() const {
  return stack(trajectories, &Trajectory::compartments);
}

StackedSeries SimulationResults::get_stacked_transitions() const {
  return stack(trajectories, &Trajectory::transitions);
}

core::Table SimulationResults::get_quantiles(const StackedSeries& stacked,
                                             const std::optional<std::vector<double>>& quantiles) const {
  // Binds to the caller's list or the static defaults without copying. A list that is present but
  // empty is used as given and yields no rows.
  const std::vector<double>& levels = quantiles ? *quantiles : default_quantiles();
  for (double q : levels) {
    // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
    if (!(q >= 0.0 && q <= 1.0)) throw core::InvalidValueError("Quantiles must be in the range [0, 1]");
  }
  const std::vector<core::DateTime> result_dates = dates();
  const std::size_t n_dates = result_dates.size();

  core::DateColumn date_column;
  core::NumberColumn level_column;
  for (double q : levels) {
    date_column.insert(date_column.end(), result_dates.begin(), result_dates.end());
    level_column.insert(level_column.end(), n_dates, q);
  }
  core::Table table;
  table.set_column("date", std::move(date_column));
  table.set_column("quantile", std::move(level_column));

  std::vector<double> column_values;
  for (const auto& [name, array] : stacked) {
    // Stacking compares lengths only between trajectories; this ties them to the dates, and also
    // covers arrays the caller built.
    if (array.cols != n_dates) {
      throw core::InvalidValueError(
          fmt::format("Series '{}' has {} values but the results have {} dates", name, array.cols, n_dates));
    }
    core::NumberColumn values(levels.size() * n_dates);
    for (std::size_t d = 0; d < n_dates; ++d) {
      column_values.resize(array.rows);
      for (std::size_t r = 0; r < array.rows; ++r) column_values[r] = array(r, d);
      // One sort per date serves every level.
      std::sort(column_values.begin(), column_values.end());
      for (std::size_t l = 0; l < levels.size(); ++l) {
        // Matches the row order of the date and quantile columns: with 10 dates, level 1 on date 3
        // lands in row 13.
        values[l * n_dates + d] = core::quantile_of_sorted(column_values, levels[l]);
      }
    }
    table.set_column(name, std::move(values));
  }
  return table;
}

core::Table SimulationResults::get_quantiles_compartments(const std::optional<std::vector<double>>& quantiles) const {
  return get_quantiles(get_stacked_compartments(), quantiles);
}

core::Table SimulationResults::get_quantiles_transitions(const std::optional<std::vector<double>>& quantiles) const {
  return get_quantiles(get_stacked_transitions(), quantiles);
}

SimulationResults SimulationResults::resample(const std::string& freq, const std::string& method,
                                              const std::string& fill_method) {
  for (Trajectory& trajectory : trajectories) trajectory.resample(freq, method, "sum", fill_method);
  // Returns a copy made after the change, so this object is resampled as well.
  return *this;
}

}  // namespace model
