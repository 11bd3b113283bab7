#pragma once
// Where a serial ABC-SMC calibration stands after a finished generation: everything it needs to
// go on as if it had never stopped. The next generation's tolerance, kernels and ancestors all
// follow from the last generation in the record; each simulation's generator follows from the
// run seed and the simulation's place; the process-wide draws go on from the generator's state.
#include <array>
#include <cstdint>

#include "calibration/calibration_results.hpp"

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

}  // namespace calibration
