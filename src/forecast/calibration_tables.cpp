/*
 * Builds the calibration's two tables: the diagnostics as CSV text, and the final particles as a
 * copy of the posterior with weights and distances added.
 */
#include "forecast/calibration_tables.hpp"

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/number_format.hpp"

namespace forecast {

namespace {

// A calibrated parameter may itself be called "weight" or "distance": never write over it.
std::string free_column_name(const core::Table& table, std::string name) {
  while (table.has_column(name)) name = "particle_" + name;
  // With "weight" taken the result is "particle_weight"; with that taken too, the loop prefixes
  // again and gives "particle_particle_weight".
  return name;
}

}  // namespace

std::string calibration_csv(const std::vector<calibration::GenerationDiagnostics>& rows) {
  std::string text =
      "worker,generation,tolerance,accepted,simulations,discarded,acceptance_rate,effective_sample_size,seconds\n";
  for (const auto& d : rows) {
    // The values must stay in the order of the header above, since nothing else ties a number to
    // its column.
    text += fmt::format("{},{},{},{},{},{},{},{},{}\n", d.worker, d.generation, core::format_number(d.tolerance),
                        d.accepted, d.simulations, d.discarded, core::format_number(d.acceptance_rate()),
                        core::format_number(d.effective_sample_size), core::format_number(d.seconds));
  }
  return text;
}

core::Table final_particles_table(const calibration::CalibrationResults& results) {
  core::Table table = results.get_posterior_distribution().value_or(core::Table{});
  const std::vector<double> weights = results.get_weights().value_or(std::vector<double>{});
  const std::vector<double> distances = results.get_distances().value_or(std::vector<double>{});
  // A table without columns cannot tell how many particles there are, so the weights give the
  // count and only the distances can then disagree.
  const std::size_t rows = table.columns.empty() ? weights.size() : table.num_rows();
  if (weights.size() != rows || distances.size() != rows) {
    throw core::InvalidValueError(fmt::format("The final generation holds {} particles, {} weights and {} distances",
                                              rows, weights.size(), distances.size()));
  }
  // The lengths have been checked by now, so both new columns fit the table's rows.
  table.set_column(free_column_name(table, "weight"), core::NumberColumn(weights.begin(), weights.end()));
  table.set_column(free_column_name(table, "distance"), core::NumberColumn(distances.begin(), distances.end()));
  return table;
}

}  // namespace forecast
