#pragma once
// The calibration's own tables beside the forecast: calibration.csv, how each generation went,
// and particles.csv, the final generation's particles with their weights and distances.
#include <string>
#include <vector>

#include "calibration/calibration_results.hpp"
#include "core/table.hpp"

namespace forecast {

// One line per row, in the record's order, under the header
// worker,generation,tolerance,accepted,simulations,discarded,acceptance_rate,effective_sample_size,seconds
// Counts as whole numbers; the other numbers in their shortest round-trip form ("inf" for the
// first ABC-SMC generation's tolerance).
std::string calibration_csv(const std::vector<calibration::GenerationDiagnostics>& rows);

// The final generation's posterior (every calibrated parameter, start_date_flexibility included)
// with a weight column (the weights sum to 1) and a distance column ("particle_weight" and
// "particle_distance" when a parameter has that name). InvalidValueError when
// the record holds a different number of particles, weights and distances.
core::Table final_particles_table(const calibration::CalibrationResults& results);

}  // namespace forecast
