#pragma once
// The shared mode over the ranks of mpirun. Rank 0 runs the pipeline exactly as a serial run
// (validation, error.msg, progress lines, outputs) and coordinates the calibration; every other
// rank reads the same run folder, builds the same sampler and serves batches of candidates. The
// messages carry the seed once, a plan per generation, candidate indices and results; never the
// model. The calibration logic is that of every transport (calibration/shared_generation.hpp), so
// the outputs are those of the shared mode on one machine with the same seed, for any rank count.
#include <cstdint>
#include <string>

#include "calibration/abc_sampler.hpp"
#include "calibration/options.hpp"
#include "calibration/shared_generation.hpp"

namespace forecast {

// The workers an mpi calibration has: the ranks besides 0, or this process alone (1).
long mpi_workers();

// Rank 0: runs the calibration over the other ranks, or in this process when it is the only one
// (saying so on standard error). RuntimeError "Calibration rank <r> failed: <kind>: <message>" when
// a rank cannot serve; InvalidValueError when the program was built without MPI.
calibration::SharedCalibration run_mpi_calibration(calibration::ABCSampler& sampler, const std::string& strategy,
                                                   const calibration::Options& options, std::int64_t max_batch = 32);

// Every rank but 0, in place of the pipeline: parses the command line quietly, waits for rank 0,
// serves the calibration it starts, and ends when rank 0 says so. Returns the exit status.
int serve_as_rank(int argc, char** argv);

// Rank 0 at the end of its run: the other ranks end with it, cleanly after a success, a
// validation failure or a usage error; after any other failure the whole job is aborted with
// `status`, since a rank may be mid-way through a batch. Returns `status`.
int end_ranks(int status);

}  // namespace forecast
