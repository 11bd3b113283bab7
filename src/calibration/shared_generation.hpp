#pragma once
// One calibration served by several workers (the "shared" parallel mode). The coordinator owns
// the population, the tolerance and the progress lines; the workers evaluate candidates by index
// (calibration/candidates.hpp), reached through a CandidateTransport.
//
// A generation keeps the first accepted candidates in index order, not in the order their
// results arrive, and the strategies walk the candidates in index order: the record, the progress
// lines and the simulation counts therefore do not depend on how many workers there are, how the
// candidates are batched, or which batch comes back first. Candidates evaluated past the last one
// a generation needed are discarded and counted apart.
#include <cstdint>
#include <string>

#include "calibration/abc_sampler.hpp"
#include "calibration/candidate_transport.hpp"
#include "calibration/options.hpp"

namespace calibration {

struct SharedSettings {
  std::int64_t max_batch = 32;  // a batch never holds more candidates
};

struct SharedCalibration {
  CalibrationResults results;
  // Simulations the strategy counted (up to the last candidate each generation needed), and the
  // simulations evaluated past that point and discarded.
  std::int64_t simulations = 0;
  std::int64_t discarded = 0;
};

// Runs the strategy ("smc", "rejection", "top_fraction") over the transport, prints the progress
// and stopping lines a serial run with the same options prints, stores the record in
// sampler.results and returns it. The transport's evaluators must have been built from this
// sampler, the same strategy and options.
SharedCalibration calibrate_shared(ABCSampler& sampler, CandidateTransport& transport, const std::string& strategy,
                                   const Options& options, const SharedSettings& settings);

}  // namespace calibration
