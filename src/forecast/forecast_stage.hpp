#pragma once
// The second half of a run, after the validation checkpoint: calibration, projections and
// the output tables.
#include "definition/parser.hpp"
#include "forecast/command_line.hpp"

namespace forecast {

// Calibrates, projects and writes forecast.csv and posterior.csv into the run folder.
// Every failure is raised as an error.
void run_calibration_and_forecast(definition::SimulationDefinitionParser& parser, const RunOptions& options);

}  // namespace forecast
