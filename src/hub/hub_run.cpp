/*
 * Takes one reference date from configuration to submission. The options are laid over the config,
 * each location is planned and given a run folder, and the planned runs go to child processes
 * through run_jobs. Those processes share no memory with this one, so their forecasts come back as
 * CSV files in the run folders, which the gathering step turns into rows. A location that fails on
 * the way is noted by its label and the others go on. The submission is written last, once it is
 * settled which locations are missing.
 */
#include "hub/hub_run.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "core/csv.hpp"
#include "core/errors.hpp"
#include "core/quoted_list.hpp"
#include "forecast/command_line.hpp"
#include "forecast/forecast_picture.hpp"
#include "forecast/pipeline.hpp"
#include "forecast/recorded_run.hpp"
#include "hub/hub_config.hpp"
#include "hub/locations.hpp"
#include "hub/run_plan.hpp"
#include "hub/runner.hpp"
#include "hub/submission.hpp"
#include "platform/yaml_reader.hpp"

namespace hub {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Serves as a key as well as a display text: draw_overview looks labels up in the list of missing
// ones, so both sides have to be built here. California with code 06 gives "California (06)"; a
// location whose code is its name gives the name alone.
std::string label(const HubLocation& location) {
  return location.code == location.name ? location.name : location.name + " (" + location.code + ")";
}

core::Table read_forecast(const std::string& folder) {
  const std::string path = (fs::path(folder) / "forecast.csv").string();
  core::Table table = core::Table::from_csv(core::read_text_file(path), path);
  table.convert_to_dates("target_end_date", path);
  table.convert_to_numbers("value", path);
  return table;
}

// Called only when the config asks for samples, because a run is told to write samples.csv by that
// same setting.
core::Table read_samples(const std::string& folder) {
  const std::string path = (fs::path(folder) / "samples.csv").string();
  core::Table table = core::Table::from_csv(core::read_text_file(path), path);
  table.convert_to_dates("date", path);
  table.convert_to_numbers("sample", path);
  table.convert_to_numbers("value", path);
  return table;
}

// A location whose run folder holds a finished forecast and no validation failure.
bool finished(const std::string& folder) {
  // Merging has no exit status to go by, so the files decide. The error_code overloads make a
  // folder that cannot be examined count as unfinished instead of raising, and an error.msg rules
  // a location out even beside a forecast.
  std::error_code ec;
  return fs::is_regular_file(fs::path(folder) / "forecast.csv", ec) && !fs::exists(fs::path(folder) / "error.msg", ec);
}

// The overview page of every location with a forecast; "" when none could be drawn.
std::string draw_overview(const HubConfig& config, core::Date reference, const std::vector<HubLocation>& locations,
                          const std::vector<std::string>& missing, std::ostream& progress) {
  std::vector<forecast::ForecastPicture> pictures;
  for (const auto& location : locations) {
    // A missing location may still have a folder with partial results, so it is left out by label
    // before any picture is attempted.
    if (std::find(missing.begin(), missing.end(), label(location)) != missing.end()) continue;
    try {
      pictures.push_back(forecast::picture_of_run(run_folder_for(config, reference, location), reference));
    } catch (const std::exception& e) {
      progress << "forecast_hub: " << label(location) << ": no picture: " << e.what() << std::endl;
    }
  }
  if (pictures.empty()) return "";
  // The page lies beside the location folders of the same reference date, so pages of different
  // dates do not overwrite each other.
  const fs::path folder = fs::path(config.output) / "runs" / core::format_date(core::to_datetime(reference));
  const std::string png = (folder / "overview.png").string(), pdf = (folder / "overview.pdf").string();
  try {
    forecast::save_overview(
        pictures, config.model_id() + ", reference date " + core::format_date(core::to_datetime(reference)), png, pdf);
  } catch (const std::exception& e) {
    progress << "forecast_hub: no overview page: " << e.what() << std::endl;
    return "";
  }
  return png + " and .pdf";
}

// The run seed as run_forecast takes it: a whole number from 0 to 2^64 - 1.
std::uint64_t seed_of(const std::string& text) {
  // Runs before any location is planned, so a bad seed ends the call before a run folder is
  // touched.
  const auto seed = forecast::parse_seed(text);
  if (!seed) {
    throw core::InvalidValueError("the seed must be a whole number from 0 to 18446744073709551615, got " +
                                  core::quoted_value(text));
  }
  return *seed;
}

}  // namespace

// Errors in the settings leave this function as exceptions, while a core::Error of a single
// location, in planning or in gathering, becomes an entry in `missing`.
int run_hub(const HubOptions& options, std::ostream& progress) {
  const auto started = Clock::now();
  HubConfig config = read_hub_config(options.config);
  // Values from the options win over those of the config. The seed is replaced before it is
  // parsed, so only the one that counts has to pass seed_of.
  if (options.seed) config.seed = options.seed;
  std::optional<std::uint64_t> seed;
  if (config.seed) seed = seed_of(*config.seed);
  if (options.truth) config.truth = *options.truth;
  if (options.output) config.output = *options.output;
  if (options.reference_date) config.reference_date = options.reference_date;
  if (!config.reference_date) {
    throw core::MissingKeyError("no reference date: give --reference-date or reference_date in " + options.config);
  }
  const core::Date reference = *config.reference_date;
  require_saturday(reference);

  std::vector<HubLocation> locations = select_locations(store_locations(config.data_store), config.locations);
  std::vector<HubLocation> mine = locations;
  // The shard is cut from the full ordered selection, so calls with the same config and shard
  // count divide the same list between them.
  if (options.shard_count > 0) mine = shard(locations, options.shard_index, options.shard_count);

  // Runs parallel to `mine`: outcomes[i] belongs to mine[i], whether the location failed in
  // planning or was run.
  std::vector<JobOutcome> outcomes(mine.size());
  if (!options.merge) {
    const core::TreeValue definition_template = platform::read_yaml_file(config.definition);
    std::vector<Job> jobs;
    // Needed because locations that fail in planning get no job. With mine = A, B, C and B
    // failing, jobs holds A and C and job_of holds 0 and 2, so the second result goes to
    // outcomes[2].
    std::vector<std::size_t> job_of;  // index into `mine`
    for (std::size_t i = 0; i < mine.size(); ++i) {
      const std::string folder = run_folder_for(config, reference, mine[i]);
      try {
        // Planning comes first because write_run_folder clears earlier outputs and needs the
        // windows worked out here.
        const LocationRun run = plan_location(config, reference, mine[i]);
        write_run_folder(definition_template, run);
        jobs.push_back({label(mine[i]), run.folder});
        job_of.push_back(i);
      } catch (const core::Error& e) {
        // Status 3 is also what a child process reports when its run raises an exception.
        outcomes[i] = {3, 0, e.what()};
        progress << "forecast_hub: " << label(mine[i]) << " cannot run: " << e.what() << std::endl;
      }
    }
    // hardware_concurrency may return 0 when the number of cores is unknown, hence the floor of
    // one.
    const int parallel =
        options.jobs > 0 ? options.jobs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const std::string data_store = config.data_store;
    // Runs inside the forked child, where std::cerr already leads to the location's run.log. The
    // captured references point to the child's own copy of memory, so nothing changed here reaches
    // the parent; only the returned status and the files do.
    const auto work = [&](std::size_t j) {
      forecast::RunOptions run;
      run.folder_path = jobs[j].folder;
      run.data_folder_path = data_store;
      run.write_samples = config.samples;
      // Every location runs with the seed itself, not one derived from it: each location's rows
      // are then what run_forecast --seed gives on its run folder, and a location's result does
      // not depend on which other locations (or shards) ran with it.
      run.seed = seed;
      run.record = seed.has_value();  // as --seed implies --record for run_forecast
      // the record names the run_forecast command that replays this location's run
      std::vector<std::string> command{"run_forecast", "--folder_path", run.folder_path, "--data_folder_path",
                                       data_store};
      if (seed) command.insert(command.end(), {"--seed", std::to_string(*seed)});
      const int status = forecast::run_recorded(run, command, std::cerr);
      // The exception has to be caught here: if it left the lambda, run_child would report status
      // 3 for a run whose forecast is complete.
      if (status == 0 && options.plots) {
        // a picture that cannot be drawn does not undo the forecast: it is said in run.log
        try {
          forecast::save_forecast_png(forecast::picture_of_run(run.folder_path, reference),
                                      (fs::path(run.folder_path) / "forecast.png").string(), 150);
        } catch (const std::exception& e) {
          std::cerr << "forecast_hub: no picture: " << e.what() << std::endl;
        }
      }
      return status;
    };
    // Blocks until each job has ended. The results come back in the order of `jobs`, not in the
    // order of finishing.
    const std::vector<JobOutcome> ran = run_jobs(jobs, parallel, work, progress);
    for (std::size_t j = 0; j < jobs.size(); ++j) outcomes[job_of[j]] = ran[j];
  }

  // Gather: this call's own results, or (merging) every location's finished run folder.
  const std::vector<HubLocation>& gathered = options.shard_count > 0 ? mine : locations;
  std::vector<core::Table> tables;
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < gathered.size(); ++i) {
    const std::string folder = run_folder_for(config, reference, gathered[i]);
    // Indexing outcomes by `gathered` works because it matches `mine` either way: with a shard it
    // is `mine`, and without one `mine` is a copy of `locations`.
    const bool ok = options.merge ? finished(folder) : outcomes[i].status == 0;
    if (!ok) {
      missing.push_back(label(gathered[i]));
      continue;
    }
    try {
      // An empty table stands for the samples when none were asked for. A run that ended with
      // status 0 still becomes missing if its files cannot be turned into rows.
      tables.push_back(location_rows(read_forecast(folder), config.samples ? read_samples(folder) : core::Table{},
                                     gathered[i], reference, config.horizons, config.decimals));
    } catch (const core::Error& e) {
      missing.push_back(label(gathered[i]));
      progress << "forecast_hub: " << label(gathered[i]) << ": " << e.what() << std::endl;
    }
  }

  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::string slowest;
  double slowest_seconds = 0;
  for (std::size_t i = 0; i < mine.size(); ++i) {
    if (outcomes[i].seconds > slowest_seconds) {
      slowest_seconds = outcomes[i].seconds;
      slowest = label(mine[i]);
    }
  }
  // A merge runs nothing and so has no times to report. The text starts with a space because it is
  // set directly behind the word "forecast" in the messages.
  const std::string timing =
      options.merge ? "" : fmt::format(" in {:.1f} s (slowest {}, {:.1f} s)", seconds, slowest, slowest_seconds);
  // Each gathered location adds either one table or one missing entry, so the difference is the
  // number of tables.
  const std::size_t done = gathered.size() - missing.size();
  std::string missing_text;
  for (const auto& m : missing) missing_text += (missing_text.empty() ? "" : ", ") + m;

  // A shard holds only part of the locations, so it ends here without a submission. Its status
  // tells whether the whole shard succeeded; allow_missing has no say in it.
  if (options.shard_count > 0) {
    progress << fmt::format("forecast_hub: shard {}/{}: {} of {} locations forecast{}", options.shard_index,
                            options.shard_count, done, gathered.size(), timing)
             << (missing.empty() ? "" : "; failed: " + missing_text) << "; gather every shard with forecast_hub --merge"
             << std::endl;
    return missing.empty() ? 0 : 1;
  }
  if (!missing.empty() && !options.allow_missing) {
    progress << fmt::format(
                    "forecast_hub: {} of {} locations forecast{}; no submission written: missing {} "
                    "(rerun, or pass --allow-missing to submit without them)",
                    done, gathered.size(), timing, missing_text)
             << std::endl;
    return 1;
  }
  // Reached when allow_missing lets every location be absent, or when the selection itself is
  // empty; either way there is nothing to concatenate.
  if (tables.empty()) {
    progress << "forecast_hub: no location has a forecast; no submission written" << std::endl;
    return 1;
  }
  std::string overview;
  // Failures in drawing come back as an empty text, so the page cannot keep the submission from
  // being written.
  if (options.plots) overview = draw_overview(config, reference, gathered, missing, progress);
  const std::string path = submission_path(config.output, config.model_id(), reference);
  const core::Table rows = concatenate(tables);
  write_submission(rows, path);
  // An empty result leaves the stub out of the closing message.
  const std::string metadata = write_metadata_stub(config.output, config.team, config.model);
  progress << fmt::format("forecast_hub: {} of {} locations forecast{}; wrote {} ({} rows)", done, gathered.size(),
                          timing, path, rows.num_rows())
           << (missing.empty() ? "" : "; without " + missing_text + " (--allow-missing)")
           << (metadata.empty() ? "" : "; wrote the stub " + metadata + " (fill it in)")
           << (overview.empty() ? "" : "; overview " + overview) << std::endl;
  return 0;
}

// Lists all the problems returned, each on its own line behind the path, rather than stopping at
// the first.
int validate_file(const std::string& path, std::ostream& report) {
  const std::vector<std::string> problems = validate_submission(core::read_text_file(path), path);
  if (problems.empty()) {
    report << path << ": valid" << std::endl;
    return 0;
  }
  for (const auto& p : problems) report << path << ": " << p << std::endl;
  return 1;
}

}  // namespace hub
