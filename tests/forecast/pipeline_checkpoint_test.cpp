/*
 * Checks how problems in a forecast definition are collected, reported and written to error.msg.
 * Each fixture test works in a folder of its own: it writes a definition, a truth file or a
 * population file there, runs the pipeline or its definition stages, and compares the messages in
 * full, order included. Collected problems make run_pipeline return 1 and append blocks to
 * error.msg, while an unknown model or an absent definition leaves as an exception and creates no
 * such file. The definition text comes from one template, so a test changes just the dates, truth
 * path or location type it is about.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/errors.hpp"
#include "forecast/pipeline.hpp"
#include "platform/yaml_reader.hpp"

namespace forecast {
namespace {

namespace fs = std::filesystem;

class RunFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name and the process id together form the folder name, so tests running at the same
    // time in separate processes don't share an error.msg.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ =
        fs::temp_directory_path() / ("pipeline_test_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
    // Process ids are reused, so a folder left by an earlier run could carry the same name; its
    // old error.msg would break the exact comparisons, since blocks are appended.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ec;
    // The overload taking an error_code reports a failed removal there instead of throwing out of
    // TearDown.
    fs::remove_all(folder_, ec);
  }
  std::string path(const std::string& name) const { return (folder_ / name).string(); }
  // The stream is a temporary, destroyed at the end of the statement, so the text is flushed and
  // the file closed before the pipeline opens it.
  void write(const std::string& name, const std::string& text) const { std::ofstream(folder_ / name) << text; }
  std::string read(const std::string& name) const {
    std::ifstream in(folder_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  RunOptions options() const {
    RunOptions options;
    options.folder_path = folder_.string();
    options.data_folder_path = "./unused-data";
    return options;
  }

  fs::path folder_;
};

TEST_F(RunFolder, ErrorFileBlocksAreAppendedNeverTruncated) {
  write_error_message("first", path("error.msg"));
  write_error_message("second line", path("error.msg"));
  EXPECT_EQ(read("error.msg"), "[ERROR]:first\n\n[ERROR]:second line\n\n");
}

TEST_F(RunFolder, UnwritableErrorFileIsAnError) {
  // The parent folders don't exist and are not created on the way; the failed open has to surface
  // as an exception.
  EXPECT_THROW(write_error_message("x", path("no/such/folder/error.msg")), core::RuntimeError);
}

// A definition whose stages all pass; the tests vary the simulation window and the truth file.
std::string definition(const std::string& truth_file, const std::string& sim_start, const std::string& sim_end,
                       const std::string& location_type = "file") {
  return R"(sim_definition:
  sim_settings:
    model:
      id: seirh
      parameters:
        R0: {by_age: false, value: {type: fitting, distribution: {type: uniform, params: {low: 1.2, high: 2.5}}}}
        latent_period: {by_age: false, value: {type: fixed, value: 2}}
        infectious_period: {by_age: false, value: {type: fixed, value: 4}}
        ph: {by_age: false, value: {type: fixed, value: 0.01}}
      initial_conditions:
        I: {by_age: false, value: {type: fixed, value: 0.05}}
      seasonality: {enabled: false}
    sim_params:
      location: {type: )" +
         location_type + R"(, value: pop.json}
      start_date: )" +
         sim_start + "\n      end_date: " + sim_end + R"(
      start_date_flexibility: 0
      dt: 1
  calibration:
    truth_data: {file: ')" +
         truth_file + R"(', start_date: 2024-10-01, end_date: 2024-10-31, frequency: W-SAT, horizon: 2}
    algorithm: {type: top_fraction, params: {distance_function: rmse, top_fraction: 10, Nsim: 20}}
    parallelization: {enabled: false}
)";
}

// Five age groups with a five by five contact matrix of ones; the matrix has to keep as many rows
// and columns as there are population entries.
const char* kPopulation =
    R"({"location": {"name": "Five", "population": [1000, 2000, 3000, 2000, 1000], "contact_matrices": {"all": )"
    R"([[1,1,1,1,1],[1,1,1,1,1],[1,1,1,1,1],[1,1,1,1,1],[1,1,1,1,1]]}}})";

const char* kStartAfter =
    "Truth data does not overlap with the simulation dates (Start date of simulation is after the end of the truth "
    "data)";
const char* kEndBefore =
    "Truth data does not overlap with the simulation dates (End date of simulation is before the start of the truth "
    "data)";

TEST_F(RunFolder, OverlapChecksAgainstTheCalibrationGrid) {
  struct Case {
    std::string start, end;
    std::vector<std::string> messages;
  };
  // Grid dates: 5, 12, 19 and 26 October 2024, whether or not they hold a value.
  const Case cases[] = {
      {"2024-10-27", "2024-12-01", {kStartAfter}},
      {"2024-10-26", "2024-12-01", {}},  // strict comparison
      {"2024-09-01", "2024-10-04", {kEndBefore}},
      {"2024-09-01", "2024-10-05", {}},
      {"2024-11-01", "2024-10-01", {kStartAfter, kEndBefore}},
  };
  // The only value is on 12 October. A start on 26 October still passes, which shows the
  // comparison uses the last grid date and not the last observed value.
  write("truth.csv", "date,value\n2024-10-12,5\n");
  write("pop.json", kPopulation);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start + " " + c.end);
    auto parser = definition::SimulationDefinitionParser(
        platform::read_yaml_text(definition(path("truth.csv"), c.start, c.end), "definition.yaml"));
    // The stages must run first, as the overlap check works on what they leave in the parser. The
    // whole message list is compared, so an unexpected message from a stage fails the case too.
    run_definition_stages(parser, options());
    parser.check_truth_overlap();
    EXPECT_EQ(parser.error_messages(), c.messages);
  }
}

TEST_F(RunFolder, CheckpointWritesMessagesInCollectionOrderAndAppendsAcrossRuns) {
  // An invalid population type, then a truth file without a value column: the overlap checks are skipped.
  write("truth.csv", "date,count\n2024-10-12,5\n");
  write("definition.yaml", definition(path("truth.csv"), "2024-10-05", "2024-10-26", "region"));
  EXPECT_EQ(run_pipeline(options()), 1);
  const std::string once =
      "[ERROR]:Invalid population type: region\n\n[ERROR]:Truth data must have 'date' and 'value' columns\n\n";
  EXPECT_EQ(read("error.msg"), once);
  // The second run meets the same two problems and must add its blocks after the first run's,
  // giving the text twice.
  EXPECT_EQ(run_pipeline(options()), 1);
  EXPECT_EQ(read("error.msg"), once + once);
}

TEST_F(RunFolder, EmptyGridSkipsOverlapChecks) {
  write("truth.csv", "date,value\n2024-10-12,5\n");
  write("pop.json", kPopulation);
  // A simulation starting in January 2025 lies after the whole truth period, so an overlap check
  // that did run would add a start date message; the expected text has none.
  std::string text = definition(path("truth.csv"), "2025-01-04", "2025-02-01");
  // The search includes the date because the simulation's own end_date comes earlier in the text.
  // Both strings are 20 characters long, so nothing else moves.
  text.replace(text.find("end_date: 2024-10-31"), 20, "end_date: 2024-09-30");
  write("definition.yaml", text);
  EXPECT_EQ(run_pipeline(options()), 1);
  // The message of the truth stage stays as it is; the check before the first simulation says why.
  EXPECT_EQ(read("error.msg"),
            "[ERROR]:Truth data contains no values within the calibration date range. Please check that your data "
            "dates match the calibration period.\n\n[ERROR]:" +
                path("definition.yaml") +
                ": line 20: sim_definition.calibration.truth_data.end_date: the calibration window ends on "
                "2024-09-30, before it starts on 2024-10-01\n\n");
}

TEST_F(RunFolder, UncaughtErrorsWriteNoErrorFile) {
  write("definition.yaml", "sim_definition: {sim_settings: {model: {id: sir}}}\n");
  try {
    run_pipeline(options());
    // Reached only when no exception came; without it a run that returns normally would pass
    // unnoticed.
    ADD_FAILURE();
  } catch (const core::InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Model sir not found");
  }
  EXPECT_FALSE(fs::exists(path("error.msg")));
  // With the definition gone, the same call now fails at the first file it needs, and the message
  // must carry the full path.
  fs::remove(path("definition.yaml"));
  try {
    run_pipeline(options());
    ADD_FAILURE();
  } catch (const core::FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "File " + path("definition.yaml") + " not found");
  }
  EXPECT_FALSE(fs::exists(path("error.msg")));
}

}  // namespace
}  // namespace forecast
