#include "forecast/forecast_stage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>

#include "calibration/abc_sampler.hpp"
#include "core/console.hpp"
#include "core/csv.hpp"
#include "core/errors.hpp"
#include "core/temporary_files.hpp"
#include "definition/assimilation_settings.hpp"
#include "definition/pre_run_checks.hpp"
#include "forecast/calibration_tables.hpp"
#include "forecast/checkpoint.hpp"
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

core::RunParameterMap base_parameter_map(const RunSettings& settings) {
  core::RunParameterMap base;
  base.insert_or_assign("start_date", *settings.start_date);
  base.insert_or_assign("end_date", *settings.end_date);
  base.insert_or_assign("resample_frequency", *settings.frequency);
  if (const std::optional<double>& dt = *settings.dt) base.insert_or_assign("dt", *dt);
  for (const auto& [name, percentage] : settings.initial_conditions) base.insert_or_assign(name, percentage);
  if (!(*settings.start_date_flexibility > 0)) base.insert_or_assign("start_date_flexibility", 0.0);
  return base;
}

calibration::PriorMap with_start_date_prior(calibration::PriorMap priors, const RunSettings& settings) {
  const double flexibility = *settings.start_date_flexibility;
  if (flexibility > 0) {
    priors.insert_or_assign("start_date_flexibility", calibration::Prior::uniform(0.0, flexibility));
  }
  return priors;
}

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

using PrepareWorker = std::function<void(int, calibration::ABCSampler&)>;

// Serial or parallel, as the definition's parallelisation record says.
calibration::CalibrationResults calibrate(calibration::ABCSampler& sampler, const RunSettings& settings,
                                          RunRecord& record, const PrepareWorker& prepare_worker) {
  const calibration::Options& options = *settings.strategy_options;
  const definition::ParallelSetting& parallel = *settings.parallel;
  if (!parallel.enabled) return sampler.calibrate(settings.strategy, options);
  record.workers = parallel.num_processes;
  if (parallel.mode == definition::ParallelSetting::Mode::shared) {
    record.mode = "shared";
    long workers = parallel.num_processes;
    calibration::SharedCalibration shared;
    if (parallel.backend == definition::ParallelSetting::Backend::mpi) {
      workers = mpi_workers();
      record.workers = workers;
      shared = run_mpi_calibration(sampler, settings.strategy, options);
    } else {
      shared = run_shared_calibration(sampler, settings.strategy, options, parallel.num_processes);
    }
    core::print_message(std::cerr, "run_forecast: " + describe_shared_work(shared, workers));
    return std::move(shared.results);
  }
  record.mode = "independent";
  return run_parallel_calibration(sampler, settings.strategy, options, parallel.num_processes, {}, prepare_worker);
}

bool is_pass(const std::string& strategy) { return strategy == "rejection" || strategy == "top_fraction"; }

// The seed check every checkpoint passes.
void check_seed(const CalibrationCheckpoint& checkpoint, const RunOptions& run, const std::string& path) {
  if (checkpoint.seed != run.seed) {
    throw core::InvalidValueError(
        fmt::format("--seed {} differs from the seed {} of the checkpoint {}; give that "
                    "seed or none",
                    run.seed.value_or(0), checkpoint.seed, path));
  }
}

// The record says from where the calibration went on: the least progress of its checkpoints (the
// independent mode has one per worker).
void note_resumed(RunRecord& record, const std::string& strategy, std::int64_t done) {
  std::optional<std::int64_t>& field = is_pass(strategy) ? record.resumed_after_simulations : record.resumed_after;
  field = std::min(field.value_or(done), done);
}

// The sampler goes on from the checkpoint.
void resume_from(calibration::ABCSampler& sampler, CalibrationCheckpoint checkpoint) {
  if (is_pass(checkpoint.strategy)) {
    sampler.resume_pass_from = std::move(checkpoint.pass);
  } else {
    sampler.resume_smc_from = std::move(checkpoint.progress);
  }
}

std::int64_t progress_of(const CalibrationCheckpoint& checkpoint) {
  return is_pass(checkpoint.strategy) ? checkpoint.pass.simulations : checkpoint.progress.generations_done;
}

// The sampler writes `blank` with its progress at each progress point.
void write_checkpoints_from(calibration::ABCSampler& sampler, const RunOptions& run,
                            const CalibrationCheckpoint& blank) {
  sampler.on_smc_progress = [run, blank](const calibration::SmcProgress& p) {
    CalibrationCheckpoint checkpoint = blank;
    checkpoint.progress = p;
    write_checkpoint(run, checkpoint);
  };
  sampler.on_pass_progress = [run, blank](const calibration::PassProgress& p) {
    CalibrationCheckpoint checkpoint = blank;
    checkpoint.pass = p;
    write_checkpoint(run, checkpoint);
  };
}

// The independent mode: each worker is a calibration of its own, drawn from its own streams, so
// each writes its own checkpoint and goes on from it (a worker without one starts again, as it
// would have started). Returns what each worker's copy of the sampler is given.
PrepareWorker prepare_worker_checkpoints(const RunSettings& settings, const RunOptions& run, RunRecord& record) {
  const long workers = settings.parallel->num_processes;
  std::vector<std::optional<CalibrationCheckpoint>> from(static_cast<std::size_t>(std::max(workers, 0L)));
  if (run.resume) {
    std::vector<std::string> positions;
    std::error_code ec;
    for (int w = 0; w < workers; ++w) {
      const std::string path = worker_checkpoint_path(run, w);
      if (!std::filesystem::exists(path, ec)) {
        positions.push_back(fmt::format("worker {} from the start", w));
        continue;
      }
      CalibrationCheckpoint checkpoint = load_checkpoint_file(run, path);
      check_seed(checkpoint, run, path);
      check_same_calibration(checkpoint, settings.strategy, "independent", path);
      if (checkpoint.worker != w || checkpoint.workers != workers) {
        throw core::InvalidValueError(
            fmt::format("The checkpoint {} belongs to worker {} of {}, not to worker {} of {}; run without --resume "
                        "to start afresh",
                        path, checkpoint.worker, checkpoint.workers, w, workers));
      }
      positions.push_back(fmt::format("worker {} {}", w, checkpoint_position(checkpoint)));
      from[static_cast<std::size_t>(w)] = std::move(checkpoint);
    }
    if (std::none_of(from.begin(), from.end(), [](const auto& c) { return c.has_value(); })) {
      throw core::FileNotFoundError("No checkpoint to resume from: " + worker_checkpoint_path(run, 0) +
                                    " and the other workers' do not exist (a run that leaves its record writes them at "
                                    "the calibration's progress points and removes them when it succeeds)");
    }
    for (const auto& c : from) note_resumed(record, settings.strategy, c ? progress_of(*c) : 0);
    core::print_message(
        std::cerr, fmt::format("run_forecast: going on from the workers' checkpoints: {}", fmt::join(positions, ", ")));
  }
  const bool write = run.write_checkpoints && run.seed;
  if (write) set_workers_checkpoint_note(run);
  CalibrationCheckpoint blank{write ? *run.seed : 0,
                              write ? input_digests(run) : core::OrderedMap<std::string, std::string>{},
                              settings.strategy,
                              "independent",
                              0,
                              workers,
                              {},
                              {}};
  return [from = std::move(from), write, run, blank](int worker, calibration::ABCSampler& own) {
    const auto w = static_cast<std::size_t>(worker);
    if (w < from.size() && from[w]) resume_from(own, *from[w]);
    if (write) {
      CalibrationCheckpoint mine = blank;
      mine.worker = worker;
      write_checkpoints_from(own, run, mine);
    }
  };
}

// A serial or shared calibration goes on from the run folder's checkpoint when asked to, and leaves
// a checkpoint at each progress point when the run writes them; the independent mode's workers
// each do so with their own (prepare_worker_checkpoints).
PrepareWorker prepare_checkpoints(calibration::ABCSampler& sampler, const RunSettings& settings, const RunOptions& run,
                                  RunRecord& record) {
  const definition::ParallelSetting& parallel = *settings.parallel;
  if (parallel.enabled && parallel.mode == definition::ParallelSetting::Mode::independent) {
    return prepare_worker_checkpoints(settings, run, record);
  }
  const std::string mode = parallel.enabled ? "shared" : "serial";
  if (run.resume) {
    CalibrationCheckpoint checkpoint = load_checkpoint(run);
    check_seed(checkpoint, run, checkpoint_path(run));
    check_same_calibration(checkpoint, settings.strategy, mode, checkpoint_path(run));
    core::print_message(std::cerr, fmt::format("run_forecast: going on from {} {}", checkpoint_path(run),
                                               checkpoint_position(checkpoint)));
    note_resumed(record, settings.strategy, progress_of(checkpoint));
    resume_from(sampler, std::move(checkpoint));
  }
  if (run.write_checkpoints && run.seed) {
    write_checkpoints_from(sampler, run,
                           CalibrationCheckpoint{*run.seed, input_digests(run), settings.strategy, mode, 0, 1, {}, {}});
  }
  return {};
}

// The forecast's series the definition's way: re-simulated from the season's start (as the
// calibration fitted them), or, with an `assimilation` section, filtered over the last weeks of
// the calibration window and projected from the filtered states.
std::vector<core::Table> projected_series(calibration::ABCSampler& sampler,
                                          const calibration::CalibrationResults& results,
                                          const SimulationDefinitionParser& parser, const RunSettings& settings,
                                          const std::optional<definition::AssimilationSettings>& assimilation,
                                          const core::RunParameterMap& base, const RunOptions& run) {
  const core::DateTime simulation_end = std::get<core::DateTime>(base.at("end_date"));
  if (assimilation) {
    FilteredProjectionInput input;
    input.base = base;
    input.simulation_end = simulation_end;
    input.horizon_days = *settings.horizon_days;
    input.truth = &parser.truth_table();
    input.settings = *assimilation;
    input.seed = run.seed ? *run.seed : core::entropy_seed();
    ForecastSimulator simulator(parser.model(), parser_state(parser, settings));
    return filtered_projections(simulator, results, input);
  }
  core::RunParameterMap projection = base;
  projection.insert_or_assign("end_date", core::add_days(simulation_end, *settings.horizon_days));
  calibration::CalibrationResults projected = sampler.run_projections(projection, 100, std::nullopt, "forecast");

  std::vector<core::Table> series;
  for (const auto& output : projected.projections.at("forecast")) {
    const calibration::OutputValue* data = output.get(calibration::kDataKey);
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
  RunRecord& record = given_record ? *given_record : unused;
  const RunSettings settings = definition::read_run_settings(parser);
  // read before the calibration: a mistake in the section stops the run before it has cost anything
  const std::optional<definition::AssimilationSettings> assimilation =
      definition::read_assimilation_settings(parser.definition, parser.source_path);
  core::RunParameterMap base = base_parameter_map(settings);
  if (assimilation) {
    const auto problem = definition::window_problem(*assimilation, std::get<core::DateTime>(base.at("start_date")),
                                                    std::get<core::DateTime>(base.at("end_date")),
                                                    definition::window_weeks_place(parser));
    if (problem) throw core::InvalidValueError(*problem);
  }

  calibration::ABCSampler sampler = make_sampler(parser, settings);
  if (run.seed) sampler.set_seed(*run.seed);
  const PrepareWorker prepare_worker = prepare_checkpoints(sampler, settings, run, record);

  calibration::CalibrationResults results;
  try {
    results = calibrate(sampler, settings, record, prepare_worker);
  } catch (...) {
    // a calibration that fails part-way records the simulations it made
    record.calibration_simulations = sampler.tally.counted;
    record.discarded_simulations = sampler.tally.discarded;
    throw;
  }
  for (const auto& row : results.diagnostics) {
    record.calibration_simulations += row.simulations;
    record.discarded_simulations += row.discarded;
  }

  const core::DateTime simulation_end = std::get<core::DateTime>(base.at("end_date"));
  const std::vector<core::Table> series = projected_series(sampler, results, parser, settings, assimilation, base, run);
  record.projection_simulations = static_cast<std::int64_t>(series.size());
  core::Table forecast =
      finish_forecast_table(post_process_trajectories_hubverse(series, settings.location), simulation_end);
  std::optional<core::Table> posterior = results.get_posterior_distribution();
  core::Table written = posterior.value_or(core::Table{});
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
    record.outputs.insert_or_assign(name, platform::sha256_hex(text));
    name = in_folder(run, name);
  }
  core::write_files_together(files);
  if (run.write_checkpoints || run.resume) remove_checkpoint(run);
}

}  // namespace forecast
