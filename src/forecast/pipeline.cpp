/*
 * Takes a run folder from its definition to the forecast files, or to a list of problems. One
 * parser object carries the state: the definition stages fill it, the checks add messages to it,
 * and the checkpoint decides from those messages whether calibration may start. A real run and the
 * check-only mode share validated_parser, so both go through the same stages and checks. They
 * differ on an unwritable folder: the real run throws, while the check counts it as one more
 * problem.
 */
#include "forecast/pipeline.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "core/errors.hpp"
#include "core/random.hpp"
#include "core/temporary_files.hpp"
#include "definition/key_schema.hpp"
#include "definition/pre_run_checks.hpp"
#include "expr/errors.hpp"
#include "forecast/forecast_stage.hpp"
#include "forecast/run_folder.hpp"
#include "platform/ca_bundle.hpp"
#include "platform/fatal_signals.hpp"

namespace forecast {

// Replaces both variables even when the environment already sets them, since the last argument of
// setenv is 1. Changing the environment must not race with threads that read it, so call this
// before any are started.
void start_up_process() {
  ::setenv("SSL_CERT_FILE", platform::kCaBundlePath, 1);
  ::setenv("REQUESTS_CA_BUNDLE", platform::kCaBundlePath, 1);
  // setvbuf has to come before the first output on a stream. With line buffering a finished line
  // leaves at once even when the stream is a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
  // SIGINT, SIGTERM and SIGHUP reach the workers and leave no temporary file behind
  platform::install_fatal_signal_cleanup();
}

namespace {

std::string error_block(const std::string& message) { return "[ERROR]:" + message + "\n\n"; }

}  // namespace

// The first matching cast decides, so the order matters. Execution and compilation failures wrap
// another exception in exc, whose kind goes into the text; ValidationException is tested before
// EvalException so that a refused construct keeps its own wording.
std::string failure_kind(const std::exception& e) {
  if (const auto* error = dynamic_cast<const core::Error*>(&e)) return error->kind();
  if (const auto* failed = dynamic_cast<const expr::ExecutionException*>(&e)) {
    return "rate expression error: " + failed->exc.kind();
  }
  if (const auto* failed = dynamic_cast<const expr::CompilationException*>(&e)) {
    return "rate expression error: " + failed->exc.kind();
  }
  if (dynamic_cast<const expr::ValidationException*>(&e) != nullptr) return "rate expression refused";
  if (dynamic_cast<const expr::EvalException*>(&e) != nullptr) return "rate expression error";
  return "error";
}

std::string describe_failure(const std::exception& e) { return failure_kind(e) + ": " + e.what(); }

void write_error_message(const std::string& message, const std::string& path) {
  core::append_to_file(path, error_block(message));
}

void run_definition_stages(definition::SimulationDefinitionParser& parser, const RunOptions& options) {
  parser.create_model();
  parser.parse_population(options.folder_path, options.data_folder_path);
  parser.parse_parameters();
  parser.parse_initial_conditions();
  parser.parse_simulation_dates();
  parser.parse_calibration_dates();
  parser.parse_calibration_settings();
  parser.parse_data_frequency();
  parser.parse_forecast_horizon();
  parser.full_truth_import(options.folder_path);
  parser.set_population();
  parser.set_parameters();
}

// Appends, so blocks already in error.msg stay, and a definition without messages leaves the file
// untouched.
bool pass_checkpoint(const definition::SimulationDefinitionParser& parser, const RunOptions& options) {
  const std::string path = (std::filesystem::path(options.folder_path) / "error.msg").string();
  // every message in one write: the file holds all of them or (on a full disk) none
  std::string blocks;
  for (const auto& message : parser.error_messages()) blocks += error_block(message);
  if (!blocks.empty()) core::append_to_file(path, blocks);
  return parser.error_messages().empty();
}

namespace {

std::string in_run_folder(const RunOptions& options, const std::string& name) {
  return (std::filesystem::path(options.folder_path) / name).string();
}

void print_lines(std::ostream& err, const char* what, const std::vector<std::string>& lines) {
  for (const auto& line : lines) err << "run_forecast: " << what << ": " << line << "\n";
}

std::string unwritable_message(const RunOptions& options, const std::string& reason) {
  return "Cannot write in the run folder " + options.folder_path + ": " + reason;
}

}  // namespace

definition::SimulationDefinitionParser validated_parser(const RunOptions& options, std::ostream& err) {
  const std::string definition_path = in_run_folder(options, "definition.yaml");
  auto parser = definition::SimulationDefinitionParser::from_yaml(definition_path);
  print_lines(err, "warning", definition::unknown_key_warnings(parser.definition, definition_path));
  run_definition_stages(parser, options);
  parser.check_truth_overlap();
  definition::CheckFindings findings = definition::check_before_simulation(parser);
  // Problems are moved out of findings and must not be read from it afterwards; warnings are
  // copied because print_lines still needs them below.
  for (auto& problem : findings.problems) parser.add_error_message(std::move(problem));
  for (const auto& warning : findings.warnings) parser.add_warning_message(warning);
  print_lines(err, "warning", findings.warnings);
  return parser;
}

std::string count_problems(std::size_t count) {
  return "the definition has " + std::to_string(count) + (count == 1 ? " problem" : " problems");
}

int check_run_folder(const RunOptions& options, std::ostream& err) {
  try {
    auto parser = validated_parser(options, err);
    // a run reads the assimilation section only once the definition has passed the checks above
    for (auto& problem : definition::check_assimilation(parser)) parser.add_error_message(std::move(problem));
    // Works on a copy, so the message about an unwritable folder is printed and counted but never
    // enters the parser's own messages. When error.msg is written the folder took files, so the
    // count printed equals the number of blocks appended.
    std::vector<std::string> problems = parser.error_messages();
    const auto unwritable = run_folder_unwritable(options.folder_path);
    if (unwritable) problems.push_back(unwritable_message(options, *unwritable));
    print_lines(err, "problem", problems);
    if (problems.empty()) {
      err << "run_forecast: " << options.folder_path << " passes every check\n";
      return 0;
    }
    if (options.write_errors && !unwritable) {
      pass_checkpoint(parser, options);
      err << "run_forecast: " << count_problems(problems.size()) << ", written to "
          << in_run_folder(options, "error.msg") << "\n";
    } else {
      err << "run_forecast: " << count_problems(problems.size()) << "\n";
    }
    return 1;
  } catch (const core::Error& e) {
    // A run stops at this error before its checkpoint; --check reports it as the problem it is.
    err << "run_forecast: problem: " << e.kind() << ": " << e.what() << "\n";
  } catch (const std::exception& e) {
    err << "run_forecast: problem: error: " << e.what() << "\n";
  }
  // Reached only from the two handlers, as both paths through the try block return.
  err << "run_forecast: the definition has a problem that stops a run at once\n";
  return 1;
}

int run_pipeline(const RunOptions& given, std::ostream& err, RunRecord* record) {
  if (given.check_only) return check_run_folder(given, err);
  RunOptions options = given;
  // The seed is fixed in the local copy before any stage runs, and the same copy goes on to
  // calibration, so the process generator and the later stages work from one value.
  if (!options.seed) options.seed = core::entropy_seed();
  core::seed_process_rng(*options.seed);
  auto parser = validated_parser(options, err);
  // A folder that takes no file would hide the definition's problems behind the failure to write
  // error.msg, or fail only after the whole calibration: say so now, with the problems.
  if (const auto unwritable = run_folder_unwritable(options.folder_path)) {
    print_lines(err, "problem", parser.error_messages());
    // Thrown rather than returned as status 1, which is kept for a definition that failed
    // validation.
    throw core::RuntimeError(unwritable_message(options, *unwritable));
  }
  if (!pass_checkpoint(parser, options)) {
    const std::string closing =
        count_problems(parser.error_messages().size()) + ", written to " + in_run_folder(options, "error.msg");
    err << "run_forecast: " << closing << "\n";
    // Only the failure's details are filled in here; the exit status and outcome are left to the
    // caller that owns the record.
    if (record) {
      record->error_kind = "validation";
      record->error_message = closing;
      record->problems = parser.error_messages();
    }
    return 1;
  }
  run_calibration_and_forecast(parser, options, record);
  err << "run_forecast: wrote " << in_run_folder(options, "forecast.csv") << " and "
      << in_run_folder(options, "posterior.csv") << "\n";
  return 0;
}

int run_pipeline(const RunOptions& options) { return run_pipeline(options, std::cerr); }

}  // namespace forecast
