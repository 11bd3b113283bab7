/*
 * Joins forecasts with observed values, builds the matching flat baseline and condenses the scores
 * into tables. Forecasts become scored tasks when their end date has been observed; the baseline's
 * forecasts have the same form and can be scored the same way. The summary then groups the model's
 * tasks by location and horizon and compares each group with the baseline's tasks under the same
 * filter. The two CSV writers only format finished results.
 */
#include "scoring/task_scores.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "core/csv.hpp"
#include "core/errors.hpp"
#include "core/number_format.hpp"

namespace scoring {
namespace {

std::string date_text(core::Date d) { return core::format_date(core::to_datetime(d)); }

// Sums of the scores of one group of tasks.
struct Accumulator {
  // Plain sums, divided by the count only in the summary. Coverage hits are held as doubles, so
  // that division gives a share.
  std::size_t n = 0;
  double wis = 0, dispersion = 0, over = 0, under = 0, error = 0, in50 = 0, in95 = 0;
  // The WIS is also kept by task because the relative score must match tasks one by one.
  ScoreByTask by_task;

  void add(const ScoredTask& t) {
    ++n;
    wis += t.scores.wis.wis;
    dispersion += t.scores.wis.dispersion;
    over += t.scores.wis.overprediction;
    under += t.scores.wis.underprediction;
    error += t.scores.absolute_error;
    in50 += t.scores.covered_50 ? 1 : 0;
    in95 += t.scores.covered_95 ? 1 : 0;
    by_task.emplace(t.task, t.scores.wis.wis);
  }
};

ScoreByTask wis_where(const ScoredSet& set, const std::function<bool(const TaskId&)>& keep) {
  ScoreByTask out;
  for (const ScoredTask& t : set.tasks) {
    if (keep(t.task)) out.emplace(t.task, t.scores.wis.wis);
  }
  return out;
}

// Undefined means and ratios become empty cells.
std::string number(double v) { return std::isnan(v) ? "" : core::format_number(v); }

}  // namespace

// Forecasts whose end date has no observation are counted and left out, but an unsound forecast
// throws and ends the whole scoring.
ScoredSet score_forecasts(const ForecastSet& forecasts, const TruthByLocation& truth) {
  ScoredSet out;
  out.name = forecasts.name;
  for (const auto& [task, forecast] : forecasts.forecasts) {
    const core::Date end = task.reference_date + std::chrono::days(7 * task.horizon);
    const auto series = truth.find(task.location);
    // The default iterator only fills the branch for an unknown location. It must not be compared
    // or read, so the test below checks the location first.
    const auto value =
        series == truth.end() ? std::map<core::Date, double>::const_iterator{} : series->second.find(end);
    if (series == truth.end() || value == series->second.end()) {
      ++out.unobserved;
      continue;
    }
    out.tasks.push_back({task, end, value->second, score_task(forecast, value->second, describe(task))});
  }
  return out;
}

// Walks in steps of 7 days from the first date, so position equals week number and gaps appear as
// NaN. Dates off that weekly grid are not picked up.
std::vector<double> weekly_history(const std::map<core::Date, double>& series, core::Date last_date) {
  std::vector<double> history;
  // The empty test must come first, since the first date is read right after it.
  if (series.empty() || series.begin()->first > last_date) return history;
  for (core::Date d = series.begin()->first; d <= last_date; d += std::chrono::days(7)) {
    const auto it = series.find(d);
    history.push_back(it == series.end() ? std::nan("") : it->second);
  }
  return history;
}

BaselineSet flat_baseline_forecasts(const ForecastByTask& tasks, const TruthByLocation& truth,
                                    const FlatBaselineOptions& options) {
  // One baseline run serves all horizons of a target, location and reference date: horizons 0, 1
  // and 3 need a single run up to 3.
  std::map<std::tuple<std::string, std::string, core::Date>, int> max_horizon;
  for (const auto& [task, ignored] : tasks) {
    // Starting at 0 means a group with only negative horizons still gets a horizon 0 forecast.
    auto [it, inserted] = max_horizon.emplace(std::make_tuple(task.target, task.location, task.reference_date), 0);
    it->second = std::max(it->second, task.horizon);
  }
  BaselineSet out;
  out.forecasts.name = "flat-baseline";
  for (const auto& [key, horizon] : max_horizon) {
    const auto& [target, location, reference_date] = key;
    const auto series = truth.find(location);
    // The baseline sees nothing later than a week before the reference date, and that week must be
    // observed because the forecast is centred on it.
    const core::Date last_date = reference_date - std::chrono::days(7);
    if (series == truth.end() || !series->second.contains(last_date) || horizon < 0) {
      // Counts groups of target, location and reference date, not single tasks.
      ++out.without_data;
      continue;
    }
    FlatBaselineOptions these = options;
    // Horizon 0 ends on the reference date, already one week after the last value used, so horizon
    // 3 needs 4 weeks.
    these.weeks_ahead = horizon + 1;
    const std::vector<double> history = weekly_history(series->second, last_date);
    if (history.size() < 2) {
      ++out.without_data;
      continue;
    }
    std::vector<QuantileForecast> forecasts;
    try {
      forecasts = flat_baseline(history, these);
    } catch (const core::InvalidValueError&) {
      ++out.without_data;  // no week-to-week change yet
      continue;
    }
    // Fills every horizon up to the largest, including ones not asked for; those have no partner
    // among the given tasks. Element h lies h + 1 weeks after the last value, which is h weeks
    // after the reference date.
    for (int h = 0; h <= horizon; ++h) {
      out.forecasts.forecasts.emplace(TaskId{target, location, reference_date, h},
                                      std::move(forecasts[static_cast<std::size_t>(h)]));
    }
  }
  return out;
}

// The values must follow the header's order. Names, targets and locations go through CSV quoting;
// dates and numbers do not need it.
std::string scores_csv(const std::vector<const ScoredSet*>& sets) {
  std::string out =
      "model,reference_date,target,location,horizon,target_end_date,observed,wis,dispersion,overprediction,"
      "underprediction,absolute_error,covered_50,covered_95\n";
  for (const ScoredSet* set : sets) {
    for (const ScoredTask& t : set->tasks) {
      out += fmt::format("{},{},{},{},{},{},{},{},{},{},{},{},{},{}\n", core::csv_field(set->name),
                         date_text(t.task.reference_date), core::csv_field(t.task.target),
                         core::csv_field(t.task.location), t.task.horizon, date_text(t.target_end_date),
                         number(t.observed), number(t.scores.wis.wis), number(t.scores.wis.dispersion),
                         number(t.scores.wis.overprediction), number(t.scores.wis.underprediction),
                         number(t.scores.absolute_error), t.scores.covered_50 ? 1 : 0, t.scores.covered_95 ? 1 : 0);
    }
  }
  return out;
}

std::vector<SummaryRow> summarise(const ScoredSet& model, const ScoredSet& baseline) {
  // Groups come from the model alone, so a location or horizon found only in the baseline gets no
  // row.
  std::set<std::string> locations;
  std::set<int> horizons;
  for (const ScoredTask& t : model.tasks) {
    locations.insert(t.task.location);
    horizons.insert(t.task.horizon);
  }
  // Overall rows come first, then each location with its own total and horizons. Two locations and
  // three horizons give (1 + 2) * (1 + 3) = 12 rows.
  std::vector<std::pair<std::string, std::string>> groups{{"all", "all"}};
  for (int h : horizons) groups.emplace_back("all", std::to_string(h));
  for (const std::string& l : locations) {
    groups.emplace_back(l, "all");
    for (int h : horizons) groups.emplace_back(l, std::to_string(h));
  }
  std::vector<SummaryRow> rows;
  for (const auto& [location, horizon] : groups) {
    // The same filter picks the model's and the baseline's tasks, which keeps the two sides of a
    // row comparable. Horizons are compared as text because the group key holds text.
    const auto keep = [&](const TaskId& task) {
      return (location == "all" || task.location == location) &&
             (horizon == "all" || std::to_string(task.horizon) == horizon);
    };
    Accumulator acc;
    for (const ScoredTask& t : model.tasks) {
      if (keep(t.task)) acc.add(t);
    }
    SummaryRow row;
    row.location = location;
    row.horizon = horizon;
    row.tasks = acc.n;
    // Can be zero, for instance when a location lacks a horizon seen elsewhere. The means are then
    // 0 / 0, NaN, and the row stays with a count of 0.
    const double n = static_cast<double>(acc.n);
    row.wis = acc.wis / n;
    row.dispersion = acc.dispersion / n;
    row.overprediction = acc.over / n;
    row.underprediction = acc.under / n;
    row.absolute_error = acc.error / n;
    row.coverage_50 = acc.in50 / n;
    row.coverage_95 = acc.in95 / n;
    // Uses only tasks both sides have, so its model mean can differ from the row's WIS, which
    // covers all of the model's tasks in the group.
    row.relative = relative_score(acc.by_task, wis_where(baseline, keep));
    rows.push_back(row);
  }
  return rows;
}

// The shared count and both shared means stand beside the ratio, so a reader can see how many
// tasks it rests on.
std::string summary_csv(const std::vector<SummaryRow>& rows) {
  std::string out =
      "location,horizon,tasks,wis,dispersion,overprediction,underprediction,absolute_error,coverage_50,"
      "coverage_95,shared_tasks,model_wis_shared,baseline_wis_shared,relative_wis\n";
  for (const SummaryRow& r : rows) {
    out += fmt::format("{},{},{},{},{},{},{},{},{},{},{},{},{},{}\n", core::csv_field(r.location), r.horizon, r.tasks,
                       number(r.wis), number(r.dispersion), number(r.overprediction), number(r.underprediction),
                       number(r.absolute_error), number(r.coverage_50), number(r.coverage_95), r.relative.shared_tasks,
                       number(r.relative.model_mean), number(r.relative.baseline_mean), number(r.relative.ratio));
  }
  return out;
}

}  // namespace scoring
