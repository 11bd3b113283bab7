/*
 * Checks the JSON text written for a run, first while it is still running and then after it has
 * failed, and the clock values that go into it. One record is filled, turned into text, changed to
 * its ended state and turned into text again. The searches include line breaks and indentation, so
 * key order and layout are part of what is checked.
 */
#include "forecast/run_record.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace forecast {
namespace {

TEST(RunRecordJson, ARunningRecordHasNoEndAndAnEndedOneSaysHow) {
  RunRecord r;
  r.version = "1.2.3";
  r.command_line = {"run_forecast", "--folder_path", "f"};
  r.run_folder = "f";
  // This is 2^64 - 1; passing it through a double would round it, as doubles hold every integer
  // only up to 2^53.
  r.seed = 18446744073709551615ull;  // the largest seed stays exact
  r.inputs.insert_or_assign("definition", RecordedInput{"f/definition.yaml", "ab"});
  // An input without a hash keeps its entry, with sha256 written as null.
  r.inputs.insert_or_assign("truth_data", RecordedInput{"t.csv", std::nullopt});
  r.started = "2024-01-06T10:00:00.000Z";
  const std::string running = run_record_json(r);
  EXPECT_NE(running.find("\"seed\": 18446744073709551615,"), std::string::npos) << running;
  EXPECT_NE(running.find("\"ended\": null,"), std::string::npos) << running;
  EXPECT_NE(running.find("\"outcome\": \"running\",\n  \"exit_status\": null,\n  \"error\": null,"), std::string::npos)
      << running;
  EXPECT_NE(running.find("\"truth_data\": {\n      \"path\": \"t.csv\",\n      \"sha256\": null"), std::string::npos)
      << running;
  EXPECT_EQ(running.back(), '\n');
  // an argument that is not UTF-8 is written with a replacement character, not refused
  r.command_line.push_back("caf\xe9");
  EXPECT_NE(run_record_json(r).find("\"caf\xef\xbf\xbd\""), std::string::npos);

  r.ended = "2024-01-06T10:00:01.000Z";
  r.outcome = "validation failed";
  r.exit_status = 1;
  r.error_kind = "validation";
  r.error_message = "the definition has 1 problem";
  r.problems = {"Invalid population type: planet"};
  const std::string failed = run_record_json(r);
  EXPECT_NE(failed.find("\"error\": {\n    \"kind\": \"validation\",\n    \"message\": \"the definition has 1 "
                        "problem\",\n    \"problems\": [\n      \"Invalid population type: planet\"\n    ]\n  },"),
            std::string::npos)
      << failed;
  EXPECT_NE(failed.find("\"outputs\": {}\n}\n"), std::string::npos) << failed;
}

TEST(RunRecordJson, TimesAreUtcToTheMillisecond) {
  EXPECT_TRUE(std::regex_match(utc_now_text(), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)")));
  const RunTimer timer;
  RunRecord r;
  timer.finish(r);
  EXPECT_EQ(r.started, timer.started());
  // The times are compared as text, which gives time order because the format has a fixed width
  // and runs from year to millisecond.
  EXPECT_LE(r.started, *r.ended);
  EXPECT_GE(r.wall_seconds, 0.0);
  EXPECT_GE(r.cpu_seconds, 0.0);
}

}  // namespace
}  // namespace forecast
