#pragma once
// A small binary codec for the calibration record a worker process sends back to the main
// process: strategy, per-generation posteriors, outputs, distances and weights, the observed
// data, the priors and the generations' diagnostics. Both ends are the same program, so the
// format needs no versioning; the reader still checks every length, so a damaged message is an
// error, never a crash.
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "calibration/calibration_results.hpp"
#include "calibration/candidates.hpp"

namespace forecast {

std::string encode_calibration_results(const calibration::CalibrationResults& results);
// Throws core::RuntimeError "Malformed calibration result from a worker: ..." on damaged bytes.
calibration::CalibrationResults decode_calibration_results(const std::string& bytes);

// The shared mode's messages: a generation's plan, a batch request (first candidate, count) and a
// batch's results. A candidate whose evaluation failed carries its error's kind and message, and
// comes back as the same kind of error (see worker_error).
std::string encode_generation_plan(const calibration::GenerationPlan& plan);
calibration::GenerationPlan decode_generation_plan(const std::string& bytes);
std::string encode_batch_request(std::int64_t first, std::int64_t count);
std::pair<std::int64_t, std::int64_t> decode_batch_request(const std::string& bytes);
std::string encode_candidate_results(const std::vector<calibration::CandidateResult>& results);
std::vector<calibration::CandidateResult> decode_candidate_results(const std::string& bytes);

// A worker's error as the kind and message it travels with, and back: the five kinds keep their
// class; any other failure becomes a RuntimeError "<kind>: <message>".
struct ErrorText {
  std::string kind;
  std::string message;
};
ErrorText error_text(const std::exception_ptr& error);
std::exception_ptr worker_error(const std::string& kind, const std::string& message);

}  // namespace forecast
