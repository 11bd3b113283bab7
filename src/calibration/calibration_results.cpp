/*
 * Looks up what a calibration recorded and condenses simulation outputs into quantile tables. The
 * quantile getters run as a chain: find the outputs of a generation or scenario, stack them into
 * one array per variable, then take quantiles down each array's columns. Generations and scenarios
 * differ only in the lookup and share the stacking and the quantile code. The getters hand out
 * copies and leave the record unchanged. The diagnostics row is computed apart from this chain,
 * from a generation's weights and counts.
 */
#include "calibration/calibration_results.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/errors.hpp"
#include "core/quantile.hpp"

namespace calibration {
namespace {

// An empty field gives no value even when a particular generation is asked for; the error is kept
// for a field that holds others. Without a request the largest key wins, whatever order the
// entries were inserted in.
template <typename V>
std::optional<V> get_generation(const core::OrderedMap<int, V>& field, std::optional<int> generation) {
  if (field.empty()) return std::nullopt;
  if (!generation) {
    auto best = field.begin();
    for (auto it = field.begin(); it != field.end(); ++it) {
      if (it->first > best->first) best = it;
    }
    return best->second;
  }
  if (const V* entry = field.get(*generation)) return *entry;
  throw core::InvalidValueError(fmt::format("Generation {} not found, possible generations are [{}].", *generation,
                                            fmt::join(field.keys(), ", ")));
}

core::Column step_indices(std::size_t steps) {
  core::NumberColumn column(steps);
  for (std::size_t t = 0; t < steps; ++t) column[t] = static_cast<double>(t);
  return column;
}

// Repeats the column as a block, not value by value: a, b taken twice gives a, b, a, b. The result
// keeps the column's own value type.
core::Column repeat_column(const core::Column& column, std::size_t times) {
  return std::visit(
      [&](const auto& values) -> core::Column {
        std::decay_t<decltype(values)> out;
        out.reserve(values.size() * times);
        for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), values.begin(), values.end());
        return out;
      },
      column);
}

// Quantiles at every level of every column (time step) of one stacked array, laid out level
// by level. Each column is sorted once; a column holding NaN yields NaN at every level.
core::NumberColumn column_quantiles(const core::Array2D& stacked, const std::vector<double>& levels) {
  const std::size_t steps = stacked.cols;
  core::NumberColumn out(levels.size() * steps);
  // One buffer serves all time steps; sorting happens in it, so the stacked array keeps its row
  // order.
  std::vector<double> column(stacked.rows);
  for (std::size_t t = 0; t < steps; ++t) {
    bool has_nan = false;
    for (std::size_t r = 0; r < stacked.rows; ++r) {
      column[r] = stacked(r, t);
      has_nan = has_nan || std::isnan(column[r]);
    }
    // NaN has no place in the ordering std::sort requires, so a column holding one is not sorted
    // at all.
    if (!has_nan) std::sort(column.begin(), column.end());
    for (std::size_t l = 0; l < levels.size(); ++l) {
      // Level by level means that with 3 steps, level 1 at step 2 lands at index 1 * 3 + 2 = 5,
      // matching the order of the repeated dates.
      out[l * steps + t] = has_nan ? std::nan("") : core::quantile_of_sorted(column, levels[l]);
    }
  }
  return out;
}

}  // namespace

double GenerationDiagnostics::acceptance_rate() const {
  return simulations == 0 ? 0.0 : static_cast<double>(accepted) / static_cast<double>(simulations);
}

GenerationDiagnostics diagnose_generation(int generation, double tolerance, std::int64_t simulations,
                                          std::span<const double> weights, double seconds) {
  GenerationDiagnostics row;
  row.generation = generation;
  row.tolerance = tolerance;
  // The accepted count is the number of weights, so the caller has to pass exactly one weight per
  // kept particle.
  row.accepted = static_cast<std::int64_t>(weights.size());
  row.simulations = simulations;
  // (sum w)^2 / sum w^2: the same as 1 / sum w^2 once the weights are normalised
  double sum = 0.0;
  double squares = 0.0;
  for (double w : weights) {
    sum += w;
    squares += w * w;
  }
  // Weights 0.5, 0.25, 0.25 give 1 / 0.375, about 2.67 particles' worth; four equal weights give
  // 4. Without weights the squares are 0 and so is the result.
  row.effective_sample_size = squares > 0.0 ? sum * sum / squares : 0.0;
  row.seconds = seconds;
  return row;
}

std::optional<core::Table> CalibrationResults::get_posterior_distribution(std::optional<int> generation) const {
  return get_generation(posterior_distributions, generation);
}

std::optional<std::vector<SimulationOutput>> CalibrationResults::get_selected_trajectories(
    std::optional<int> generation) const {
  return get_generation(selected_trajectories, generation);
}

std::optional<std::vector<double>> CalibrationResults::get_weights(std::optional<int> generation) const {
  return get_generation(weights, generation);
}

std::optional<std::vector<double>> CalibrationResults::get_distances(std::optional<int> generation) const {
  return get_generation(distances, generation);
}

StackedTrajectories CalibrationResults::get_calibration_trajectories(std::optional<int> generation) const {
  const auto outputs = get_selected_trajectories(generation);
  // A field without any generation gives an empty stack, while an unknown generation has already
  // thrown in the lookup.
  if (!outputs) return {};
  return stack_outputs(*outputs);
}

StackedTrajectories CalibrationResults::get_projection_trajectories(const std::string& scenario_id) const {
  const auto* outputs = projections.get(scenario_id);
  // Unlike the generation lookups, an unknown id is an error even when there are no projections at
  // all.
  if (outputs == nullptr) throw core::InvalidValueError("No projections found for id " + scenario_id);
  return stack_outputs(*outputs);
}

core::Table CalibrationResults::get_calibration_quantiles(
    const std::optional<core::Column>& dates, const std::vector<double>& quantiles, std::optional<int> generation,
    const std::optional<std::vector<std::string>>& variables) const {
  return compute_quantiles(get_calibration_trajectories(generation), dates, quantiles, variables);
}

core::Table CalibrationResults::get_projection_quantiles(
    const std::optional<core::Column>& dates, const std::vector<double>& quantiles, const std::string& scenario_id,
    const std::optional<std::vector<std::string>>& variables) const {
  return compute_quantiles(get_projection_trajectories(scenario_id), dates, quantiles, variables);
}

StackedTrajectories stack_outputs(const std::vector<SimulationOutput>& outputs) {
  StackedTrajectories stacked;
  if (outputs.empty()) return stacked;
  // The first output decides which variables exist: a key that only later outputs have is ignored.
  // Row i of each array belongs to output i, so rows line up across variables.
  for (const auto& [name, first_value] : outputs.front()) {
    const NumericView first = numeric_view(first_value);
    core::Array2D array(outputs.size(), first.values.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      const NumericView view = i == 0 ? first : numeric_view(outputs[i].at(name));
      // Has to come before the copy, because the row is sized for the first output and a longer
      // view would write past it.
      if (view.shape != first.shape) {
        throw core::InvalidValueError(
            fmt::format("Cannot stack the outputs of {}: output {} has a different shape from output 0", name, i));
      }
      std::copy(view.values.begin(), view.values.end(), array.row(i));
    }
    stacked.insert_or_assign(name, std::move(array));
  }
  return stacked;
}

core::Table compute_quantiles(const StackedTrajectories& trajectories, const std::optional<core::Column>& dates,
                              const std::vector<double>& quantiles,
                              const std::optional<std::vector<std::string>>& variables) {
  StackedTrajectories kept;
  for (const auto& [name, array] : trajectories) {
    // An empty list of variables filters nothing, just like an absent one. A listed name that no
    // trajectory has is passed over without an error.
    if (variables && !variables->empty() && std::find(variables->begin(), variables->end(), name) == variables->end()) {
      continue;
    }
    kept.insert_or_assign(name, array);
  }
  for (double q : quantiles) {
    // The negated test also refuses a NaN level.
    if (!(q >= 0.0 && q <= 1.0)) throw core::InvalidValueError("Quantiles must be in the range [0, 1]");
  }
  core::Column date_labels;
  if (dates) {
    date_labels = *dates;
  } else {
    // Without dates the step count comes from the first kept variable, so there must be one. With
    // dates given, an empty selection still yields a table of just dates and levels.
    if (kept.empty()) throw core::IndexError("No trajectories to count the time steps from");
    date_labels = step_indices(kept.begin()->second.cols);
  }
  const std::size_t steps = core::column_size(date_labels);
  // All columns of the table need levels times steps rows, so every variable must match the number
  // of dates before any column is built.
  for (const auto& [name, array] : kept) {
    if (array.cols != steps) {
      throw core::InvalidValueError(
          fmt::format("The quantile table has {} dates but {} has {} time steps", steps, name, array.cols));
    }
  }

  core::Table table;
  table.set_column("date", repeat_column(date_labels, quantiles.size()));
  core::NumberColumn levels;
  levels.reserve(quantiles.size() * steps);
  // Each level fills a run of rows, one per date: levels 0.05 and 0.5 over two dates give 0.05,
  // 0.05, 0.5, 0.5.
  for (double q : quantiles) levels.insert(levels.end(), steps, q);
  table.set_column("quantile", std::move(levels));
  for (const auto& [name, array] : kept) table.set_column(name, column_quantiles(array, quantiles));
  return table;
}

}  // namespace calibration
