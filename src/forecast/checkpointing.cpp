/*
 * Connects a calibration's sampler to its checkpoints, in two steps: going on from a saved one,
 * then arranging for new ones. Going on means loading the file, checking it against this run and
 * moving its progress into the sampler. Writing means installing callbacks that copy a blank
 * checkpoint, fill in the progress and write it out. A serial or shared run has both steps done to
 * the caller's sampler at once. An independent run does its loading and checking here, but gets
 * back a function that must be applied to each worker's sampler before that worker calibrates.
 */
#include "forecast/checkpointing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "forecast/checkpoint.hpp"

namespace forecast {

namespace {

// Picks which half of a checkpoint, record or sampler is in use: the pass fields for these two
// names, the ABC-SMC fields for any other.
bool is_pass(const std::string& strategy) { return strategy == "rejection" || strategy == "top_fraction"; }

// The seed check every checkpoint passes.
void check_seed(const CalibrationCheckpoint& checkpoint, const RunOptions& run, const std::string& path) {
  // An absent run seed compares unequal to any number, so it is refused too and shown as 0; the
  // run's seed has to be filled in before this check.
  if (checkpoint.seed != run.seed) {
    throw core::InvalidValueError(
        fmt::format("--seed {} differs from the seed {} of the checkpoint {}; give that "
                    "seed or none",
                    run.seed.value_or(0), checkpoint.seed, path));
  }
}

// The record says from where the calibration went on: the least progress of its checkpoints (the
// independent mode has one per worker).
void note_resumed(RunRecord& record, const std::string& strategy, std::int64_t done) {
  std::optional<std::int64_t>& field = is_pass(strategy) ? record.resumed_after_simulations : record.resumed_after;
  // The first call stores its own value and later ones can only lower it: workers at 5, 3 and 0
  // leave 5, then 3, then 0.
  field = std::min(field.value_or(done), done);
}

// The sampler goes on from the checkpoint.
void resume_from(calibration::ABCSampler& sampler, CalibrationCheckpoint checkpoint) {
  if (is_pass(checkpoint.strategy)) {
    sampler.resume_pass_from = std::move(checkpoint.pass);
  } else {
    sampler.resume_smc_from = std::move(checkpoint.progress);
  }
}

// The unit depends on the strategy, simulations for a pass and finished generations for ABC-SMC,
// which matches the record field that note_resumed picks.
std::int64_t progress_of(const CalibrationCheckpoint& checkpoint) {
  return is_pass(checkpoint.strategy) ? checkpoint.pass.simulations : checkpoint.progress.generations_done;
}

// The sampler writes `blank` with its progress at each progress point.
void write_checkpoints_from(calibration::ABCSampler& sampler, const RunOptions& run,
                            const CalibrationCheckpoint& blank) {
  // Both callbacks hold copies of run and blank because they are called after this function has
  // returned; a reference to blank would dangle, as prepare_checkpoints passes a temporary.
  sampler.on_smc_progress = [run, blank](const calibration::SmcProgress& p) {
    CalibrationCheckpoint checkpoint = blank;
    checkpoint.progress = p;
    write_checkpoint(run, checkpoint);
  };
  sampler.on_pass_progress = [run, blank](const calibration::PassProgress& p) {
    CalibrationCheckpoint checkpoint = blank;
    checkpoint.pass = p;
    write_checkpoint(run, checkpoint);
  };
}

// The independent mode: each worker is a calibration of its own, drawn from its own streams, so
// each writes its own checkpoint and goes on from it (a worker without one starts again, as it
// would have started). Returns what each worker's copy of the sampler is given.
PrepareWorker prepare_worker_checkpoints(const definition::RunSettings& settings, const RunOptions& run,
                                         RunRecord& record) {
  const long workers = settings.parallel->num_processes;
  // The clamp keeps a negative worker count from turning into a huge unsigned size.
  std::vector<std::optional<CalibrationCheckpoint>> from(static_cast<std::size_t>(std::max(workers, 0L)));
  if (run.resume) {
    std::vector<std::string> positions;
    std::error_code ec;
    for (int w = 0; w < workers; ++w) {
      const std::string path = worker_checkpoint_path(run, w);
      // With the error code this test does not throw, so a path that cannot be examined counts as
      // absent and its worker starts again.
      if (!std::filesystem::exists(path, ec)) {
        positions.push_back(fmt::format("worker {} from the start", w));
        continue;
      }
      CalibrationCheckpoint checkpoint = load_checkpoint_file(run, path);
      check_seed(checkpoint, run, path);
      check_same_calibration(checkpoint, settings.strategy, "independent", path);
      // The file name carries the worker's number but not how many there were, so worker 1 of 4
      // would be picked up by worker 1 of 8 without this test.
      if (checkpoint.worker != w || checkpoint.workers != workers) {
        throw core::InvalidValueError(
            fmt::format("The checkpoint {} belongs to worker {} of {}, not to worker {} of {}; run without --resume "
                        "to start afresh",
                        path, checkpoint.worker, checkpoint.workers, w, workers));
      }
      positions.push_back(fmt::format("worker {} {}", w, checkpoint_position(checkpoint)));
      from[static_cast<std::size_t>(w)] = std::move(checkpoint);
    }
    // One checkpoint is enough to go on: with four workers and only worker 2's file, the other
    // three start again. Only when none is found does the run stop.
    if (std::none_of(from.begin(), from.end(), [](const auto& c) { return c.has_value(); })) {
      throw core::FileNotFoundError("No checkpoint to resume from: " + worker_checkpoint_path(run, 0) +
                                    " and the other workers' do not exist (a run that leaves its record writes them at "
                                    "the calibration's progress points and removes them when it succeeds)");
    }
    // A worker that starts again counts as 0, which then becomes the progress noted for the whole
    // run.
    for (const auto& c : from) note_resumed(record, settings.strategy, c ? progress_of(*c) : 0);
    core::print_message(
        std::cerr, fmt::format("run_forecast: going on from the workers' checkpoints: {}", fmt::join(positions, ", ")));
  }
  const bool write = run.write_checkpoints && run.seed;
  if (write) set_workers_checkpoint_note(run);
  // The digests are taken once, before the calibration, and copied into each later checkpoint, so
  // they describe the files as they stood at this point. Worker 0 is a placeholder that the
  // returned function replaces.
  CalibrationCheckpoint blank{write ? *run.seed : 0,
                              write ? input_digests(run) : core::OrderedMap<std::string, std::string>{},
                              settings.strategy,
                              "independent",
                              0,
                              workers,
                              {},
                              {}};
  return [from = std::move(from), write, run, blank](int worker, calibration::ABCSampler& own) {
    const auto w = static_cast<std::size_t>(worker);
    // The stored checkpoint is copied, not moved, so the function can be called again for the same
    // worker. Without a resume all the entries are empty and this does nothing.
    if (w < from.size() && from[w]) resume_from(own, *from[w]);
    if (write) {
      CalibrationCheckpoint mine = blank;
      mine.worker = worker;
      write_checkpoints_from(own, run, mine);
    }
  };
}

}  // namespace

PrepareWorker prepare_checkpoints(calibration::ABCSampler& sampler, const definition::RunSettings& settings,
                                  const RunOptions& run, RunRecord& record) {
  const definition::ParallelSetting& parallel = *settings.parallel;
  if (parallel.enabled && parallel.mode == definition::ParallelSetting::Mode::independent) {
    return prepare_worker_checkpoints(settings, run, record);
  }
  const std::string mode = parallel.enabled ? "shared" : "serial";
  if (run.resume) {
    CalibrationCheckpoint checkpoint = load_checkpoint(run);
    check_seed(checkpoint, run, checkpoint_path(run));
    check_same_calibration(checkpoint, settings.strategy, mode, checkpoint_path(run));
    core::print_message(std::cerr, fmt::format("run_forecast: going on from {} {}", checkpoint_path(run),
                                               checkpoint_position(checkpoint)));
    // The progress has to be read before the next line moves the checkpoint away.
    note_resumed(record, settings.strategy, progress_of(checkpoint));
    resume_from(sampler, std::move(checkpoint));
  }
  if (run.write_checkpoints && run.seed) {
    write_checkpoints_from(sampler, run,
                           CalibrationCheckpoint{*run.seed, input_digests(run), settings.strategy, mode, 0, 1, {}, {}});
  }
  // An empty function: the caller has to test it before calling, since calling it would throw.
  return {};
}

}  // namespace forecast
