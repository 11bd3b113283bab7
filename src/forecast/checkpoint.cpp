/*
 * Turns a calibration's progress into bytes and back, and keeps them in the run folder so that a
 * stopped run can go on. encode_checkpoint and decode_checkpoint walk the same sequence of
 * untagged fields, so a change to one needs the same change in the other and a new format number.
 * Loading decodes first, then compares the stored input digests with fresh ones. Serial and shared
 * calibrations use one file and set a note for fatal signals when they write it; independent
 * workers have a file each and share one note, set separately.
 */
#include "forecast/checkpoint.hpp"

#include <fmt/format.h>

#include <algorithm>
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
// format 1 held a serial ABC-SMC calibration only; format 2 names the calibration first
constexpr std::uint64_t kVersion = 2;

// The order of these calls is the format, and read_smc must repeat it. The record is encoded on
// its own and stored as one length-prefixed text.
void write_smc(ByteWriter& w, const calibration::SmcProgress& p) {
  w.i64(p.generations_done);
  w.i64(p.total_simulations);
  w.f64(p.elapsed_seconds);
  // No count is written for the generator's words: the reader takes as many as a fresh SmcProgress
  // holds, so the size of rng_state is part of the format.
  for (std::uint64_t word : p.rng_state) w.u64(word);
  w.text(encode_calibration_results(p.record));
}

calibration::SmcProgress read_smc(ByteReader& r, const std::string& what) {
  calibration::SmcProgress p;
  p.generations_done = r.i64();
  p.total_simulations = r.i64();
  p.elapsed_seconds = r.f64();
  for (std::uint64_t& word : p.rng_state) word = r.u64();
  const std::string record = r.text();
  try {
    p.record = decode_calibration_results(record);
  } catch (const core::RuntimeError& e) {
    // Puts the checkpoint's path in front, because the record's decoder does not know which file
    // its bytes came from.
    throw core::RuntimeError(what + ": " + e.what());
  }
  return p;
}

void write_pass(ByteWriter& w, const calibration::PassProgress& p) {
  w.text(p.strategy);
  w.i64(p.simulations);
  w.f64(p.elapsed_seconds);
  for (std::uint64_t word : p.rng_state) w.u64(word);
  w.doubles(p.values);
  w.doubles(p.distances);
  // ByteWriter has no call for integer lists, so the count and items are written by hand in the
  // layout that read_pass expects.
  w.u64(p.indices.size());
  for (std::int64_t index : p.indices) w.i64(index);
  w.i64(p.nan_run);
  w.i64(p.rejected_run);
}

calibration::PassProgress read_pass(ByteReader& r) {
  calibration::PassProgress p;
  p.strategy = r.text();
  p.simulations = r.i64();
  p.elapsed_seconds = r.f64();
  for (std::uint64_t& word : p.rng_state) word = r.u64();
  p.values = r.doubles();
  p.distances = r.doubles();
  // length checks the count against the bytes left before the resize, so a damaged count cannot
  // ask for a huge buffer: 40 bytes left allow at most 5 indices.
  p.indices.resize(r.length(sizeof(std::int64_t)));
  for (std::int64_t& index : p.indices) index = r.i64();
  p.nan_run = r.i64();
  p.rejected_run = r.i64();
  return p;
}

// The workers' checkpoints in the run folder, by name.
std::vector<std::string> worker_checkpoint_files(const RunOptions& options) {
  std::vector<std::string> found;
  std::error_code ec;
  // Errors go to ec and end the loop, so a folder that cannot be listed yields no names instead of
  // an exception.
  for (std::filesystem::directory_iterator it(options.folder_path, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("calibration.worker") && name.ends_with(".checkpoint")) found.push_back(it->path().string());
  }
  // Directory order is unspecified; sorting makes front() in checkpoint_seed repeatable. The order
  // is that of text, so worker10 comes before worker2.
  std::sort(found.begin(), found.end());
  return found;
}

// Tells which half of a checkpoint is in use: pass for these two strategies, progress for the
// others.
bool is_pass(const std::string& strategy) { return strategy == "rejection" || strategy == "top_fraction"; }

std::string in_quotes(const std::string& text) { return "'" + text + "'"; }

}  // namespace

std::string checkpoint_path(const RunOptions& options) {
  return (std::filesystem::path(options.folder_path) / kCheckpointFile).string();
}

std::string worker_checkpoint_path(const RunOptions& options, int worker) {
  return (std::filesystem::path(options.folder_path) / fmt::format("calibration.worker{}.checkpoint", worker)).string();
}

std::string checkpoint_position(const CalibrationCheckpoint& c) {
  if (is_pass(c.strategy)) return fmt::format("after simulation {}", c.pass.simulations);
  return fmt::format("after generation {}", c.progress.generations_done);
}

std::string encode_checkpoint(const CalibrationCheckpoint& c) {
  ByteWriter w;
  // The opening text and the format number come first, so a reader can refuse a foreign file
  // before it interprets the rest.
  w.text(kMagic);
  w.u64(kVersion);
  w.u64(c.seed);
  w.u64(c.inputs.size());
  for (const auto& [role, digest] : c.inputs) {
    w.text(role);
    w.text(digest);
  }
  w.text(c.strategy);
  w.text(c.mode);
  // The worker's number and the count of workers exist only in this mode; the decoder makes the
  // same test on mode to know whether to read them.
  if (c.mode == "independent") {
    w.i64(c.worker);
    w.i64(c.workers);
  }
  if (is_pass(c.strategy)) {
    write_pass(w, c.pass);
  } else {
    write_smc(w, c.progress);
  }
  return w.take();
}

CalibrationCheckpoint decode_checkpoint(const std::string& bytes, const std::string& path) {
  const std::string what = path + " is not a checkpoint of this program, or is damaged";
  ByteReader r(bytes, what);
  CalibrationCheckpoint c;
  if (r.text() != kMagic) r.fail_here("it does not begin as one");
  const std::uint64_t version = r.u64();
  if (version != 1 && version != kVersion) {
    r.fail_here(fmt::format("format {}, this program reads formats 1 and {}", version, kVersion));
  }
  c.seed = r.u64();
  // An entry is two texts, each with an 8-byte length in front, so it takes at least 16 bytes.
  const std::size_t inputs = r.length(16);
  for (std::size_t i = 0; i < inputs; ++i) {
    // Read in its own statement because the order in which function arguments are evaluated is
    // unspecified, and the role comes before the digest in the bytes.
    std::string role = r.text();
    c.inputs.insert_or_assign(role, r.text());
  }
  // Format 1 has neither field, so the defaults of CalibrationCheckpoint stand and pass through
  // the same checks below.
  if (version >= 2) {
    c.strategy = r.text();
    c.mode = r.text();
  }
  if (c.mode == "independent") {
    c.worker = static_cast<int>(r.i64());
    c.workers = static_cast<long>(r.i64());
    // Workers count from 0: with 4 workers the valid numbers are 0 to 3.
    if (c.worker < 0 || c.worker >= c.workers) r.fail_here(fmt::format("worker {} of {}", c.worker, c.workers));
  } else if (c.mode != "serial" && c.mode != "shared") {
    r.fail_here("an unknown calibration mode " + in_quotes(c.mode));
  }
  if (is_pass(c.strategy)) {
    c.pass = read_pass(r);
    // The strategy is stored twice, in the header and inside the pass progress, and the two must
    // agree.
    if (c.pass.strategy != c.strategy) r.fail_here("the progress of another strategy");
  } else if (c.strategy == "smc") {
    c.progress = read_smc(r, what);
  } else {
    r.fail_here("an unknown strategy " + in_quotes(c.strategy));
  }
  // Bytes left over mean that the fields were not read as they were written, so the file is
  // refused even though each field decoded.
  r.expect_end();
  return c;
}

core::OrderedMap<std::string, std::string> input_digests(const RunOptions& options) {
  RunRecord record;
  note_inputs(options, record);
  core::OrderedMap<std::string, std::string> digests;
  // An input without a sha256 still gets an entry, so its role takes part in the comparison in
  // load_checkpoint_file.
  for (const auto& [role, input] : record.inputs) digests.insert_or_assign(role, input.sha256.value_or(""));
  return digests;
}

CalibrationCheckpoint load_checkpoint(const RunOptions& options) {
  return load_checkpoint_file(options, checkpoint_path(options));
}

std::optional<std::uint64_t> checkpoint_seed(const RunOptions& options) {
  std::error_code ec;
  // The single checkpoint takes precedence over the workers' files. Loading also compares the
  // inputs, so a checkpoint of changed data throws here instead of giving its seed.
  if (std::filesystem::exists(checkpoint_path(options), ec)) return load_checkpoint(options).seed;
  const std::vector<std::string> workers = worker_checkpoint_files(options);
  if (!workers.empty()) return load_checkpoint_file(options, workers.front()).seed;
  return std::nullopt;
}

CalibrationCheckpoint load_checkpoint_file(const RunOptions& options, const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    throw core::FileNotFoundError("No checkpoint to resume from: " + path +
                                  " does not exist (a run that leaves its record writes it at the calibration's "
                                  "progress points and removes it when it succeeds)");
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in) throw core::RuntimeError("Cannot read " + path);
  CalibrationCheckpoint checkpoint = decode_checkpoint(bytes.str(), path);
  const auto now = input_digests(options);
  // Catches inputs that have changed, and inputs that were recorded then but are absent from this
  // run.
  for (const auto& [role, digest] : checkpoint.inputs) {
    const std::string* current = now.get(role);
    if (!current || *current != digest) {
      throw core::InvalidValueError(fmt::format(
          "The checkpoint {} belongs to another definition or data: the {} file has changed since it was written "
          "(sha256 {} then, {} now); run without --resume to start afresh",
          path, role, in_quotes(digest), in_quotes(current ? *current : "")));
    }
  }
  // The opposite direction: an input this run has but the checkpoint does not know, which the loop
  // above cannot see.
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

void check_same_calibration(const CalibrationCheckpoint& checkpoint, const std::string& strategy,
                            const std::string& mode, const std::string& path) {
  // Both must match, since the strategy decides which progress was stored and the mode how the
  // work was divided.
  if (checkpoint.strategy == strategy && checkpoint.mode == mode) return;
  throw core::InvalidValueError(
      fmt::format("The checkpoint {} belongs to a {} {} calibration, this definition's is a {} {} one; run without "
                  "--resume to start afresh",
                  path, checkpoint.mode, checkpoint.strategy, mode, strategy));
}

std::string resume_command(const RunOptions& options) {
  std::string command = "run_forecast --folder_path " + options.folder_path;
  // The data folder is named only when it differs from the default, which keeps the printed
  // command short but sufficient.
  if (options.data_folder_path != RunOptions{}.data_folder_path) {
    command += " --data_folder_path " + options.data_folder_path;
  }
  return command + " --resume";
}

void write_checkpoint(const RunOptions& options, const CalibrationCheckpoint& checkpoint) {
  // An independent worker replaces only its own file and leaves the signal note alone;
  // set_workers_checkpoint_note supplies one that covers all the workers.
  if (checkpoint.mode == "independent") {
    core::TemporaryFile file(worker_checkpoint_path(options, checkpoint.worker));
    file.write(encode_checkpoint(checkpoint));
    file.rename_into_place();
    return;
  }
  // The note is built before signals are held, which leaves only the rename and the setting of the
  // note inside the held stretch. It names the next step to run: with 3 generations done it says
  // generation 4.
  const std::string note = fmt::format(
      "run_forecast: stopped; the calibration can go on from {} {} with: {}\n",
      is_pass(checkpoint.strategy) ? "simulation" : "generation",
      is_pass(checkpoint.strategy) ? checkpoint.pass.simulations + 1 : checkpoint.progress.generations_done + 1,
      resume_command(options));
  core::TemporaryFile file(checkpoint_path(options));
  // The whole content is written before the rename, so a failure up to that point leaves the
  // previous checkpoint under its name.
  file.write(encode_checkpoint(checkpoint));
  // a signal finds the new checkpoint with the note that names it, or the old one with its own
  core::FatalSignalsHeld held;
  file.rename_into_place();
  platform::set_fatal_signal_note(note);
}

void set_workers_checkpoint_note(const RunOptions& options) {
  platform::set_fatal_signal_note(
      "run_forecast: stopped; the workers' calibrations can go on from the checkpoints they wrote with: " +
      resume_command(options) + "\n");
}

void remove_checkpoint(const RunOptions& options) {
  // The note goes first, so a signal during the removal does not advise resuming from a file that
  // is already gone.
  platform::set_fatal_signal_note("");
  std::error_code ec;
  // Errors are ignored through ec; a file that does not exist is not an error for remove in any
  // case.
  std::filesystem::remove(checkpoint_path(options), ec);
  for (const std::string& path : worker_checkpoint_files(options)) std::filesystem::remove(path, ec);
}

}  // namespace forecast
