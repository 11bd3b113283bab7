#include "forecast/checkpoint.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/errors.hpp"
#include "core/temporary_files.hpp"
#include "forecast/byte_codec.hpp"
#include "forecast/recorded_run.hpp"
#include "forecast/results_codec.hpp"
#include "platform/fatal_signals.hpp"

namespace forecast {

namespace {

constexpr const char* kMagic = "run_forecast calibration checkpoint\n";
constexpr std::uint64_t kVersion = 1;

std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

std::string checkpoint_path(const RunOptions& options) {
  return (std::filesystem::path(options.folder_path) / kCheckpointFile).string();
}

std::string encode_checkpoint(const CalibrationCheckpoint& c) {
  ByteWriter w;
  w.text(kMagic);
  w.u64(kVersion);
  w.u64(c.seed);
  w.u64(c.inputs.size());
  for (const auto& [role, digest] : c.inputs) {
    w.text(role);
    w.text(digest);
  }
  w.i64(c.progress.generations_done);
  w.i64(c.progress.total_simulations);
  w.f64(c.progress.elapsed_seconds);
  for (std::uint64_t word : c.progress.rng_state) w.u64(word);
  w.text(encode_calibration_results(c.progress.record));
  return w.take();
}

CalibrationCheckpoint decode_checkpoint(const std::string& bytes, const std::string& path) {
  const std::string what = path + " is not a checkpoint of this program, or is damaged";
  ByteReader r(bytes, what);
  CalibrationCheckpoint c;
  if (r.text() != kMagic) r.fail_here("it does not begin as one");
  if (const std::uint64_t version = r.u64(); version != kVersion) {
    r.fail_here(fmt::format("format {}, this program reads format {}", version, kVersion));
  }
  c.seed = r.u64();
  const std::size_t inputs = r.length(16);
  for (std::size_t i = 0; i < inputs; ++i) {
    std::string role = r.text();
    c.inputs.insert_or_assign(role, r.text());
  }
  c.progress.generations_done = r.i64();
  c.progress.total_simulations = r.i64();
  c.progress.elapsed_seconds = r.f64();
  for (std::uint64_t& word : c.progress.rng_state) word = r.u64();
  const std::string record = r.text();
  r.expect_end();
  try {
    c.progress.record = decode_calibration_results(record);
  } catch (const core::RuntimeError& e) {
    throw core::RuntimeError(what + ": " + e.what());
  }
  return c;
}

core::OrderedMap<std::string, std::string> input_digests(const RunOptions& options) {
  RunRecord record;
  note_inputs(options, record);
  core::OrderedMap<std::string, std::string> digests;
  for (const auto& [role, input] : record.inputs) digests.insert_or_assign(role, input.sha256.value_or(""));
  return digests;
}

CalibrationCheckpoint load_checkpoint(const RunOptions& options) {
  const std::string path = checkpoint_path(options);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    throw core::FileNotFoundError("No checkpoint to resume from: " + path +
                                  " does not exist (a run writes it after each generation of a serial ABC-SMC "
                                  "calibration and removes it when it succeeds)");
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in) throw core::RuntimeError("Cannot read " + path);
  CalibrationCheckpoint checkpoint = decode_checkpoint(bytes.str(), path);
  const auto now = input_digests(options);
  for (const auto& [role, digest] : checkpoint.inputs) {
    const std::string* current = now.get(role);
    if (!current || *current != digest) {
      throw core::InvalidValueError(fmt::format(
          "The checkpoint {} belongs to another definition or data: the {} file has changed since it was written "
          "(sha256 {} then, {} now); run without --resume to start afresh",
          path, role, quoted(digest), quoted(current ? *current : "")));
    }
  }
  for (const auto& [role, digest] : now) {
    if (!checkpoint.inputs.get(role)) {
      throw core::InvalidValueError(
          fmt::format("The checkpoint {} belongs to another definition or data: it was written without a {} file; run "
                      "without --resume to start afresh",
                      path, role));
    }
  }
  return checkpoint;
}

std::string resume_command(const RunOptions& options) {
  std::string command = "run_forecast --folder_path " + options.folder_path;
  if (options.data_folder_path != RunOptions{}.data_folder_path) {
    command += " --data_folder_path " + options.data_folder_path;
  }
  return command + " --resume";
}

void write_checkpoint(const RunOptions& options, const CalibrationCheckpoint& checkpoint) {
  const std::string note = fmt::format("run_forecast: stopped; the calibration can go on from generation {} with: {}\n",
                                       checkpoint.progress.generations_done + 1, resume_command(options));
  core::TemporaryFile file(checkpoint_path(options));
  file.write(encode_checkpoint(checkpoint));
  // a signal finds the new checkpoint with the note that names it, or the old one with its own
  core::FatalSignalsHeld held;
  file.rename_into_place();
  platform::set_fatal_signal_note(note);
}

void remove_checkpoint(const RunOptions& options) {
  platform::set_fatal_signal_note("");
  std::error_code ec;
  std::filesystem::remove(checkpoint_path(options), ec);
}

}  // namespace forecast
