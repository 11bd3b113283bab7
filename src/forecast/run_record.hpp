#pragma once
// The record of one run, run.json in the run folder: what ran (version, command line, seed, the
// digests of the files it read), when and for how long, how much it simulated with how many
// workers, how it ended, and the digests of the tables it wrote. A script compares those digests
// with the files beside it to tell whether they belong to the run the record describes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ordered_map.hpp"

namespace forecast {

struct RecordedInput {
  std::string path;                   // as the run named it
  std::optional<std::string> sha256;  // absent when the run could not read it
};

struct RunRecord {
  std::string version;
  std::vector<std::string> command_line;
  std::string run_folder;
  std::optional<std::uint64_t> seed;
  // by role: "definition", "truth_data", "population"
  core::OrderedMap<std::string, RecordedInput> inputs;
  std::string started;  // UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ"
  std::optional<std::string> ended;
  double wall_seconds = 0.0;
  double cpu_seconds = 0.0;  // this process and the workers it waited for
  std::int64_t calibration_simulations = 0;
  std::int64_t discarded_simulations = 0;
  std::int64_t projection_simulations = 0;
  long workers = 1;
  std::string mode = "serial";                // "serial", or the parallel calibration's mode
  std::optional<std::int64_t> resumed_after;  // --resume: the generations its checkpoint held
  // --resume of rejection or top fraction: the simulations its checkpoint held
  std::optional<std::int64_t> resumed_after_simulations;
  // "running" until the run ends, then "success", "validation failed" or "error": a record left
  // "running" belongs to a run still going or one that was stopped before it could finish.
  std::string outcome = "running";
  std::optional<int> exit_status;
  std::optional<std::string> error_kind;
  std::optional<std::string> error_message;
  std::vector<std::string> problems;                   // a validation failure's messages, as error.msg has them
  core::OrderedMap<std::string, std::string> outputs;  // file name -> sha256 of the bytes written
};

// The record as JSON (two-space indents, keys in the order above, a final newline).
std::string run_record_json(const RunRecord& record);

// Wall-clock and CPU seconds since it was made, and the UTC time it was made.
class RunTimer {
 public:
  RunTimer();
  const std::string& started() const { return started_; }
  // Sets the record's start and end times and its wall-clock and CPU seconds.
  void finish(RunRecord& record) const;

 private:
  std::string started_;
  double wall_start_;
  double cpu_start_;
};

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string utc_now_text();

}  // namespace forecast
