#include "forecast/shared_calibration.hpp"

#include <fmt/format.h>

#include "calibration/candidate_transport.hpp"
#include "core/errors.hpp"
#include "core/random.hpp"

namespace forecast {

calibration::SharedCalibration run_shared_calibration(calibration::ABCSampler& sampler, const std::string& strategy,
                                                      const calibration::Options& options, long num_processes,
                                                      std::int64_t max_batch) {
  if (num_processes < 1) {
    throw core::InvalidValueError("num_processes must be 1 or more, got " + std::to_string(num_processes));
  }
  const std::uint64_t seed = sampler.seed().value_or(core::entropy_seed());
  calibration::SharedSettings settings;
  settings.max_batch = max_batch;
  calibration::InlineTransport transport(calibration::CandidateEvaluator(sampler, seed, strategy, options),
                                         static_cast<int>(num_processes));
  return calibration::calibrate_shared(sampler, transport, strategy, options, settings);
}

std::string describe_shared_work(const calibration::SharedCalibration& shared, long num_processes) {
  const std::int64_t evaluated = shared.simulations + shared.discarded;
  const double share = evaluated == 0 ? 0.0 : 100.0 * static_cast<double>(shared.discarded) / evaluated;
  return fmt::format(
      "shared calibration over {} worker{}: {} simulations counted, {} more discarded past the candidates kept "
      "({:.1f} % of {})",
      num_processes, num_processes == 1 ? "" : "s", shared.simulations, shared.discarded, share, evaluated);
}

}  // namespace forecast
