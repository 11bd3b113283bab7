#pragma once
// calibration.checkpoint: where a calibration stood at its last progress point (ABC-SMC: after a
// finished generation; rejection and top fraction: at a progress line), with the run seed and the
// digests of the files the run read, so that `run_forecast --resume` goes on as if the run had
// never stopped and refuses to go on with other files. Written whole (a temporary renamed into
// place) at each progress point that the calibration goes on after; removed when the run succeeds.
#include <cstdint>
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
  // simulations were run ("serial" or "shared").
  std::string strategy = "smc";
  std::string mode = "serial";
  calibration::SmcProgress progress;  // ABC-SMC
  calibration::PassProgress pass;     // rejection and top fraction
};

// Where the checkpoint stands, as a person reads it: "after generation 3", "after simulation 400".
std::string checkpoint_position(const CalibrationCheckpoint& checkpoint);

std::string checkpoint_path(const RunOptions& options);

std::string encode_checkpoint(const CalibrationCheckpoint& checkpoint);
// RuntimeError "<path> is not a checkpoint of this program, or is damaged: <why>".
CalibrationCheckpoint decode_checkpoint(const std::string& bytes, const std::string& path);

// The digests of the files the run reads now, as a checkpoint keeps them.
core::OrderedMap<std::string, std::string> input_digests(const RunOptions& options);

// The run folder's checkpoint, checked against the files the run reads now. FileNotFoundError
// when there is none; InvalidValueError when a file it was written for has changed (or another
// is named) since.
CalibrationCheckpoint load_checkpoint(const RunOptions& options);

// InvalidValueError "The checkpoint <path> belongs to a <mode> <strategy> calibration, this
// definition's is a <mode> <strategy> one; ..." unless it was written by this calibration.
void check_same_calibration(const CalibrationCheckpoint& checkpoint, const std::string& strategy,
                            const std::string& mode, const std::string& path);

// Writes the checkpoint whole and tells the handler of SIGINT, SIGTERM and SIGHUP to say on
// standard error how to go on from it.
void write_checkpoint(const RunOptions& options, const CalibrationCheckpoint& checkpoint);

// Removes the checkpoint (a run that succeeded) and stops mentioning it on a signal.
void remove_checkpoint(const RunOptions& options);

// "run_forecast --folder_path <folder> [--data_folder_path <data>] --resume"
std::string resume_command(const RunOptions& options);

}  // namespace forecast
