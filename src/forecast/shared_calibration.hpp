#pragma once
// The shared parallel mode: one calibration whose candidates `num_processes` workers evaluate in
// batches (calibration/shared_generation.hpp). The record, the progress lines and the simulation
// counts are the same for any number of workers.
#include <cstdint>
#include <functional>
#include <string>

#include "calibration/abc_sampler.hpp"
#include "calibration/options.hpp"
#include "calibration/shared_generation.hpp"

namespace forecast {

// Runs the calibration, installs the record as the sampler's results and returns it with the
// simulations counted and discarded. The candidates' streams derive from the sampler's run seed
// (from entropy when it has none). One worker is this process itself; more are forked processes,
// each with its own copy of the sampler, serving batches until the calibration ends. A candidate's
// error is raised here with its kind and message when the generation reaches that candidate; a
// worker that died is a RuntimeError "Calibration worker <i> failed: <how>"; every worker is ended
// and reaped before this returns or raises. InvalidValueError "num_processes must be 1 or more,
// got <n>". `on_worker_start` runs first in every forked worker (always forked when given); tests
// use it.
calibration::SharedCalibration run_shared_calibration(calibration::ABCSampler& sampler, const std::string& strategy,
                                                      const calibration::Options& options, long num_processes,
                                                      std::int64_t max_batch = 32,
                                                      const std::function<void(int)>& on_worker_start = {});

// The line standard error carries after a shared calibration: the simulations counted and the
// ones discarded, with their share of all evaluated.
std::string describe_shared_work(const calibration::SharedCalibration& shared, long num_processes);

}  // namespace forecast
