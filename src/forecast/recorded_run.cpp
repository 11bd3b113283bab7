/*
 * Wraps a pipeline run in a record, run.json in the run folder, that is written once before the
 * run and again after it. The record collects the inputs' digests, the seed, the timing and the
 * outcome, while run_pipeline adds its own details through a pointer. Standard exceptions from the
 * pipeline end here as a printed line and status 3.
 */
#include "forecast/recorded_run.hpp"

#include <exception>
#include <filesystem>

#include "core/errors.hpp"
#include "core/random.hpp"
#include "core/temporary_files.hpp"
#include "definition/parser.hpp"
#include "forecast/checkpoint.hpp"
#include "forecast/pipeline.hpp"
#include "platform/sha256.hpp"

namespace forecast {

namespace {

namespace fs = std::filesystem;

std::string in_folder(const RunOptions& options, const std::string& name) {
  return (fs::path(options.folder_path) / name).string();
}

void note_file(RunRecord& record, const std::string& role, const std::string& path) {
  record.inputs.insert_or_assign(role, RecordedInput{path, platform::sha256_of_file(path)});
}

// The text of a definition entry, or nothing when it is absent or not a scalar.
std::optional<std::string> entry_text(const definition::SimulationDefinitionParser& parser,
                                      const std::vector<std::string>& keys) {
  const core::TreeValue value = parser.get(keys);
  if (value.is_null() || value.is_list() || value.is_map()) return std::nullopt;
  return value.to_text();
}

// Writes the record atomically; false when it could not be written.
bool write_record(const RunOptions& options, const RunRecord& record, std::string* reason) {
  try {
    core::write_files_together({{in_folder(options, "run.json"), run_record_json(record)}});
    return true;
  } catch (const std::exception& e) {
    if (reason) *reason = e.what();
    return false;
  }
}

}  // namespace

// Reads the definition with a parser of its own, separate from the run's. Entries noted before an
// exception stay in the record. A location of type "file" is hashed as one file in the run folder,
// "country" as the whole folder data/<value> under the data folder; other types add no population
// entry.
void note_inputs(const RunOptions& options, RunRecord& record) {
  const std::string definition_path = in_folder(options, "definition.yaml");
  note_file(record, "definition", definition_path);
  try {
    const auto parser = definition::SimulationDefinitionParser::from_yaml(definition_path);
    if (const auto truth = entry_text(parser, {"calibration", "truth_data", "file"})) {
      note_file(record, "truth_data", *truth);
    }
    const auto type = entry_text(parser, {"sim_settings", "sim_params", "location", "type"});
    const auto value = entry_text(parser, {"sim_settings", "sim_params", "location", "value"});
    if (type && value && *type == "file") note_file(record, "population", in_folder(options, *value));
    if (type && value && *type == "country") {
      const std::string folder = (fs::path(options.data_folder_path) / "data" / *value).string();
      record.inputs.insert_or_assign("population", RecordedInput{folder, platform::sha256_of_folder(folder)});
    }
  } catch (const std::exception&) {
    // a definition the run cannot read names no other file: the run says why
  }
}

int run_recorded(const RunOptions& given, const std::vector<std::string>& command_line, std::ostream& err) {
  if (given.check_only || !given.record) {
    try {
      return run_pipeline(given, err);
    } catch (const std::exception& e) {
      err << "run_forecast: " << describe_failure(e) << std::endl;
      return 3;
    }
  }
  const RunTimer timer;
  RunOptions options = given;
  options.write_checkpoints = true;
  RunRecord record;
  // Keeps what follows the first space, so "name 1.2" gives "1.2"; without a space npos + 1 wraps
  // to 0 and the whole line is kept.
  record.version = version_line().substr(version_line().find(' ') + 1);
  record.command_line = command_line;
  record.run_folder = options.folder_path;
  record.started = timer.started();
  std::error_code ec;
  // The error_code overload gives false for a missing folder instead of throwing.
  const bool has_folder = fs::is_directory(options.folder_path, ec);
  if (has_folder) note_inputs(options, record);
  try {
    // a run that goes on from a checkpoint draws as the run that wrote it did
    if (options.resume && !options.seed) options.seed = checkpoint_seed(options);
    // Chosen here rather than left to run_pipeline, so that the record holds the seed the run
    // uses.
    if (!options.seed) options.seed = core::entropy_seed();
    record.seed = options.seed;
    // a folder that takes no file is the run's own error to report, a few steps on
    if (has_folder) write_record(options, record, nullptr);
    record.exit_status = run_pipeline(options, err, &record);
    record.outcome = *record.exit_status == 0 ? "success" : "validation failed";
  } catch (const std::exception& e) {
    err << "run_forecast: " << describe_failure(e) << std::endl;
    record.exit_status = 3;
    record.outcome = "error";
    record.error_kind = failure_kind(e);
    record.error_message = e.what();
  }
  timer.finish(record);
  std::string reason;
  // The write comes first in the condition so that it is attempted after an error too; only the
  // warning is dropped then. A failed write leaves the exit status as it was.
  if (has_folder && !write_record(options, record, &reason) && record.outcome != "error") {
    err << "run_forecast: warning: the run record was not written: " << reason << std::endl;
  }
  return *record.exit_status;
}

}  // namespace forecast
