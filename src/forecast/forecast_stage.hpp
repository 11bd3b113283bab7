#pragma once
// The second half of a run, after the validation checkpoint: calibration, projections and
// the output tables.
#include "calibration/abc_sampler.hpp"
#include "core/run_value.hpp"
#include "definition/parser.hpp"
#include "definition/run_settings.hpp"
#include "forecast/command_line.hpp"
#include "forecast/run_record.hpp"
#include "forecast/simulation_wrapper.hpp"

namespace forecast {

// The base parameter map in its fixed order: start_date, end_date (date-times at midnight),
// resample_frequency, dt, the fixed initial conditions, and start_date_flexibility 0 when the
// definition's flexibility is not positive (otherwise with_start_date_prior calibrates it).
core::RunParameterMap base_parameter_map(const definition::RunSettings& settings);

// `priors` with the uniform prior on [0, flexibility] for start_date_flexibility added (or put in
// place of one of that name) when the definition's flexibility is positive; unchanged otherwise.
calibration::PriorMap with_start_date_prior(calibration::PriorMap priors, const definition::RunSettings& settings);

// What the simulation wrapper reads from the definition besides the parameter map.
ParserState parser_state(const definition::SimulationDefinitionParser& parser, const definition::RunSettings& settings);

// The sampler a run calibrates: the model's simulator, the priors (with the start-date prior),
// the base parameter map, the truth table and the distance.
calibration::ABCSampler make_sampler(const definition::SimulationDefinitionParser& parser,
                                     const definition::RunSettings& settings);

// Calibrates, projects and writes forecast.csv and posterior.csv into the run folder, with
// calibration.csv and particles.csv beside them (see calibration_tables.hpp), all replaced
// together. Every failure is raised as an error. `record`, when given, receives the workers and
// mode, the simulation counts and the digests of the files written. The calibration goes on from
// calibration.checkpoint (the independent mode: each worker from its own) with options.resume,
// writes it at each progress point with options.write_checkpoints, and removes it once the tables
// are written (see checkpoint.hpp).
void run_calibration_and_forecast(const definition::SimulationDefinitionParser& parser, const RunOptions& options,
                                  RunRecord* record = nullptr);

}  // namespace forecast
