#pragma once
// calibration.checkpoint: where a calibration stood at its last progress point (ABC-SMC: after a
// finished generation; rejection and top fraction: at a progress line), with the run seed and the
// digests of the files the run read, so that `run_forecast --resume` goes on as if the run had
// never stopped and refuses to go on with other files. Written whole (a temporary renamed into
// place) at each progress point that the calibration goes on after; removed when the run succeeds.
#include <cstdint>
#include <optional>
#include <string>

#include "calibration/pass_progress.hpp"
#include "calibration/smc_progress.hpp"
#include "core/ordered_map.hpp"
#include "forecast/command_line.hpp"

namespace forecast {

inline constexpr const char* kCheckpointFile = "calibration.checkpoint";

struct CalibrationCheckpoint {
  std::uint64_t seed = 0;
  // the files the run read, by role (see note_inputs): their sha256, "" for one it could not read
  core::OrderedMap<std::string, std::string> inputs;
  // The calibration that wrote it: its strategy ("smc", "rejection", "top_fraction") and how its
  // simulations were run ("serial", "shared", or "independent": then by which of how many workers).
  std::string strategy = "smc";
  std::string mode = "serial";
  int worker = 0;
  long workers = 1;
  calibration::SmcProgress progress;  // ABC-SMC
  calibration::PassProgress pass;     // rejection and top fraction
};

// Where the checkpoint stands, as a person reads it: "after generation 3", "after simulation 400".
std::string checkpoint_position(const CalibrationCheckpoint& checkpoint);

std::string checkpoint_path(const RunOptions& options);
// The checkpoint of worker `worker` of the independent mode: calibration.worker<worker>.checkpoint.
std::string worker_checkpoint_path(const RunOptions& options, int worker);

std::string encode_checkpoint(const CalibrationCheckpoint& checkpoint);
// RuntimeError "<path> is not a checkpoint of this program, or is damaged: <why>".
CalibrationCheckpoint decode_checkpoint(const std::string& bytes, const std::string& path);

// The digests of the files the run reads now, as a checkpoint keeps them.
core::OrderedMap<std::string, std::string> input_digests(const RunOptions& options);

// The run folder's checkpoint, checked against the files the run reads now. FileNotFoundError
// when there is none; InvalidValueError when a file it was written for has changed (or another
// is named) since.
CalibrationCheckpoint load_checkpoint(const RunOptions& options);
// The same for the checkpoint at `path`.
CalibrationCheckpoint load_checkpoint_file(const RunOptions& options, const std::string& path);

// The seed of the run folder's checkpoint, or of its workers' checkpoints (the independent mode);
// nothing when there is none (the run says so once it knows which it needs).
std::optional<std::uint64_t> checkpoint_seed(const RunOptions& options);

// InvalidValueError "The checkpoint <path> belongs to a <mode> <strategy> calibration, this
// definition's is a <mode> <strategy> one; ..." unless it was written by this calibration.
void check_same_calibration(const CalibrationCheckpoint& checkpoint, const std::string& strategy,
                            const std::string& mode, const std::string& path);

// Writes the checkpoint whole and tells the handler of SIGINT, SIGTERM and SIGHUP to say on
// standard error how to go on from it. A worker of the independent mode writes its own file and
// says nothing: the main process says how to go on (set_workers_checkpoint_note).
void write_checkpoint(const RunOptions& options, const CalibrationCheckpoint& checkpoint);

// The main process of an independent calibration whose workers write checkpoints: tells the
// handler of SIGINT, SIGTERM and SIGHUP to say how to go on from them.
void set_workers_checkpoint_note(const RunOptions& options);

// Removes the checkpoint and the workers' checkpoints (a run that succeeded) and stops mentioning
// them on a signal.
void remove_checkpoint(const RunOptions& options);

// "run_forecast --folder_path <folder> [--data_folder_path <data>] --resume"
std::string resume_command(const RunOptions& options);

}  // namespace forecast
