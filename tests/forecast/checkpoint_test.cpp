/*
 * Checks that a stopped calibration can go on from its checkpoint exactly, and is refused when the
 * checkpoint does not fit. encode_checkpoint and decode_checkpoint turn a CalibrationCheckpoint
 * into bytes and back; write_checkpoint and load_checkpoint keep it in a run folder, and loading
 * compares the stored input digests with the files as they are now. check_same_calibration
 * separately compares strategy and mode. Refusals are pinned by exception type and full message.
 */
#include "forecast/checkpoint.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/errors.hpp"
#include "forecast/byte_codec.hpp"
#include "forecast/results_codec.hpp"
#include "support/error_expectations.hpp"

namespace forecast {
namespace {

namespace fs = std::filesystem;

// An ABC-SMC checkpoint after two generations. Strategy and mode are left unset, so the round trip
// also shows their defaults, "smc" and "serial".
CalibrationCheckpoint sample_checkpoint() {
  CalibrationCheckpoint c;
  // The largest 64-bit value; a detour through a signed integer or a double would change it.
  c.seed = 18446744073709551615ull;
  c.inputs.insert_or_assign("definition", "aa");
  c.inputs.insert_or_assign("truth_data", "");
  c.progress.generations_done = 2;
  c.progress.total_simulations = 77;
  c.progress.elapsed_seconds = 1.25;
  c.progress.rng_state = {1, 2, 3, 0xFFFFFFFFFFFFFFFFull};
  core::Table t;
  // 0.1 + 0.2 is 0.30000000000000004, so any rounding to fewer digits on the way breaks the
  // equality checked later.
  t.set_column("R0", core::NumberColumn{1.5, 0.1 + 0.2});
  c.progress.record.calibration_strategy = "smc";
  c.progress.record.posterior_distributions.insert_or_assign(1, t);
  c.progress.record.weights.insert_or_assign(1, std::vector<double>{0.25, 0.75});
  // 1e-300 is far below the range of a float and would come back as 0 if it were stored in single
  // precision.
  c.progress.record.distances.insert_or_assign(1, std::vector<double>{3.0, 1e-300});
  c.progress.record.diagnostics.push_back(
      calibration::diagnose_generation(2, 4.5, 9, c.progress.record.weights.at(1), 0.5));
  return c;
}

// Where a rejection or top-fraction calibration stood at a progress point.
CalibrationCheckpoint pass_checkpoint(const std::string& strategy) {
  CalibrationCheckpoint c;
  c.seed = 7;
  c.inputs.insert_or_assign("definition", "bb");
  c.strategy = strategy;
  // The strategy is held twice, by the checkpoint and by its pass. The two have to agree, as
  // decoding refuses bytes in which they differ.
  c.pass.strategy = strategy;
  c.pass.simulations = 400;
  c.pass.elapsed_seconds = 2.5;
  c.pass.rng_state = {5, 6, 7, 8};
  c.pass.values = {0.1, 2.0, 0.3, 4.0};
  c.pass.distances = {1e-300, 0.5};
  c.pass.indices = {3, 399};
  c.pass.nan_run = 2;
  c.pass.rejected_run = 11;
  return c;
}

TEST(Checkpoint, RoundTripsExactlyAndRefusesDamagedBytes) {
  const CalibrationCheckpoint c = sample_checkpoint();
  // These bytes also serve further down, where they are cut short and extended to make damaged
  // files.
  const std::string bytes = encode_checkpoint(c);
  const CalibrationCheckpoint back = decode_checkpoint(bytes, "f/calibration.checkpoint");
  EXPECT_EQ(back.seed, c.seed);
  EXPECT_EQ(back.inputs.keys(), c.inputs.keys());
  EXPECT_EQ(back.inputs.at("definition"), "aa");
  EXPECT_EQ(back.progress.generations_done, 2);
  EXPECT_EQ(back.progress.total_simulations, 77);
  EXPECT_EQ(back.progress.elapsed_seconds, 1.25);
  EXPECT_EQ(back.progress.rng_state, c.progress.rng_state);
  EXPECT_EQ(back.progress.record.posterior_distributions.at(1), c.progress.record.posterior_distributions.at(1));
  EXPECT_EQ(back.progress.record.weights.at(1), c.progress.record.weights.at(1));
  EXPECT_EQ(back.progress.record.distances.at(1), c.progress.record.distances.at(1));
  EXPECT_EQ(back.progress.record.diagnostics, c.progress.record.diagnostics);

  // The position is worded by strategy: generations for smc, simulations for the two strategies in
  // the loop below.
  EXPECT_EQ(back.strategy, "smc");
  EXPECT_EQ(back.mode, "serial");
  EXPECT_EQ(checkpoint_position(back), "after generation 2");

  for (const char* strategy : {"rejection", "top_fraction"}) {
    SCOPED_TRACE(strategy);
    CalibrationCheckpoint pass = pass_checkpoint(strategy);
    const CalibrationCheckpoint pass_back = decode_checkpoint(encode_checkpoint(pass), "f/calibration.checkpoint");
    EXPECT_EQ(pass_back.strategy, strategy);
    EXPECT_EQ(pass_back.mode, "serial");
    EXPECT_EQ(pass_back.pass, pass.pass);
    EXPECT_EQ(checkpoint_position(pass_back), "after simulation 400");
  }

  // a worker's checkpoint of the independent mode says which worker of how many wrote it
  CalibrationCheckpoint mine = pass_checkpoint("rejection");
  mine.mode = "independent";
  mine.worker = 1;
  mine.workers = 3;
  const CalibrationCheckpoint mine_back = decode_checkpoint(encode_checkpoint(mine), "f/calibration.checkpoint");
  EXPECT_EQ(mine_back.mode, "independent");
  EXPECT_EQ(mine_back.worker, 1);
  EXPECT_EQ(mine_back.workers, 3);
  EXPECT_EQ(mine_back.pass, mine.pass);
  // Workers count from 0, so 3 workers are numbered 0 to 2. Encoding accepts the impossible
  // number, and it is decoding that must refuse it.
  mine.worker = 3;
  const std::string no_such_worker = encode_checkpoint(mine);

  // a checkpoint of the first format (a serial ABC-SMC calibration, not named) still goes on
  ByteWriter first_format;
  // Written field by field because encode_checkpoint cannot be asked for this layout. No strategy
  // is written, so the decoder has to supply "smc" by itself; the order of the writes is the
  // format.
  first_format.text("run_forecast calibration checkpoint\n");
  first_format.u64(1);
  first_format.u64(c.seed);
  first_format.u64(0);
  first_format.i64(2);
  first_format.i64(77);
  first_format.f64(1.25);
  for (std::uint64_t word : c.progress.rng_state) first_format.u64(word);
  first_format.text(encode_calibration_results(c.progress.record));
  const CalibrationCheckpoint old = decode_checkpoint(first_format.take(), "f/calibration.checkpoint");
  EXPECT_EQ(old.strategy, "smc");
  EXPECT_EQ(old.progress.generations_done, 2);
  EXPECT_EQ(old.progress.record.diagnostics, c.progress.record.diagnostics);

  // the calibration's name replaced by another of the same length
  std::string unknown_strategy = encode_checkpoint(pass_checkpoint("rejection"));
  // Keeping the length leaves the stored text lengths valid, so decoding gets as far as checking
  // the name.
  unknown_strategy.replace(unknown_strategy.find("rejection"), 9, "rejectiom");
  std::string unknown_mode = encode_checkpoint(pass_checkpoint("rejection"));
  unknown_mode.replace(unknown_mode.find("serial"), 6, "serian");
  std::string mismatched = encode_checkpoint(pass_checkpoint("top_fraction"));
  // rfind picks the last occurrence, the pass's own strategy, and leaves the checkpoint's as
  // top_fraction. The underscores pad "rejection" to the same 12 characters.
  mismatched.replace(mismatched.rfind("top_fraction"), 12, "rejection___");

  const std::string what = "f/calibration.checkpoint is not a checkpoint of this program, or is damaged: ";
  const struct {
    const char* name;
    std::string bytes;
    std::string why;
  } cases[] = {
      {"empty", "", "unexpected end of data"},
      {"another file", std::string(8, '\0') + "date,value\n", "it does not begin as one"},
      {"cut short", bytes.substr(0, bytes.size() - 3), "a length runs past the end"},
      {"trailing bytes", bytes + "x", "trailing bytes"},
      {"unknown strategy", unknown_strategy, "an unknown strategy 'rejectiom'"},
      {"unknown mode", unknown_mode, "an unknown calibration mode 'serian'"},
      {"progress of another strategy", mismatched, "the progress of another strategy"},
      {"no such worker", no_such_worker, "worker 3 of 3"},
  };
  // All kinds of damage raise the same exception type and share the start of the message; only the
  // reason after the colon differs.
  for (const auto& d : cases) {
    SCOPED_TRACE(d.name);
    expect_error<core::RuntimeError>([&] { decode_checkpoint(d.bytes, "f/calibration.checkpoint"); }, what + d.why);
  }
}

// A run folder whose definition names a truth file and a population file.
struct RunFolder {
  // The process id keeps test processes that run at the same time out of each other's folder.
  fs::path root = fs::temp_directory_path() / ("checkpoint_test." + std::to_string(::getpid()));
  RunOptions options;
  RunFolder() {
    // Clears what a process with the same id may have left behind if it ended before its
    // destructor ran.
    fs::remove_all(root);
    fs::create_directories(root);
    write("truth.csv", "date,value\n2024-01-06,3\n");
    write("population.json", "{}");
    // The two files are named in different ways, the population by a relative path and the truth
    // data by an absolute one, and the digests below have to find both.
    write("definition.yaml",
          "sim_definition:\n  sim_settings:\n    sim_params:\n      location: {type: file, value: "
          "population.json}\n  calibration:\n    truth_data:\n      file: " +
              (root / "truth.csv").string() + "\n");
    options.folder_path = root.string();
  }
  ~RunFolder() { fs::remove_all(root); }
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // anything reads it.
  void write(const std::string& name, const std::string& text) const { std::ofstream(root / name) << text; }
};

TEST(Checkpoint, LoadsOnlyForTheFilesItWasWrittenFor) {
  RunFolder folder;
  const std::string path = checkpoint_path(folder.options);
  expect_error<core::FileNotFoundError>([&] { load_checkpoint(folder.options); },
                                        "No checkpoint to resume from: " + path +
                                            " does not exist (a run that leaves its record writes it at the "
                                            "calibration's progress points and removes it when it succeeds)");

  CalibrationCheckpoint c = sample_checkpoint();
  // Real digests replace the sample's made-up ones, which would not match the files in the folder.
  c.inputs = input_digests(folder.options);
  // Comparing the whole vector fixes the order of the keys as well as their names.
  EXPECT_EQ(c.inputs.keys(), (std::vector<std::string>{"definition", "truth_data", "population"}));
  write_checkpoint(folder.options, c);
  EXPECT_EQ(load_checkpoint(folder.options).progress.generations_done, 2);

  const std::string before = c.inputs.at("truth_data");
  // A single digit changes and the file keeps its length, so comparing sizes would not notice it;
  // the digest does.
  folder.write("truth.csv", "date,value\n2024-01-06,4\n");
  const std::string after = input_digests(folder.options).at("truth_data");
  expect_error<core::InvalidValueError>(
      [&] { load_checkpoint(folder.options); },
      "The checkpoint " + path +
          " belongs to another definition or data: the truth_data file has changed since it "
          "was written (sha256 '" +
          before + "' then, '" + after + "' now); run without --resume to start afresh");

  remove_checkpoint(folder.options);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(resume_command(folder.options), "run_forecast --folder_path " + folder.root.string() + " --resume");
  // The data folder appears in the command only once it is set, so that resuming reads the same
  // data as the stopped run.
  folder.options.data_folder_path = "/data";
  EXPECT_EQ(resume_command(folder.options),
            "run_forecast --folder_path " + folder.root.string() + " --data_folder_path /data --resume");
}

TEST(Checkpoint, GoesOnOnlyWithTheCalibrationThatWroteIt) {
  const CalibrationCheckpoint rejection = pass_checkpoint("rejection");
  // The matching case: returning without an exception is the whole check.
  check_same_calibration(rejection, "rejection", "serial", "f/calibration.checkpoint");
  // The first two rows differ in strategy, the last in mode alone, so each of the two is shown to
  // be enough for a refusal.
  const struct {
    const char* strategy;
    const char* mode;
    std::string message;
  } cases[] = {
      {"smc", "serial", "a serial smc one"},
      {"top_fraction", "serial", "a serial top_fraction one"},
      {"rejection", "shared", "a shared rejection one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    expect_error<core::InvalidValueError>(
        [&] { check_same_calibration(rejection, c.strategy, c.mode, "f/calibration.checkpoint"); },
        "The checkpoint f/calibration.checkpoint belongs to a serial rejection calibration, this definition's is " +
            c.message + "; run without --resume to start afresh");
  }
}

}  // namespace
}  // namespace forecast
