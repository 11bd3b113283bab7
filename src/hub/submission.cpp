/*
 * Builds submission tables from forecasts, checks them against the hub's rules and writes them to
 * disk. location_rows makes the rows of one location and concatenate joins such tables;
 * write_submission renders a table as CSV, hands that text to validate_submission and writes only
 * when no problem comes back. Builder and checker share the column list and the level list, so a
 * change to either reaches both. The checker starts from the text alone and relies on nothing the
 * builder did. The metadata stub is a separate path with its own write.
 */
#include "hub/submission.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "core/csv.hpp"
#include "core/errors.hpp"
#include "core/hub_columns.hpp"
#include "core/quoted_list.hpp"

namespace hub {

namespace {

namespace fs = std::filesystem;

std::string date_text(core::Date d) { return core::format_date(core::to_datetime(d)); }

// The level a forecast.csv output_type_id names, as a position in the hub's list.
std::optional<std::size_t> level_index(const std::string& text) {
  // Levels are matched as numbers, so "0.10" finds "0.1" at position 3, while validate_submission
  // accepts the listed spelling alone.
  const auto& levels = quantile_level_texts();
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The number has to span the whole text: "0.5x" or "median" gives nullopt, and location_rows
  // then leaves that row out.
  if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    // The closest two levels lie 0.015 apart, so a tolerance of 1e-9 can match at most one of
    // them.
    if (std::fabs(std::stod(levels[i]) - value) < 1e-9) return i;
  }
  return std::nullopt;
}

// The sign is tested after rounding because a small negative rounds to -0: -0.2 with 0 decimals
// becomes -0, fails r > 0 and is printed as "0". NaN fails the test too and comes out as 0, so
// location_rows must refuse NaN quantiles before it calls this.
std::string rounded(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  double r = std::round(value * scale) / scale;
  if (!(r > 0)) r = 0;  // no negative admissions, no "-0"
  return fmt::format("{:.{}f}", r, decimals);
}

struct Column {
  std::vector<std::string> values;
};

}  // namespace

const std::vector<std::string>& submission_columns() { return core::hub_forecast_columns(); }

const std::vector<std::string>& quantile_level_texts() {
  // The order matters as much as the spelling: positions in this list are map keys in
  // location_rows and validate_submission, and both treat a higher position as a higher level. A
  // new level has to go in at its sorted place.
  static const std::vector<std::string> levels = {"0.01", "0.025", "0.05", "0.1", "0.15", "0.2",   "0.25", "0.3",
                                                  "0.35", "0.4",   "0.45", "0.5", "0.55", "0.6",   "0.65", "0.7",
                                                  "0.75", "0.8",   "0.85", "0.9", "0.95", "0.975", "0.99"};
  return levels;
}

// Indexes the forecast by week and level first, then walks the requested horizons, so the output
// order follows `horizons` and the level list, not the forecast's rows. Sample rows come after all
// quantile rows, again horizon by horizon.
core::Table location_rows(const core::Table& forecast, const core::Table& samples, const HubLocation& location,
                          core::Date reference, const std::vector<int>& horizons, int decimals) {
  const auto& levels = quantile_level_texts();
  const auto& dates = forecast.dates("target_end_date");
  const auto& values = forecast.numbers("value");
  const auto& ids = forecast.texts("output_type_id");
  // (date, level) -> value
  std::map<std::pair<core::DateTime, std::size_t>, double> found;
  for (std::size_t r = 0; r < dates.size(); ++r) {
    // When a week and level occur twice, the later row wins.
    if (auto level = level_index(ids[r])) found[{dates[r], *level}] = values[r];
  }
  std::map<std::string, std::vector<std::string>> out;
  auto add = [&](int h, const std::string& end, const std::string& type, const std::string& id,
                 const std::string& value) {
    // One call adds one entry to each column, which keeps them equally long. The names must be
    // those of submission_columns(): the table is filled by looking them up in `out`, and a name
    // not found there would give an empty column.
    out["reference_date"].push_back(date_text(reference));
    out["target"].push_back(kTarget);
    out["horizon"].push_back(std::to_string(h));
    out["target_end_date"].push_back(end);
    out["location"].push_back(location.code);
    out["output_type"].push_back(type);
    out["output_type_id"].push_back(id);
    out["value"].push_back(value);
  };
  for (int h : horizons) {
    // With the reference 2024-11-23, horizon -1 ends on 2024-11-16, horizon 0 on the reference
    // date itself and horizon 3 on 2024-12-14.
    const core::Date end = reference + std::chrono::days{7 * h};
    const core::DateTime end_time = core::to_datetime(end);
    double previous = 0;
    for (std::size_t i = 0; i < levels.size(); ++i) {
      const auto it = found.find({end_time, i});
      if (it == found.end() || std::isnan(it->second)) {
        throw core::InvalidValueError("the forecast of " + location.name + " has no quantile " + levels[i] +
                                      " for the week ending " + date_text(end));
      }
      // quantiles of one set of trajectories never decrease; max() only absorbs rounding noise
      previous = i == 0 ? it->second : std::max(previous, it->second);
      // `previous` stays unrounded, so rounding does not feed into the next level; rounding keeps
      // order, so the written values do not decrease either.
      add(h, date_text(end), "quantile", levels[i], rounded(previous, decimals));
    }
  }
  if (samples.num_rows() > 0) {
    const auto& sample_dates = samples.dates("date");
    const auto& sample_ids = samples.numbers("sample");
    const auto& sample_values = samples.numbers("value");
    for (int h : horizons) {
      const core::Date end = reference + std::chrono::days{7 * h};
      for (std::size_t r = 0; r < sample_dates.size(); ++r) {
        if (sample_dates[r] != core::to_datetime(end)) continue;
        add(h, date_text(end), "sample", fmt::format("{}_{}", location.code, sample_ids[r]),
            rounded(sample_values[r], decimals));
      }
    }
  }
  core::Table table;
  for (const auto& name : submission_columns()) table.columns.insert_or_assign(name, core::TextColumn(out[name]));
  return table;
}

core::Table concatenate(const std::vector<core::Table>& tables) {
  core::Table out;
  // Creating the columns up front gives an empty list of tables the full header and no rows, which
  // validate_submission refuses.
  for (const auto& name : submission_columns()) out.columns.insert_or_assign(name, core::TextColumn{});
  for (const auto& table : tables) {
    for (const auto& name : submission_columns()) {
      auto& into = std::get<core::TextColumn>(*out.columns.get(name));
      const auto& from = table.texts(name);
      into.insert(into.end(), from.begin(), from.end());
    }
  }
  return out;
}

// Header problems end the check early, because the row checks need every column. After that each
// row is checked by itself and filed under its location and horizon; completeness and order are
// judged once all rows are in, so the rows may come in any order.
std::vector<std::string> validate_submission(const std::string& csv, const std::string& name, std::size_t limit) {
  std::vector<std::string> problems;
  std::size_t more = 0;
  // Problems past `limit` are only counted: 14 problems with the limit 10 give 11 entries, the
  // last being "and 4 more".
  auto problem = [&](const std::string& text) {
    if (problems.size() < limit) {
      problems.push_back(text);
    } else {
      ++more;
    }
  };
  core::Table table;
  try {
    table = core::Table::from_csv(csv, name);
  } catch (const core::Error& e) {
    // A parse error becomes the single problem instead of an exception, so write_submission
    // reports it like a broken rule.
    return {e.what()};
  }
  const auto& wanted = submission_columns();
  for (const auto& column : table.columns.keys()) {
    if (std::find(wanted.begin(), wanted.end(), column) == wanted.end()) {
      problem("column '" + column +
              "' is not a hub column (allowed: reference_date, target, horizon, "
              "target_end_date, location, output_type, output_type_id, value)");
    }
  }
  for (const auto& column : wanted) {
    if (!table.has_column(column)) problem("column '" + column + "' is missing");
  }
  if (!problems.empty()) return problems;
  if (table.num_rows() == 0) return {"the file has no rows"};

  const core::HubForecastRows rows = core::hub_forecast_rows(table, name);

  // Only a name of this form, such as 2024-11-23-TeamA-flu_1.csv, has its date compared with the
  // rows; for other names that comparison is skipped.
  static const std::regex file_name("(\\d{4}-\\d\\d-\\d\\d)-[A-Za-z0-9_]+-[A-Za-z0-9_]+\\.csv");
  static const std::regex code("US|\\d\\d");
  static const std::regex whole("-?\\d+");
  std::smatch named;
  // `named` keeps iterators into `base`, so this string has to live for as long as named[1] is
  // read.
  const std::string base = fs::path(name).filename().string();
  const bool name_has_date = std::regex_match(base, named, file_name);
  // The first row sets the reference date for the whole file: later rows must repeat its text, and
  // target dates are computed from it. front() relies on the row count check above.
  const std::string first_ref = rows.reference_date.front();
  const auto first_ref_date = core::parse_datetime(first_ref);
  if (!first_ref_date || !core::is_midnight(*first_ref_date) || first_ref.size() != 10) {
    problem("row 1: reference_date " + core::quoted_value(first_ref) + " is not a date YYYY-MM-DD");
  } else if (std::chrono::weekday{core::floor_to_day(*first_ref_date)} != std::chrono::Saturday) {
    problem("row 1: reference_date " + first_ref + " is not a Saturday");
  }
  if (name_has_date && named[1].str() != first_ref) {
    problem("the file name's date " + named[1].str() + " differs from the reference_date " + first_ref);
  }

  // The rows of one location and horizon. `levels` is ordered by position, so iterating it goes
  // from the lowest level to the highest.
  struct Task {
    std::map<std::size_t, std::pair<double, std::size_t>> levels;  // level -> (value, row)
    std::set<std::string> samples;
  };
  std::map<std::pair<std::string, std::string>, Task> tasks;  // (location, horizon)
  const auto& levels = quantile_level_texts();
  for (std::size_t r = 0; r < table.num_rows(); ++r) {
    const std::string row = "row " + std::to_string(r + 1);
    if (rows.reference_date[r] != first_ref) {
      problem(row + ": reference_date " + rows.reference_date[r] + " differs from the first row's " + first_ref);
    }
    if (rows.target[r] != kTarget) {
      problem(row + ": target " + core::quoted_value(rows.target[r]) + " is not '" + kTarget + "'");
    }
    if (!std::regex_match(rows.location[r], code)) {
      problem(row + ": location " + core::quoted_value(rows.location[r]) +
              " is not a hub code (two digits with the leading zero, or US)");
    }
    bool horizon_ok = std::regex_match(rows.horizon[r], whole);
    int h = 0;
    if (horizon_ok) {
      h = std::stoi(rows.horizon[r]);
      horizon_ok = h >= -1 && h <= 3;
    }
    if (!horizon_ok) {
      problem(row + ": horizon " + core::quoted_value(rows.horizon[r]) + " is not one of -1, 0, 1, 2, 3");
    } else if (first_ref_date) {
      const std::string expected =
          core::format_date(core::to_datetime(core::floor_to_day(*first_ref_date) + std::chrono::days{7 * h}));
      if (rows.target_end_date[r] != expected) {
        problem(row + ": target_end_date " + rows.target_end_date[r] + " is not reference_date + 7 x horizon (" +
                expected + ")");
      }
    }
    char* stop = nullptr;
    // strtod also reads "inf" and "nan" and stops at the first foreign character, hence the tests
    // for a finite value and for the end of the text: "12abc" stops after 12 and is refused.
    const double v = std::strtod(rows.value[r].c_str(), &stop);
    const bool number =
        !rows.value[r].empty() && stop == rows.value[r].c_str() + rows.value[r].size() && std::isfinite(v);
    if (!number) {
      problem(row + ": value " + core::quoted_value(rows.value[r]) + " is not a number");
    } else if (v < 0) {
      problem(row + ": value " + rows.value[r] + " is negative");
    }
    Task& task = tasks[{rows.location[r], rows.horizon[r]}];
    if (rows.output_type[r] == "quantile") {
      const auto at = std::find(levels.begin(), levels.end(), rows.output_type_id[r]);
      if (at == levels.end()) {
        problem(row + ": output_type_id " + core::quoted_value(rows.output_type_id[r]) +
                " is not one of the 23 quantile levels as the hub writes them");
        // The checks above have already run for this row; only filing it under its task is
        // skipped.
        continue;
      }
      const auto level = static_cast<std::size_t>(at - levels.begin());
      // emplace keeps the first value and returns false for a repeat. A value that is no number is
      // filed as 0, so its level still counts as present.
      if (!task.levels.emplace(level, std::pair{number ? v : 0.0, r}).second) {
        problem(row + ": location " + rows.location[r] + ", horizon " + rows.horizon[r] + ": level " +
                rows.output_type_id[r] + " occurs twice");
      }
    } else if (rows.output_type[r] == "sample") {
      if (rows.output_type_id[r].empty()) problem(row + ": a sample row needs an output_type_id");
      if (!task.samples.insert(rows.output_type_id[r]).second) {
        problem(row + ": location " + rows.location[r] + ", horizon " + rows.horizon[r] + ": sample " +
                rows.output_type_id[r] + " occurs twice");
      }
    } else {
      problem(row + ": output_type " + core::quoted_value(rows.output_type[r]) + " is not quantile or sample");
    }
  }
  for (const auto& [key, task] : tasks) {
    const std::string where = "location " + key.first + ", horizon " + key.second;
    // Completeness is asked only of tasks with a quantile on file, so a location and horizon with
    // sample rows alone passes.
    if (task.levels.empty()) continue;
    std::vector<std::string> absent;
    for (std::size_t i = 0; i < levels.size(); ++i) {
      if (!task.levels.contains(i)) absent.push_back(levels[i]);
    }
    if (absent.size() == 1) problem(where + ": quantile level " + absent.front() + " is missing");
    if (absent.size() > 1) {
      std::string list;
      for (const auto& level : absent) list += (list.empty() ? "" : ", ") + level;
      problem(where + ": " + std::to_string(absent.size()) + " quantile levels are missing (" + list + ")");
    }
    const std::pair<double, std::size_t>* previous = nullptr;
    std::size_t previous_level = 0;
    for (const auto& [level, entry] : task.levels) {
      // Each value is compared with the nearest lower level present, so a gap does not stop the
      // check, and equal neighbours pass.
      if (previous && entry.first < previous->first) {
        problem(where + ": the quantile at " + levels[level] + " (" + fmt::format("{}", entry.first) +
                ") is below the one at " + levels[previous_level] + " (" + fmt::format("{}", previous->first) + ")");
      }
      previous = &entry;
      previous_level = level;
    }
  }
  if (more > 0) problems.push_back("and " + std::to_string(more) + " more");
  return problems;
}

std::string submission_path(const std::string& output, const std::string& model_id, core::Date reference) {
  return (fs::path(output) / "model-output" / model_id / (date_text(reference) + "-" + model_id + ".csv")).string();
}

// The string that is checked is the one written. Directories are created after the check, so a
// refused table leaves nothing on disk.
void write_submission(const core::Table& rows, const std::string& path) {
  const std::string csv = rows.to_csv();
  const std::vector<std::string> problems = validate_submission(csv, path);
  if (!problems.empty()) {
    std::string text;
    for (const auto& p : problems) text += (text.empty() ? "" : "; ") + p;
    throw core::InvalidValueError("the submission " + path + " was not written, it breaks the hub's rules: " + text);
  }
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) throw core::RuntimeError("Cannot create " + fs::path(path).parent_path().string() + ": " + ec.message());
  core::write_file_atomically(path, csv);
}

std::string write_metadata_stub(const std::string& output, const std::string& team, const std::string& model) {
  const fs::path path = fs::path(output) / "model-metadata" / (team + "-" + model + ".yml");
  std::error_code ec;
  // An existing file is left as it is, so fields filled in by hand survive another call.
  if (fs::exists(path, ec)) return "";
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw core::RuntimeError("Cannot create " + path.parent_path().string() + ": " + ec.message());
  const std::string text = "team_name: \"" + team + "\"\nmodel_name: \"" + model + "\"\nmodel_abbr: \"" + model +
                           "\"\nmodel_version: \"1.0\"\n"
                           "model_contributors: []  # name, affiliation, email of each contributor\n"
                           "license: \"CC-BY-4.0\"\n"
                           "designated_model: false\n"
                           "data_inputs: \"NHSN weekly confirmed influenza hospital admissions\"\n"
                           "methods: \"Stochastic age-structured compartmental model calibrated by ABC\"\n"
                           "methods_long: \"\"  # to fill in\n"
                           "ensemble_of_models: false\n"
                           "ensemble_of_hub_models: false\n";
  core::write_file_atomically(path.string(), text);
  return path.string();
}

}  // namespace hub
