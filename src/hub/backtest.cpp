/*
 * Replays past forecasts week by week and scores them together at the end. run_backtest checks the
 * date range first, then loads the config, the locations and the scoring truth, so bad input there
 * stops it before any forecast runs. For each reference date it writes a cut copy of the truth,
 * points a hub run at that copy, and notes whether a submission came out. The submissions that
 * exist are then read back from disk and scored against the uncut truth. The cut copy and the
 * scoring truth are separate data: the first feeds the forecasts, the second is used just for the
 * report.
 */
#include "hub/backtest.hpp"

#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "core/csv.hpp"
#include "core/errors.hpp"
#include "core/table.hpp"
#include "hub/hub_config.hpp"
#include "hub/hub_run.hpp"
#include "hub/locations.hpp"
#include "hub/run_plan.hpp"
#include "hub/submission.hpp"
#include "scoring/backtest_report.hpp"
#include "scoring/hub_files.hpp"

namespace hub {
namespace {

namespace fs = std::filesystem;

std::string date_text(core::Date d) { return core::format_date(core::to_datetime(d)); }

// The path is normalised as text alone, so a literal {location} in it passes through unchanged.
std::string absolute_text(const fs::path& path) {
  std::error_code ec;
  return fs::absolute(path, ec).lexically_normal().string();
}

// The source path is also handed on as the name that errors about a bad row or a missing date
// column will show.
void write_cut(const std::string& source, const fs::path& target, core::Date last) {
  core::write_file_atomically(target.string(), truth_up_to(core::read_text_file(source), last, source));
}

// The truth every location's run of `reference` reads: the config's truth cut a week before
// the reference date, written under out/truth/<reference>/. Returns the path (or path template)
// to give the hub run.
std::string cut_truth(const HubConfig& config, const std::vector<HubLocation>& locations, core::Date reference,
                      const fs::path& out) {
  const fs::path folder = out / "truth" / date_text(reference);
  // A folder left by an earlier backtest is no error here; its files are written again below.
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw core::RuntimeError(fmt::format("Cannot create the folder {}: {}", folder.string(), ec.message()));
  // A reference date of 2024-11-16 gives 2024-11-09, and rows of that day are still kept.
  const core::Date last = reference - std::chrono::days{7};
  // The search text has no closing brace, so a placeholder that merely begins with these letters
  // also counts as one file per location.
  if (config.truth.find("{location") == std::string::npos) {
    write_cut(config.truth, folder / "truth.csv", last);
    return absolute_text(folder / "truth.csv");
  }
  // The cut files are named by location code whatever the config's own template looks like, so
  // {location} in the returned template has to be filled with the code.
  for (const HubLocation& location : locations) {
    write_cut(truth_file_for(config, location), folder / (location.code + ".csv"), last);
  }
  return absolute_text(folder / "{location}.csv");
}

// An explicit truth option wins over the config's truth, which may be one file or one per
// location.
scoring::TruthByLocation scoring_truth(const BacktestOptions& options, const HubConfig& config,
                                       const std::vector<HubLocation>& locations) {
  if (options.truth) return scoring::read_hub_truth(*options.truth);
  if (config.truth.find("{location") == std::string::npos) return scoring::read_hub_truth(config.truth);
  scoring::TruthByLocation truth;
  for (const HubLocation& location : locations) {
    // A file may hold several codes, and a code may turn up in several files; its entries are
    // gathered under one key.
    for (auto& [code, series] : scoring::read_hub_truth(truth_file_for(config, location))) {
      truth[code].merge(series);
    }
  }
  return truth;
}

}  // namespace

// Since both ends must be Saturdays, steps of seven days land exactly on the last one: 2024-11-02
// to 2024-11-16 gives three dates, and equal ends give one.
std::vector<core::Date> reference_dates(core::Date first, core::Date last) {
  require_saturday(first);
  require_saturday(last);
  if (last < first) {
    throw core::InvalidValueError(
        fmt::format("the reference dates end ({}) before they start ({})", date_text(last), date_text(first)));
  }
  std::vector<core::Date> dates;
  for (core::Date d = first; d <= last; d += std::chrono::days{7}) dates.push_back(d);
  return dates;
}

// Every row's date must be readable, even in rows that would be cut, so a damaged file raises an
// error instead of losing rows silently.
std::string truth_up_to(std::string_view csv_text, core::Date last, const std::string& where) {
  const core::Table table = core::Table::from_csv(csv_text, where);
  if (!table.has_column("date")) throw core::MissingKeyError(fmt::format("{}: no column 'date'", where));
  const auto& dates = table.texts("date");
  std::vector<std::size_t> keep;
  for (std::size_t r = 0; r < dates.size(); ++r) {
    const auto date = core::parse_datetime(dates[r]);
    if (!date) {
      throw core::InvalidValueError(fmt::format("{} line {}: date '{}' cannot be read", where, r + 2, dates[r]));
    }
    if (*date <= core::to_datetime(last)) keep.push_back(r);
  }
  return table.take_rows(keep).to_csv();
}

int run_backtest(const BacktestOptions& options, std::ostream& progress) {
  const std::vector<core::Date> dates = reference_dates(options.first, options.last);
  const HubConfig config = read_hub_config(options.config);
  const std::vector<HubLocation> locations = select_locations(store_locations(config.data_store), config.locations);
  const scoring::TruthByLocation truth = scoring_truth(options, config, locations);
  const fs::path out(options.out);
  const std::string forecasts_folder = absolute_text(out / "hub");

  std::vector<std::string> submissions;
  std::vector<std::string> incomplete;
  for (const core::Date reference : dates) {
    // This path must be the one the hub run writes to, hence the same output folder for both.
    const std::string submission = submission_path(forecasts_folder, config.model_id(), reference);
    std::error_code ec;
    fs::remove(submission, ec);  // an earlier backtest's file must not stand in for this one
    HubOptions run;
    run.config = options.config;
    run.reference_date = reference;
    run.truth = cut_truth(config, locations, reference, out);
    run.output = forecasts_folder;
    run.jobs = options.jobs;
    run.plots = false;
    progress << "forecast_backtest: reference date " << date_text(reference) << std::endl;
    // A date counts as forecast when the run reports success and its file is there; otherwise it
    // is named at the end.
    if (run_hub(run, progress) == 0 && fs::exists(submission, ec)) {
      submissions.push_back(submission);
    } else {
      incomplete.push_back(date_text(reference));
    }
  }
  if (submissions.empty()) {
    throw core::RuntimeError("no reference date was forecast for every location; nothing to score");
  }
  // Just the paths gathered above are read, so files of other dates already in the folder stay out
  // of the scores.
  const scoring::ForecastSet forecasts = scoring::read_hub_forecast_files(submissions, config.model_id());
  std::map<std::string, std::string> location_names;
  for (const HubLocation& location : locations) location_names[location.code] = location.name;
  scoring::write_backtest_report(forecasts, truth, options.baseline, options.out, progress, location_names);
  // The report is already written at this point, so a result of 1 still comes with scores for the
  // dates that worked.
  if (incomplete.empty()) return 0;
  std::string names;
  for (const auto& d : incomplete) names += (names.empty() ? "" : ", ") + d;
  progress << fmt::format("forecast_backtest: {} of {} reference dates left out (a location failed): {}",
                          incomplete.size(), dates.size(), names)
           << std::endl;
  return 1;
}

}  // namespace hub
