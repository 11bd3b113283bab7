#pragma once
// The spine of a run: start-up, the definition stages in their fixed order, the overlap
// checks, the validation checkpoint, then calibration and forecast.
#include <exception>
#include <ostream>
#include <string>

#include "definition/parser.hpp"
#include "forecast/command_line.hpp"
#include "forecast/run_record.hpp"

namespace forecast {

// Sets SSL_CERT_FILE and REQUESTS_CA_BUNDLE to the program's CA bundle and makes stdout
// and stderr line-buffered. Runs in every process of the program.
void start_up_process();

// Appends "[ERROR]:<message>" and an empty line to the file; creates it when absent.
// "<kind>: <message>" for the one line that main prints: the five error kinds by their names, the
// rate-expression evaluator's failures as "rate expression error: <class>: <message>" (or "rate
// expression refused: <message>" for a construct the whitelist refuses), anything else "error".
std::string describe_failure(const std::exception& e);
// The "<kind>" of that line alone: "invalid value error", "rate expression refused", "error", ...
std::string failure_kind(const std::exception& e);

void write_error_message(const std::string& message, const std::string& path = "error.msg");

// The definition stages in the fixed order of a run: model, population, parameters, initial
// conditions, dates, calibration settings, frequency, horizon, truth; then the population and
// the fixed parameters go to the model.
void run_definition_stages(definition::SimulationDefinitionParser& parser, const RunOptions& options);

// Everything a run does before its checkpoint: the stages, the overlap checks and the checks
// before the first simulation. Warnings go to `err` as they are found, the unknown keys' before
// the stages, since a stage may stop the run at a key that was misspelt.
definition::SimulationDefinitionParser validated_parser(const RunOptions& options, std::ostream& err);

// Appends every collected message to <run folder>/error.msg; true when there was none.
bool pass_checkpoint(const definition::SimulationDefinitionParser& parser, const RunOptions& options);

// Runs the whole pipeline; returns the exit status (0 success, 1 validation failed).
// Every other failure is raised as an error. Warnings and the closing line (the problems'
// count and where they were written, or the files written) go to `err`; with
// options.check_only the run stops before calibrating (see check_run_folder). `record`, when
// given, receives a validation failure's messages and what the calibration stage reports.
int run_pipeline(const RunOptions& options, std::ostream& err, RunRecord* record = nullptr);
int run_pipeline(const RunOptions& options);  // err: standard error

// --check: every stage and check of a run without calibrating. Each problem goes to `err` as
// "run_forecast: problem: <message>", a definition error that would stop a run included; with
// options.write_errors the collected messages are appended to error.msg as a run would.
// Returns 0 when there is no problem, 1 otherwise.
int check_run_folder(const RunOptions& options, std::ostream& err);

// "the definition has 3 problems" (1 problem, ...).
std::string count_problems(std::size_t count);

}  // namespace forecast
