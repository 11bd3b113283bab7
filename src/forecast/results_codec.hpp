#pragma once
// A small binary codec for the calibration record a worker process sends back to the main
// process: strategy, per-generation posteriors, outputs, distances and weights, the observed
// data, the priors and the generations' diagnostics. Both ends are the same program, so the
// format needs no versioning; the reader still checks every length, so a damaged message is an
// error, never a crash.
#include <string>

#include "calibration/calibration_results.hpp"

namespace forecast {

std::string encode_calibration_results(const calibration::CalibrationResults& results);
// Throws core::RuntimeError "Malformed calibration result from a worker: ..." on damaged bytes.
calibration::CalibrationResults decode_calibration_results(const std::string& bytes);

}  // namespace forecast
