// Rejection and top fraction going on after a stop: the progress checked against the calibration
// and the sampler put back where it stood.
#include <fmt/format.h>

#include "calibration/abc_sampler.hpp"
#include "core/errors.hpp"

namespace calibration {

// The generator is keyed by generation_ as well as the index, so generation_ must hold the value
// it had when the simulation was first made.
SimulationOutput ABCSampler::remake_simulation(const std::vector<double>& vector, std::int64_t index) {
  core::Rng gen = stream(core::StreamPurpose::simulation, static_cast<std::uint64_t>(generation_),
                         static_cast<std::uint64_t>(index));
  return simulation_function(_build_parameters(vector), gen);
}

void refuse_progress(const std::string& why) {
  throw core::InvalidValueError("The calibration cannot go on from its checkpoint: " + why);
}

std::vector<std::vector<double>> pass_rows(const PassProgress& p, const std::string& strategy, std::size_t num_params) {
  if (p.strategy != strategy) refuse_progress(fmt::format("it was written by a {} calibration", p.strategy));
  const std::size_t kept = p.distances.size();
  // Three kept candidates with two parameters need three indices and six values; the slicing below
  // relies on this.
  if (p.indices.size() != kept || p.values.size() != kept * num_params) {
    refuse_progress(fmt::format("it holds {} distances, {} simulation indices and {} values for {} parameters", kept,
                                p.indices.size(), p.values.size(), num_params));
  }
  // Starting at -1 admits index 0 and refuses negatives. With 5 simulations, 0, 3, 4 passes, while
  // a repeated 3 or an index of 5 is refused.
  std::int64_t previous = -1;
  for (std::int64_t index : p.indices) {
    if (index <= previous || index >= p.simulations) {
      refuse_progress(fmt::format("its simulation indices are not increasing below {}", p.simulations));
    }
    previous = index;
  }
  std::vector<std::vector<double>> rows(kept);
  for (std::size_t k = 0; k < kept; ++k) {
    // Row k starts at k * num_params: with two parameters, row 1 takes values 2 and 3.
    const auto first = p.values.begin() + static_cast<std::ptrdiff_t>(k * num_params);
    rows[k].assign(first, first + static_cast<std::ptrdiff_t>(num_params));
  }
  return rows;
}

std::vector<std::vector<double>> ABCSampler::restore_pass(const PassProgress& p, const std::string& strategy) {
  // Checked first, so a refused progress leaves the sampler unchanged.
  std::vector<std::vector<double>> rows = pass_rows(p, strategy, param_names.size());
  // Indices are 0-based, so after 5 simulations (0 to 4) the next index equals the count.
  next_simulation_ = p.simulations;
  tally.counted = p.simulations;
  rng() = core::Rng::from_state(p.rng_state);
  return rows;
}

}  // namespace calibration
