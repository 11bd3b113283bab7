#pragma once
// A run of the pipeline that leaves its record, run.json, in the run folder (see run_record.hpp).
#include <ostream>
#include <string>
#include <vector>

#include "forecast/command_line.hpp"
#include "forecast/run_record.hpp"

namespace forecast {

// Resolves the seed (from entropy when the command line gave none), writes a record whose
// outcome is "running", runs the pipeline and writes the finished record, both atomically,
// whatever the outcome. An error is reported on `err` as the one line
// "run_forecast: <kind>: <message>" and gives status 3. When the run folder does not exist there
// is nowhere to write a record; a final record that cannot be written is reported on `err` after
// a run that went well, and said nothing of after one that already reported its error. A check
// (options.check_only) is not a run: it writes no record; nor does a run that did not ask for one
// (options.record): it runs and reports as the pipeline alone does.
int run_recorded(const RunOptions& options, const std::vector<std::string>& command_line, std::ostream& err);

// The files a run reads, by role, with their digests: "definition" (definition.yaml),
// "truth_data" (the truth file, named relative to the working directory as the run reads it) and
// "population" (the population file, or the country's folder of the population data store), as
// far as the definition names them. Never throws.
void note_inputs(const RunOptions& options, RunRecord& record);

}  // namespace forecast
