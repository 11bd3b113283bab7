#pragma once
// Where a serial rejection or top-fraction calibration stands at one of its progress points
// (every progress_update_interval simulations of rejection, every tenth of Nsim of top fraction):
// everything it needs to go on as if it had never stopped. The next simulation's generator
// follows from the run seed and its index; the process-wide draws go on from the generator's
// state; the candidates kept so far are carried without their simulated outputs, which are made
// again from their own streams (the same outputs, as every simulation's generator is keyed by its
// index) when the calibration needs them.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace calibration {

struct PassProgress {
  std::string strategy;          // "rejection" or "top_fraction"
  std::int64_t simulations = 0;  // made so far; the next is simulation `simulations` of the pass
  double elapsed_seconds = 0.0;  // on the sampler's clock, for the time limit and the diagnostics
  std::array<std::uint64_t, 4> rng_state{};
  // The candidates kept so far in the order they were made (rejection: the accepted ones; top
  // fraction: every one): their parameter values row after row, their distances and the index of
  // each one's simulation.
  std::vector<double> values;
  std::vector<double> distances;
  std::vector<std::int64_t> indices;
  // rejection: the simulations in a row with a NaN distance and without an acceptance, as its
  // guard against a fruitless loop has counted them
  std::int64_t nan_run = 0;
  std::int64_t rejected_run = 0;

  bool operator==(const PassProgress&) const = default;
};

// The kept candidates' parameter rows of a progress, checked against the strategy and the number
// of parameters of the calibration that goes on from it: InvalidValueError "The calibration
// cannot go on from its checkpoint: <why>" when it does not fit.
std::vector<std::vector<double>> pass_rows(const PassProgress& progress, const std::string& strategy,
                                           std::size_t num_params);

// InvalidValueError "The calibration cannot go on from its checkpoint: <why>".
[[noreturn]] void refuse_progress(const std::string& why);

}  // namespace calibration
