/*
 * Works out what a single location's run needs and writes it down as a definition the run can
 * start from. plan_location derives the windows and the horizon from the truth data,
 * location_definition sets them into a copy of the template, and write_run_folder stores the
 * result. The paths follow from config, date and location alone, so a later merge finds the
 * folders an earlier call filled.
 */
#include "hub/run_plan.hpp"

#include <cmath>
#include <filesystem>

#include "core/csv.hpp"
#include "core/errors.hpp"
#include "definition/truth.hpp"
#include "hub/yaml_writer.hpp"

namespace hub {

namespace {

namespace fs = std::filesystem;

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, since an empty text is found at every position.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string date_text(core::Date d) { return core::format_date(core::to_datetime(d)); }

// Returns a reference into `tree`, creating levels that are absent on the way down. A level that
// holds something other than a map raises an error rather than being overwritten.
core::TreeMap& map_at(core::TreeValue& tree, const std::vector<std::string>& keys) {
  core::TreeValue* current = &tree;
  std::string path;
  for (const auto& key : keys) {
    path += (path.empty() ? "" : ".") + key;
    if (current->is_null()) *current = core::TreeMap{};
    if (!current->is_map()) throw core::InvalidValueError("the definition template's " + path + " is not a map");
    core::TreeMap& map = current->as_map();
    // A YAML key with nothing behind it reads as null and is treated like an absent one.
    if (!map.contains(key) || map.get(key)->is_null()) map.insert_or_assign(key, core::TreeMap{});
    current = map.get(key);
  }
  if (!current->is_map()) throw core::InvalidValueError("the definition template's " + path + " is not a map");
  return current->as_map();
}

}  // namespace

void require_saturday(core::Date reference) {
  const std::chrono::weekday day{reference};
  if (day != std::chrono::Saturday) {
    // Sunday comes first because c_encoding counts from 0 for Sunday to 6 for Saturday.
    static const char* names[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    throw core::InvalidValueError("the reference date " + date_text(reference) + " is a " + names[day.c_encoding()] +
                                  "; hub weeks end on Saturdays");
  }
}

// The closing brace keeps the two placeholders apart: "{location}" does not match inside
// "{location_name}", so the order of replacement is free of clashes. A path without placeholders
// comes back unchanged and serves every location.
std::string truth_file_for(const HubConfig& config, const HubLocation& location) {
  return replace_all(replace_all(config.truth, "{location}", location.code), "{location_name}", location.name);
}

std::string run_folder_for(const HubConfig& config, core::Date reference, const HubLocation& location) {
  return (fs::path(config.output) / "runs" / date_text(reference) / location.name).string();
}

LocationRun plan_location(const HubConfig& config, core::Date reference, const HubLocation& location) {
  LocationRun run;
  run.location = location;
  run.folder = run_folder_for(config, reference, location);
  std::error_code ec;
  // Made absolute so that the path written into the definition does not depend on the folder a run
  // is started from.
  run.truth_file = fs::absolute(truth_file_for(config, location), ec).lexically_normal().string();

  core::Table truth = definition::import_truth_data(run.truth_file);
  if (!definition::check_columns(truth)) {
    throw core::InvalidValueError(run.truth_file + " must have 'date' and 'value' columns");
  }
  // Problems come back as text here, empty when there is none, and are raised as exceptions to
  // match the other checks.
  const std::string problem = definition::select_truth_location(truth, location.code, "", run.truth_file);
  if (!problem.empty()) throw core::InvalidValueError(problem);

  const core::DateTime last_allowed = core::to_datetime(reference - std::chrono::days{7});
  std::optional<core::DateTime> last;
  const auto& dates = truth.dates("date");
  const auto& values = truth.numbers("value");
  // The rows need not be sorted, as the latest qualifying date is kept. Rows without a number are
  // passed over, so when the newest allowed week is blank the window ends at an earlier week that
  // has a value.
  for (std::size_t r = 0; r < dates.size(); ++r) {
    if (dates[r] <= last_allowed && !std::isnan(values[r]) && (!last || dates[r] > *last)) last = dates[r];
  }
  if (!last) {
    throw core::InvalidValueError(run.truth_file + " has no value for " + location.name + " on or before " +
                                  core::format_date(last_allowed));
  }
  run.end = core::floor_to_day(*last);
  run.start = calibration_start_date(config.calibration_start, reference);
  // A start equal to the end counts as empty too.
  if (run.start >= run.end) {
    throw core::InvalidValueError("the calibration window for " + location.name + " is empty: it starts " +
                                  date_text(run.start) + ", the last data are of " + date_text(run.end));
  }
  // The horizons may stand in any order, but there must be at least one for front() to be valid.
  int last_horizon = config.horizons.front();
  for (int h : config.horizons) last_horizon = std::max(last_horizon, h);
  const core::Date last_target = reference + std::chrono::days{7 * last_horizon};
  // With horizons 0 to 3 the last target is 21 days after the reference date. Data ending 7 days
  // before it give 28 / 7 = 4 weeks; data ending 14 days before give 5, so older data lengthen the
  // forecast.
  run.horizon = static_cast<int>((last_target - run.end).count() / 7);
  // If the last target is not beyond the data, as with -1 for the largest horizon, the run still
  // forecasts one week.
  if (run.horizon < 1) run.horizon = 1;
  return run;
}

core::TreeValue location_definition(const core::TreeValue& definition_template, const LocationRun& run) {
  // Works on a copy, because the one template is used for all the locations of a call.
  core::TreeValue tree = definition_template;
  core::TreeMap& params = map_at(tree, {"sim_definition", "sim_settings", "sim_params"});
  params.insert_or_assign("location", core::make_tree_map({{"type", "country"}, {"value", run.location.name}}));
  params.insert_or_assign("start_date", core::TreeValue(run.start));
  params.insert_or_assign("end_date", core::TreeValue(run.end));
  // Fetched only after `params` is finished with, as this call may insert into the same tree.
  core::TreeMap& truth = map_at(tree, {"sim_definition", "calibration", "truth_data"});
  truth.insert_or_assign("file", run.truth_file);
  truth.insert_or_assign("start_date", core::TreeValue(run.start));
  truth.insert_or_assign("end_date", core::TreeValue(run.end));
  truth.insert_or_assign("frequency", "W-SAT");
  truth.insert_or_assign("horizon", run.horizon);
  truth.insert_or_assign("location", run.location.code);
  return tree;
}

void write_run_folder(const core::TreeValue& definition_template, const LocationRun& run) {
  std::error_code ec;
  fs::create_directories(run.folder, ec);
  if (ec) throw core::RuntimeError("Cannot create the run folder " + run.folder + ": " + ec.message());
  // Leftovers would mislead later steps: an old forecast.csv could pass for a result when merging,
  // an old error.msg would mark a good run as failed, and run.log is opened for appending. A file
  // that is not there is no error for fs::remove.
  for (const char* old : {"forecast.csv", "posterior.csv", "samples.csv", "error.msg", "run.log", "forecast.png"}) {
    fs::remove(fs::path(run.folder) / old, ec);
  }
  core::write_file_atomically((fs::path(run.folder) / "definition.yaml").string(),
                              to_yaml(location_definition(definition_template, run)));
}

}  // namespace hub
