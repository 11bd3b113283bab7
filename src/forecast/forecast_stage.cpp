/*
 * Runs a definition from calibration to written tables. Settings and the optional assimilation
 * section are checked first, then a sampler is built and calibrated serially, with shared work or
 * with independent workers. The posterior is projected past the calibration window, either by
 * re-simulation or through the particle filter, and the series become quantiles. The tables are
 * written together at the end, and any checkpoint is removed only after that. The run record is
 * filled along the way, also when the calibration or the projections throw.
 */
#include "forecast/forecast_stage.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <iostream>
#include <iterator>

#include "calibration/abc_sampler.hpp"
#include "core/console.hpp"
#include "core/csv.hpp"
#include "core/errors.hpp"
#include "core/temporary_files.hpp"
#include "definition/assimilation_settings.hpp"
#include "definition/pre_run_checks.hpp"
#include "forecast/calibration_tables.hpp"
#include "forecast/checkpoint.hpp"
#include "forecast/checkpointing.hpp"
#include "forecast/filtered_projection.hpp"
#include "forecast/mpi_calibration.hpp"
#include "forecast/output_tables.hpp"
#include "forecast/parallel_calibration.hpp"
#include "forecast/shared_calibration.hpp"
#include "forecast/simulation_wrapper.hpp"
#include "platform/sha256.hpp"

namespace forecast {

using definition::RunSettings;
using definition::SimulationDefinitionParser;

// Collects the values that stay the same for every simulation of the run. Initial conditions go in
// after the dates and frequency, so an entry with one of those names would replace it.
core::RunParameterMap base_parameter_map(const RunSettings& settings) {
  core::RunParameterMap base;
  base.insert_or_assign("start_date", *settings.start_date);
  base.insert_or_assign("end_date", *settings.end_date);
  base.insert_or_assign("resample_frequency", *settings.frequency);
  // The step is passed on only when the definition sets one.
  if (const std::optional<double>& dt = *settings.dt) base.insert_or_assign("dt", *dt);
  for (const auto& [name, percentage] : settings.initial_conditions) base.insert_or_assign(name, percentage);
  // The exact opposite of the test in with_start_date_prior: the start date shift is either fixed
  // at 0 here or sampled there, so the simulator gets it from one source and never from both.
  if (!(*settings.start_date_flexibility > 0)) base.insert_or_assign("start_date_flexibility", 0.0);
  return base;
}

// Adds the start date shift to the sampled parameters, uniform from 0 to the allowed flexibility.
// The map is taken by value, so the parser's own priors stay as they are.
calibration::PriorMap with_start_date_prior(calibration::PriorMap priors, const RunSettings& settings) {
  const double flexibility = *settings.start_date_flexibility;
  if (flexibility > 0) {
    priors.insert_or_assign("start_date_flexibility", calibration::Prior::uniform(0.0, flexibility));
  }
  return priors;
}

// Gathers what the simulator needs beside the model. Calibration and filtered projection both
// build their simulator from this, so they run with the same contacts and age settings.
ParserState parser_state(const SimulationDefinitionParser& parser, const RunSettings& settings) {
  ParserState state;
  state.contact_matrix = parser.get_contact_matrix();
  state.ic_by_age = settings.ic_by_age;
  state.params_by_age = settings.params_by_age;
  state.model_name = parser.model().name;
  return state;
}

calibration::ABCSampler make_sampler(const SimulationDefinitionParser& parser, const RunSettings& settings) {
  return calibration::ABCSampler(ForecastSimulator(parser.model(), parser_state(parser, settings)),
                                 with_start_date_prior(parser.priors(), settings), base_parameter_map(settings),
                                 parser.truth_table(), *settings.distance);
}

namespace {

// Serial or parallel, as the definition's parallelisation record says. `worker_records`, when
// given, receives the records of an independent parallel calibration's workers.
calibration::CalibrationResults calibrate(calibration::ABCSampler& sampler, const RunSettings& settings,
                                          RunRecord& record, const PrepareWorker& prepare_worker,
                                          std::vector<calibration::CalibrationResults>* worker_records) {
  const calibration::Options& options = *settings.strategy_options;
  const definition::ParallelSetting& parallel = *settings.parallel;
  // A serial run returns here without touching the record's mode or worker count.
  if (!parallel.enabled) return sampler.calibrate(settings.strategy, options);
  record.workers = parallel.num_processes;
  if (parallel.mode == definition::ParallelSetting::Mode::shared) {
    record.mode = "shared";
    long workers = parallel.num_processes;
    calibration::SharedCalibration shared;
    if (parallel.backend == definition::ParallelSetting::Backend::mpi) {
      // Under MPI the number of workers comes from mpi_workers(), not from the definition, so the
      // count recorded above is replaced.
      workers = mpi_workers();
      record.workers = workers;
      shared = run_mpi_calibration(sampler, settings.strategy, options);
    } else {
      shared = run_shared_calibration(sampler, settings.strategy, options, parallel.num_processes);
    }
    core::print_message(std::cerr, "run_forecast: " + describe_shared_work(shared, workers));
    // `results` is a member of a local, which a plain return would copy; the move avoids that.
    return std::move(shared.results);
  }
  record.mode = "independent";
  // The only path that uses prepare_worker and fills worker_records; after a serial or shared
  // calibration that vector stays empty.
  return run_parallel_calibration(sampler, settings.strategy, options, parallel.num_processes, {}, prepare_worker,
                                  worker_records);
}

// The forecast's series the definition's way: re-simulated from the season's start (as the
// calibration fitted them), or, with an `assimilation` section, filtered over the last weeks of
// the calibration window and projected from the filtered states.
std::vector<core::Table> projected_series(calibration::ABCSampler& sampler,
                                          const calibration::CalibrationResults& results,
                                          const SimulationDefinitionParser& parser, const RunSettings& settings,
                                          const std::optional<definition::AssimilationSettings>& assimilation,
                                          const core::RunParameterMap& base, const RunOptions& run,
                                          std::uint64_t member = 0) {
  const core::DateTime simulation_end = std::get<core::DateTime>(base.at("end_date"));
  if (assimilation) {
    FilteredProjectionInput input;
    input.base = base;
    input.simulation_end = simulation_end;
    input.horizon_days = *settings.horizon_days;
    // A pointer into the parser's table, not a copy; the parser outlives the call that uses it.
    input.truth = &parser.truth_table();
    input.settings = *assimilation;
    // Without a given seed fresh entropy is drawn on each call, so filtered projections then
    // differ from run to run, and each member draws its own.
    input.seed = run.seed ? *run.seed : core::entropy_seed();
    input.member = member;
    ForecastSimulator simulator(parser.model(), parser_state(parser, settings));
    return filtered_projections(simulator, results, input);
  }
  core::RunParameterMap projection = base;
  // Only the end date changes, and on a copy: the simulations start as in the calibration and run
  // on for the horizon. An end on 1 March with 28 days ends on 29 March.
  projection.insert_or_assign("end_date", core::add_days(simulation_end, *settings.horizon_days));
  // The name "forecast" is the key under which the projections are looked up below, so the two
  // must agree.
  calibration::CalibrationResults projected = sampler.run_projections(projection, 100, std::nullopt, "forecast");

  std::vector<core::Table> series;
  for (const auto& output : projected.projections.at("forecast")) {
    const calibration::OutputValue* data = output.get(calibration::kDataKey);
    // A missing entry and one of another type are both refused, since std::get on the wrong type
    // would throw a less telling error.
    if (!data || !std::holds_alternative<core::Table>(*data)) {
      throw core::InvalidValueError("A projection did not return a table under 'data'");
    }
    series.push_back(std::get<core::Table>(*data));
  }
  return series;
}

// At most 100 of the series, evenly spread over them, for samples.csv.
std::vector<core::Table> hundred_of(const std::vector<core::Table>& series) {
  if (series.size() <= 100) return series;
  std::vector<core::Table> kept;
  // Multiplying before dividing spreads the picks: of 250 series it takes 0, 2, 5 and so on up to
  // 247. With more than 100 series no index repeats and none reaches the size.
  for (std::size_t i = 0; i < 100; ++i) kept.push_back(series[i * series.size() / 100]);
  return kept;
}

std::string in_folder(const RunOptions& options, const std::string& file) {
  return (std::filesystem::path(options.folder_path) / file).string();
}

}  // namespace

void run_calibration_and_forecast(const SimulationDefinitionParser& parser, const RunOptions& run,
                                  RunRecord* given_record) {
  RunRecord unused;
  // With no record from the caller a local one takes its place, so the code below can write to it
  // without testing for null.
  RunRecord& record = given_record ? *given_record : unused;
  const RunSettings settings = definition::read_run_settings(parser);
  // read before the calibration: a mistake in the section stops the run before it has cost anything
  const std::optional<definition::AssimilationSettings> assimilation =
      definition::read_assimilation_settings(parser.definition, parser.source_path);
  core::RunParameterMap base = base_parameter_map(settings);
  if (assimilation) {
    const definition::ParallelSetting& parallel = *settings.parallel;
    // Tells whether the assimilation section's members suit the way the calibration runs; like the
    // window check below it, this happens before any simulation.
    if (auto problem = definition::members_problem(
            *assimilation, parallel.enabled && parallel.mode == definition::ParallelSetting::Mode::independent,
            parallel.num_processes, definition::members_place(parser))) {
      throw core::InvalidValueError(*problem);
    }
    const auto problem = definition::window_problem(*assimilation, std::get<core::DateTime>(base.at("start_date")),
                                                    std::get<core::DateTime>(base.at("end_date")),
                                                    definition::window_weeks_place(parser));
    if (problem) throw core::InvalidValueError(*problem);
  }

  calibration::ABCSampler sampler = make_sampler(parser, settings);
  // The seed has to be in place before the calibration starts drawing; without one the sampler
  // keeps the state it was built with.
  if (run.seed) sampler.set_seed(*run.seed);
  const PrepareWorker prepare_worker = prepare_checkpoints(sampler, settings, run, record);

  const bool each_calibration = assimilation && assimilation->each_calibration;
  calibration::CalibrationResults results;
  std::vector<calibration::CalibrationResults> worker_records;
  try {
    // Worker records are asked for only when each worker's posterior is to be filtered on its own.
    results = calibrate(sampler, settings, record, prepare_worker, each_calibration ? &worker_records : nullptr);
  } catch (...) {
    // a calibration that fails part-way records the simulations it made
    record.calibration_simulations = sampler.tally.counted;
    record.discarded_simulations = sampler.tally.discarded;
    throw;
  }
  // On success the counts come from the diagnostics rows, while the failure path above takes them
  // from the sampler's tally. They are added to what the record already holds.
  for (const auto& row : results.diagnostics) {
    record.calibration_simulations += row.simulations;
    record.discarded_simulations += row.discarded;
  }

  const core::DateTime simulation_end = std::get<core::DateTime>(base.at("end_date"));
  // the members' series: one member, or (members: each_calibration) one per calibration worker,
  // each filtered from that worker's own posterior with its own stream
  std::vector<std::vector<core::Table>> members;
  try {
    if (each_calibration) {
      for (std::size_t i = 0; i < worker_records.size(); ++i) {
        // The worker's index becomes the member number, which gives each filter its own random
        // stream under one seed.
        members.push_back(projected_series(sampler, worker_records[i], parser, settings, assimilation, base, run, i));
      }
    } else {
      members.push_back(projected_series(sampler, results, parser, settings, assimilation, base, run));
    }
  } catch (...) {
    // projections that fail part-way record the simulations they made
    record.projection_simulations = sampler.tally.projected;
    throw;
  }
  // the members' quantiles averaged level by level; their series one after the other
  std::vector<core::Table> quantiles;
  std::vector<core::Table> series;
  for (std::vector<core::Table>& member : members) {
    // The quantiles must be taken before the next line, which moves the member's tables away and
    // leaves them empty.
    quantiles.push_back(post_process_trajectories_hubverse(member, settings.location));
    series.insert(series.end(), std::make_move_iterator(member.begin()), std::make_move_iterator(member.end()));
  }
  // After success the count is the number of series kept, over all members together.
  record.projection_simulations = static_cast<std::int64_t>(series.size());
  // With one member its table is used as it is; averaging applies only when there are several.
  core::Table forecast = finish_forecast_table(
      quantiles.size() == 1 ? quantiles.front() : average_quantile_tables(quantiles), simulation_end);
  std::optional<core::Table> posterior = results.get_posterior_distribution();
  // Without a posterior an empty table is written, so posterior.csv still exists.
  core::Table written = posterior.value_or(core::Table{});
  // The start date shift is removed from the written copy only.
  written.columns.erase("start_date_flexibility");
  // a value that is not a number would be written as an empty cell: refuse before either table
  require_numbers(forecast, "forecast.csv");
  require_numbers(written, "posterior.csv");
  // the tables to temporaries first, then all renamed: never a new forecast beside an old posterior
  std::vector<std::pair<std::string, std::string>> files = {{"forecast.csv", forecast.to_csv()},
                                                            {"posterior.csv", written.to_csv()}};
  if (run.record) {
    files.emplace_back("calibration.csv", calibration_csv(results.diagnostics));
    files.emplace_back("particles.csv", final_particles_table(results).to_csv());
  }
  if (run.write_samples) files.emplace_back("samples.csv", sample_table(hundred_of(series)).to_csv());
  for (auto& [name, text] : files) {
    // The hash is keyed by the bare file name, so it is taken before the name is replaced by the
    // full path.
    record.outputs.insert_or_assign(name, platform::sha256_hex(text));
    name = in_folder(run, name);
  }
  core::write_files_together(files);
  // Reached only when the tables have been written: if an earlier step throws, this removal does
  // not happen and the checkpoint is still there to resume from.
  if (run.write_checkpoints || run.resume) remove_checkpoint(run);
}

}  // namespace forecast
