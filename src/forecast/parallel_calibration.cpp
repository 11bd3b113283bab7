/*
 * Splits a calibration among worker processes, each running it whole on a share of the budget, and
 * joins their records into one. run_parallel_calibration divides the budget, gives each worker its
 * own sampler copy and random stream, and gets back a byte string whose first letter tells a
 * record from a failure. The results are all checked before any is merged; the first failed
 * worker, in worker order, decides the error raised. Merging appends in worker order throughout,
 * which keeps the particles, distances and weights of a generation aligned.
 */
#include "forecast/parallel_calibration.hpp"

#include <cmath>

#include "core/errors.hpp"
#include "core/random.hpp"
#include "forecast/byte_codec.hpp"
#include "forecast/results_codec.hpp"
#include "platform/process_pool.hpp"

namespace forecast {

using calibration::CalibrationResults;

namespace {

// A generation not seen before is copied in; otherwise the items go at the end. With 2 items from
// worker 0 and 3 from worker 1, positions 2 to 4 are worker 1's in each map merged this way.
template <typename V>
void append_generations(core::OrderedMap<int, V>& into, const core::OrderedMap<int, V>& from) {
  for (const auto& [generation, items] : from) {
    V* existing = into.get(generation);
    if (!existing) {
      into.insert_or_assign(generation, items);
    } else {
      existing->insert(existing->end(), items.begin(), items.end());
    }
  }
}

// Columns are paired by name, so their order may differ between workers. An error part-way leaves
// some columns longer than others, so the table must then be given up, as it is when the exception
// leaves merge_calibration_results.
void append_rows(core::Table& into, const core::Table& from) {
  if (into.columns.empty()) {
    into = from;
    return;
  }
  for (auto& [name, column] : into.columns) {
    const core::Column* other = from.columns.get(name);
    if (!other || other->index() != column.index()) {
      throw core::InvalidValueError("Worker posteriors differ in their columns: '" + name + "'");
    }
    std::visit(
        [&](auto& v) {
          // The index comparison above guarantees that both columns hold the same type, so this
          // get cannot throw.
          const auto& w = std::get<std::decay_t<decltype(v)>>(*other);
          v.insert(v.end(), w.begin(), w.end());
        },
        column);
  }
}

// What a worker sends back: its record, or the error its calibration raised with the simulations it
// had made before it (for the run's record).
constexpr char kFinished = 'R';
// Each letter is the payload's first byte, and readers drop it with substr(1) before decoding the
// rest.
constexpr char kFailed = 'F';

// An exception object cannot cross between processes, so its kind and message go as text and
// worker_error makes an exception from them again. decode_failure must read the fields in this
// same order.
std::string failure_payload(const std::exception_ptr& error, std::int64_t simulations) {
  const ErrorText text = error_text(error);
  ByteWriter w;
  w.text(text.kind);
  w.text(text.message);
  w.i64(simulations);
  return kFailed + w.take();
}

struct WorkerFailure {
  std::string kind, message;
  std::int64_t simulations = 0;
};

// The payload must not be empty, since substr(1) would throw; both callers check that first.
WorkerFailure decode_failure(const std::string& payload) {
  const std::string body = payload.substr(1);
  ByteReader r(body, "Malformed calibration failure from a worker");
  WorkerFailure f;
  f.kind = r.text();
  f.message = r.text();
  f.simulations = r.i64();
  r.expect_end();
  return f;
}

// The status alone is not enough: an error raised by the calibration is caught in the worker and
// arrives with status Ok and the letter F.
bool failed(const platform::WorkerResult& r) {
  return r.status != platform::WorkerResult::Status::Ok || r.payload.empty() || r.payload[0] != kFinished;
}

// Adds the simulations of every worker that sent something back to `tally` when one failed: the
// run's record says how much work was done (a worker that died takes its count with it).
void count_known_work(const std::vector<platform::WorkerResult>& results, calibration::SimulationTally& tally) {
  for (const auto& r : results) {
    if (r.status != platform::WorkerResult::Status::Ok || r.payload.empty()) continue;
    try {
      // A failed worker states its count; a finished one has it spread over its diagnostics rows.
      // Rows of 100 and 150 beside a failure after 40 add 290.
      if (r.payload[0] == kFailed) {
        tally.counted += decode_failure(r.payload).simulations;
      } else {
        for (const auto& row : decode_calibration_results(r.payload.substr(1)).diagnostics) {
          tally.counted += row.simulations;
        }
      }
    } catch (const core::Error&) {
      // the failure being raised matters more than a count
    }
  }
}

// The order of the tests matters: an Ok result is first looked at for a failure the worker
// described, and only what remains of Ok counts as malformed. Any other status carries its kind
// and message in the result itself.
[[noreturn]] void raise_worker_error(int worker, const platform::WorkerResult& r) {
  if (r.status == platform::WorkerResult::Status::Died) {
    throw core::RuntimeError("Calibration worker " + std::to_string(worker) + " failed: " + r.message);
  }
  if (r.status == platform::WorkerResult::Status::Ok && !r.payload.empty() && r.payload[0] == kFailed) {
    const WorkerFailure f = decode_failure(r.payload);
    std::rethrow_exception(worker_error(f.kind, f.message));
  }
  if (r.status == platform::WorkerResult::Status::Ok) {
    throw core::RuntimeError("Malformed calibration result from worker " + std::to_string(worker));
  }
  std::rethrow_exception(worker_error(r.error_kind, r.message));
}

double option_number(const calibration::OptionValue& value, const std::string& name) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&value)) return *d;
  throw core::InvalidValueError("Option " + name + " must be a number, got " + calibration::option_kind(value));
}

}  // namespace

CalibrationResults merge_calibration_results(const std::vector<CalibrationResults>& results,
                                             const std::string& calibration_strategy) {
  CalibrationResults merged;
  merged.calibration_strategy = calibration_strategy;
  for (std::size_t worker = 0; worker < results.size(); ++worker) {
    const CalibrationResults& r = results[worker];
    for (calibration::GenerationDiagnostics row : r.diagnostics) {
      // The row is a copy, and the worker's position in `results` replaces whatever number it
      // held.
      row.worker = static_cast<int>(worker);
      merged.diagnostics.push_back(row);
    }
    for (const auto& [generation, table] : r.posterior_distributions) {
      core::Table* existing = merged.posterior_distributions.get(generation);
      if (!existing) {
        merged.posterior_distributions.insert_or_assign(generation, table);
      } else {
        append_rows(*existing, table);
      }
    }
    append_generations(merged.selected_trajectories, r.selected_trajectories);
    append_generations(merged.distances, r.distances);
    append_generations(merged.weights, r.weights);
  }
  // The joined weights are scaled to sum to 1 again. Workers with 0.5, 0.5 and 0.25, 0.75 sum to 2
  // and become 0.25, 0.25, 0.125, 0.375. The sum must not be 0.
  for (auto& [generation, weights] : merged.weights) {
    double sum = 0.0;
    for (double w : weights) sum += w;
    for (double& w : weights) w /= sum;
  }
  // Taken from the first record alone: the workers calibrate copies of one sampler.
  if (!results.empty()) {
    merged.observed_data = results.front().observed_data;
    merged.priors = results.front().priors;
  }
  return merged;
}

calibration::Options share_budget(calibration::Options options, const std::string& strategy, long num_processes) {
  if (num_processes < 1) {
    throw core::InvalidValueError("num_processes must be 1 or more, got " + std::to_string(num_processes));
  }
  // The budget goes by a different option name for strategies other than these two. `options` is a
  // copy, so the caller's own budget is unchanged.
  const std::string key = (strategy == "rejection" || strategy == "smc") ? "num_particles" : "Nsim";
  const calibration::OptionValue* value = options.get(key);
  if (!value || std::holds_alternative<std::monostate>(*value)) throw core::MissingKeyError("'" + key + "'");
  const double total = option_number(*value, key);
  // Rounded down, and the remainder is not handed out: 1000 over 3 processes gives 333 each, 999
  // in all. A budget of 2 over 3 gives 0 and is refused below.
  const auto share = static_cast<std::int64_t>(std::floor(total / static_cast<double>(num_processes)));
  // every worker would refuse an empty share: say so before starting any of them
  if (share < 1) throw core::InvalidValueError("Option '" + key + "' must be at least 1, got " + std::to_string(share));
  options.insert_or_assign(key, share);
  return options;
}

CalibrationResults run_parallel_calibration(calibration::ABCSampler& sampler, const std::string& strategy,
                                            const calibration::Options& options, long num_processes,
                                            const std::function<void(int)>& on_worker_start,
                                            const std::function<void(int, calibration::ABCSampler&)>& prepare_worker,
                                            std::vector<CalibrationResults>* worker_records) {
  // Done before any process starts, so a bad budget is raised directly in the caller.
  const calibration::Options shared = share_budget(options, strategy, num_processes);
  auto results = platform::run_in_workers(
      static_cast<int>(num_processes),
      [&](int worker) {
        calibration::ABCSampler own = sampler;  // the worker's own copy
        // an injected generator would be the same in every worker: give each its own, from the
        // run seed and the worker's index when there is one
        if (const auto seed = sampler.seed()) {
          // Derived from the run's seed and the worker's index, so the streams do not depend on
          // which worker runs first. Another process count still changes the outcome, as it
          // changes the shares.
          own.set_seed(core::derive_seed(*seed, core::StreamPurpose::worker, static_cast<std::uint64_t>(worker)));
        } else {
          own.set_rng(core::Rng::from_entropy());
        }
        // Runs after the seeding, so it sees the worker's final generator, and outside the try, so
        // an error here is not turned into a failure payload with a simulation count.
        if (prepare_worker) prepare_worker(worker, own);
        try {
          return kFinished + encode_calibration_results(own.calibrate(strategy, shared));
        } catch (...) {
          // `own` is declared outside the try so that its tally can still be read here.
          return failure_payload(std::current_exception(), own.tally.counted);
        }
      },
      [&](int worker) {
        // The process-wide generator is separate from the sampler's and needs its own seeding:
        // workers that inherited one state would draw the same numbers from it.
        if (const auto seed = sampler.seed()) {
          core::seed_process_rng(
              core::derive_seed(*seed, core::StreamPurpose::worker, static_cast<std::uint64_t>(worker)));
        } else {
          core::reseed_process_rng();
        }
        if (on_worker_start) on_worker_start(worker);
      });
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (failed(results[i])) {
      // Counted before raising, because raise_worker_error does not return; for the same reason
      // the work is added once even when several workers failed.
      count_known_work(results, sampler.tally);
      raise_worker_error(static_cast<int>(i), results[i]);
    }
  }
  std::vector<CalibrationResults> records;
  for (const auto& r : results) records.push_back(decode_calibration_results(r.payload.substr(1)));
  CalibrationResults merged = merge_calibration_results(records, strategy);
  // The workers calibrated copies, so the caller's sampler gets its results here.
  sampler.results = merged;
  // Moved out last, once the merge has read the records.
  if (worker_records) *worker_records = std::move(records);
  return merged;
}

}  // namespace forecast
