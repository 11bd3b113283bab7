#pragma once
// How a run's calibration writes its checkpoints and goes on from them (checkpoint.hpp has the
// file): serial and shared calibrations through the run folder's calibration.checkpoint, the
// independent mode through one checkpoint per worker.
#include <functional>

#include "calibration/abc_sampler.hpp"
#include "definition/run_settings.hpp"
#include "forecast/command_line.hpp"
#include "forecast/run_record.hpp"

namespace forecast {

// What each worker of the independent mode does to its own copy of the sampler before it calibrates.
using PrepareWorker = std::function<void(int worker, calibration::ABCSampler&)>;

// With options.resume, puts the sampler (or, in the independent mode, each worker's) where its
// checkpoint says the calibration stood, after checking that the checkpoint belongs to this run
// (files, seed, strategy, mode, worker), and notes in the record from where it goes on; with
// options.write_checkpoints and a seed, makes it write a checkpoint at each progress point. Returns
// the workers' part in the independent mode, nothing otherwise.
PrepareWorker prepare_checkpoints(calibration::ABCSampler& sampler, const definition::RunSettings& settings,
                                  const RunOptions& run, RunRecord& record);

}  // namespace forecast
