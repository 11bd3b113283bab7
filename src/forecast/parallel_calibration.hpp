#pragma once
// Parallel calibration: n worker processes each run a whole calibration on their own copy of
// the sampler with a share of the particle or simulation budget; their records are merged
// generation by generation into one.
#include <functional>
#include <string>
#include <vector>

#include "calibration/abc_sampler.hpp"
#include "calibration/calibration_results.hpp"
#include "calibration/options.hpp"

namespace forecast {

// Merges the workers' records in worker order: per generation the posteriors stacked, the
// outputs and distances concatenated, the weights concatenated and renormalised to sum 1;
// the diagnostics rows in worker order, each marked with its worker's index; observed data and
// priors from the first record; every other field empty.
calibration::CalibrationResults merge_calibration_results(const std::vector<calibration::CalibrationResults>& results,
                                                          const std::string& calibration_strategy);

// The options with the budget shared out: num_particles ("smc", "rejection") or Nsim (any
// other strategy) divided by n, rounded down. MissingKeyError when that option is absent,
// InvalidValueError when n is below 1 or the share is below 1.
calibration::Options share_budget(calibration::Options options, const std::string& strategy, long num_processes);

// Runs the calibration in `num_processes` workers, merges their records, installs the merged
// record as the sampler's results and returns it. The first worker error (in worker order) is
// raised here, with its kind and message, once every worker has ended; a worker that died is
// reported as a RuntimeError saying how. Worker i draws from the seed derived from the
// sampler's run seed and i (from entropy when the sampler has no seed), so a seeded run gives
// the same merged record for the same number of workers. `on_worker_start` runs first in
// every worker (after its generators have been reseeded); tests use it. `prepare_worker`, when
// given, adjusts worker i's own copy of the sampler before it calibrates (its checkpoints).
// `worker_records`, when given, receives every worker's own record, in worker order.
calibration::CalibrationResults run_parallel_calibration(
    calibration::ABCSampler& sampler, const std::string& strategy, const calibration::Options& options,
    long num_processes, const std::function<void(int)>& on_worker_start = {},
    const std::function<void(int, calibration::ABCSampler&)>& prepare_worker = {},
    std::vector<calibration::CalibrationResults>* worker_records = nullptr);

}  // namespace forecast
