#pragma once
// The second half of a run, after the validation checkpoint: calibration, projections and
// the output tables.
#include "core/run_value.hpp"
#include "definition/parser.hpp"
#include "forecast/command_line.hpp"
#include "forecast/simulation_wrapper.hpp"

namespace forecast {

// The base parameter map in its fixed order: start_date, end_date (date-times at midnight),
// resample_frequency, dt, the fixed initial conditions, and start_date_flexibility 0 when the
// definition's flexibility is not positive; otherwise the uniform prior on [0, flexibility]
// is added to the parser's priors instead.
core::RunParameterMap base_parameter_map(definition::SimulationDefinitionParser& parser);

// What the simulation wrapper reads from the parser besides the parameter map.
ParserState parser_state(const definition::SimulationDefinitionParser& parser);

// Calibrates, projects and writes forecast.csv and posterior.csv into the run folder.
// Every failure is raised as an error.
void run_calibration_and_forecast(definition::SimulationDefinitionParser& parser, const RunOptions& options);

}  // namespace forecast
