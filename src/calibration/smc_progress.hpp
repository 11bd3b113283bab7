#pragma once
// Where an ABC-SMC calibration (serial or shared) stands after a finished generation: everything it needs to
// go on as if it had never stopped. The next generation's tolerance, kernels and ancestors all
// follow from the last generation in the record; each simulation's generator follows from the
// run seed and the simulation's place; the process-wide draws go on from the generator's state.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "calibration/calibration_results.hpp"
#include "core/array2d.hpp"

namespace calibration {

struct SmcProgress {
  std::int64_t generations_done = 0;
  std::int64_t total_simulations = 0;  // as the budget counts them
  double elapsed_seconds = 0.0;        // on the sampler's clock, for the time limit
  std::array<std::uint64_t, 4> rng_state{};
  // The generations so far: posteriors, weights, distances and diagnostics (the simulated
  // outputs are left out: nothing that follows needs them).
  CalibrationResults record;
};

// The last generation of a progress as a generation loop holds it (particles in param_names
// order, weights, distances); InvalidValueError "The calibration cannot go on from its
// checkpoint: <why>" when it does not fit a calibration of `num_generations` over these
// parameters.
void restore_last_generation(const SmcProgress& progress, const std::vector<std::string>& param_names,
                             std::int64_t num_generations, core::Array2D& particles, std::vector<double>& weights,
                             std::vector<double>& distances);

// The record without its simulated outputs, as a progress carries it.
CalibrationResults without_outputs(const CalibrationResults& record);

}  // namespace calibration
