#include "definition/pre_run_checks.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/quoted_list.hpp"
#include "definition/assimilation_settings.hpp"
#include "definition/closest_name.hpp"
#include "definition/truth.hpp"
#include "expr/expr.hpp"

namespace definition {

namespace {

using std::chrono::days;
using std::chrono::weekday;

const char* const kWeekdays[] = {"Sundays", "Mondays", "Tuesdays", "Wednesdays", "Thursdays", "Fridays", "Saturdays"};
const char* const kCodes[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

std::string weekday_name(core::Date d) {
  const std::string plural = kWeekdays[weekday{d}.c_encoding()];
  return plural.substr(0, plural.size() - 1);
}

std::string date_text(core::Date d) { return core::format_date(core::to_datetime(d)); }

// The date at `path` below sim_definition, when it is there and reads as a date at midnight.
struct PlacedDate {
  core::Date day;
  std::string where;  // file, line and key path
};

std::optional<PlacedDate> date_at(const SimulationDefinitionParser& parser, const std::vector<std::string>& path) {
  try {
    const core::TreeValue value = parser.get(path);
    if (value.is_null()) return std::nullopt;
    const TreePlace where = parser.place(path);
    const core::DateTime t = require_datetime(value, where);
    if (!core::is_midnight(t)) return std::nullopt;
    return PlacedDate{core::floor_to_day(t), where.describe(value)};
  } catch (const core::Error&) {
    return std::nullopt;  // the stage that reads it says what is wrong
  }
}

std::optional<core::Frequency> run_frequency(const SimulationDefinitionParser& parser) {
  if (!parser._data_frequency.is_text()) return std::nullopt;
  return core::parse_frequency(parser._data_frequency.as_text());
}

std::string frequency_dates(const core::Frequency& f) {
  switch (f.kind) {
    case core::Frequency::Kind::Day:
      return "every day";
    case core::Frequency::Kind::Week:
      return kWeekdays[f.anchor.c_encoding()];
    case core::Frequency::Kind::MonthEnd:
      break;
  }
  return "month ends";
}

// The calendar dates of `f` just before and just after `d` (d itself is not one).
std::pair<core::Date, core::Date> neighbours(const core::Frequency& f, core::Date d) {
  const core::Date after = f.label_of(core::to_datetime(d));
  if (f.kind == core::Frequency::Kind::MonthEnd) {
    const std::chrono::year_month_day ymd{after};
    const core::Date first_of_month = core::Date{ymd.year() / ymd.month() / 1};
    return {first_of_month - days{1}, after};
  }
  return {after - days{7}, after};
}

bool on_calendar(const core::Frequency& f, core::Date d) { return f.label_of(core::to_datetime(d)) == d; }

std::string off_calendar(const core::Frequency& f, const PlacedDate& d) {
  const auto [before, after] = neighbours(f, d.day);
  return fmt::format("{}: {} (a {}) is not a date of frequency {}, whose dates are {}; the nearest are {} and {}",
                     d.where, date_text(d.day), weekday_name(d.day), f.code, frequency_dates(f), date_text(before),
                     date_text(after));
}

// `calendar`: whether to hold the dates against the frequency's calendar (not when the frequency
// is already known not to fit the truth file: the frequency is then what needs changing).
void check_dates(const SimulationDefinitionParser& parser, bool calendar, CheckFindings& out) {
  const auto start = date_at(parser, {"sim_settings", "sim_params", "start_date"});
  const auto end = date_at(parser, {"sim_settings", "sim_params", "end_date"});
  const auto calibration_start = date_at(parser, {"calibration", "truth_data", "start_date"});
  const auto calibration_end = date_at(parser, {"calibration", "truth_data", "end_date"});
  if (start && end && end->day < start->day) {
    out.problems.push_back(fmt::format("{}: the simulation ends on {}, before it starts on {}", end->where,
                                       date_text(end->day), date_text(start->day)));
  }
  if (calibration_start && calibration_end && calibration_end->day < calibration_start->day) {
    out.problems.push_back(fmt::format("{}: the calibration window ends on {}, before it starts on {}",
                                       calibration_end->where, date_text(calibration_end->day),
                                       date_text(calibration_start->day)));
  }
  const auto frequency = run_frequency(parser);
  if (!frequency || !calendar) return;
  // The simulated series is labelled on the frequency's calendar from the start date on: a start
  // off that calendar has no output date to begin at.
  if (start && !on_calendar(*frequency, start->day)) out.problems.push_back(off_calendar(*frequency, *start));
  // The calibration grid starts at the first calendar date on or after its start and ends at the
  // last one on or before its end: harmless, but usually not what was meant.
  if (calibration_start && !on_calendar(*frequency, calibration_start->day)) {
    out.warnings.push_back(off_calendar(*frequency, *calibration_start) + "; the calibration window begins on " +
                           date_text(frequency->label_of(core::to_datetime(calibration_start->day))));
  }
  if (calibration_end && !on_calendar(*frequency, calibration_end->day)) {
    out.warnings.push_back(off_calendar(*frequency, *calibration_end) + "; the calibration window ends on " +
                           date_text(neighbours(*frequency, calibration_end->day).first));
  }
}

void check_horizon(const SimulationDefinitionParser& parser, CheckFindings& out) {
  const std::vector<std::string> path{"calibration", "truth_data", "horizon"};
  const core::TreeValue& horizon = parser._forecast_horizon;
  const TreePlace where = parser.place(path);
  if (horizon.is_null()) {
    const core::TreeValue truth_data = parser.get({"calibration", "truth_data"});
    out.problems.push_back(parser.place({"calibration", "truth_data"}).describe(truth_data) +
                           " has no key 'horizon': the number of data periods to forecast, 1 or more");
    return;
  }
  const std::optional<double> n = horizon.is_bool() ? std::nullopt : horizon.number();
  if (!n) {
    out.problems.push_back(where.describe(horizon) + " must be a number of data periods, 1 or more, not " +
                           horizon.kind_name() + " " + core::quoted_value(horizon.to_text()));
  } else if (!(*n >= 1)) {
    out.problems.push_back(where.describe(horizon) + " must be 1 or more data periods (the forecast would have no " +
                           "date), got " + horizon.to_text());
  }
}

// The names the model's rate expressions read, each with the first expression and transition
// that reads it, in transition order. Only arithmetic expressions list their names.
struct NameUse {
  std::string name, expression, transition;
};

std::vector<NameUse> expression_names(const model::EpiModel& model) {
  std::vector<NameUse> uses;
  std::set<std::string> seen;
  for (const auto& transition : model.transitions_list) {
    const auto* text = std::get_if<std::string>(&transition.params.at(0));
    if (text == nullptr) continue;
    std::shared_ptr<const expr::Expr> compiled;
    try {
      compiled = expr::compile_cached(*text);
    } catch (const std::exception&) {
      continue;  // the engine names a malformed expression itself
    }
    if (!compiled->elementwise_names()) continue;
    for (const auto& name : *compiled->elementwise_names()) {
      if (seen.insert(name).second) uses.push_back({name, *text, transition.name()});
    }
  }
  return uses;
}

void check_expression_names(const SimulationDefinitionParser& parser, CheckFindings& out) {
  if (!parser._model || !parser._parameters) return;
  // What a simulation can bind: the fixed and fitted parameters (a by-age parameter under its own
  // name), and beta, which the run derives from R0.
  std::set<std::string> bound{"beta"};
  for (const auto& [name, value] : *parser._parameters) bound.insert(name);
  for (const auto& [name, prior] : parser._priors) bound.insert(name);
  for (const auto& name : parser._params_by_age.value_or(std::vector<std::string>{})) bound.insert(name);

  std::vector<NameUse> needed = expression_names(*parser._model);
  // beta comes from R0 (and, in vseiarh, from pa and ra): the run needs them as well.
  const std::string how = "the run derives beta from it";
  needed.push_back({"R0", "", how});
  if (parser._model->name == "vseiarh") {
    needed.push_back({"pa", "", how});
    needed.push_back({"ra", "", how});
  }
  std::set<std::string> used;
  for (const auto& use : needed) used.insert(use.name);

  // Parameter names the definition gives and nothing reads: the likely misspellings.
  const std::vector<std::string> path{"sim_settings", "model", "parameters"};
  const core::TreeValue parameters = parser.get(path);
  std::vector<std::string> unused;
  if (parameters.is_map()) {
    for (const auto& [name, entry] : parameters.as_map()) {
      if (!used.count(name)) unused.push_back(name);
    }
  }
  std::set<std::string> reported;
  for (const auto& use : needed) {
    if (bound.count(use.name) || !reported.insert(use.name).second) continue;
    const std::string needs = use.expression.empty()
                                  ? fmt::format("the model needs '{}' ({})", use.name, use.transition)
                                  : fmt::format("the rate expression '{}' of the transition {} needs '{}'",
                                                use.expression, use.transition, use.name);
    std::optional<std::string> misspelt;
    for (const auto& name : unused) {
      if (closest_name(name, {use.name})) {
        misspelt = name;
        break;
      }
    }
    if (misspelt) {
      const core::TreeValue entry = parser.get({"sim_settings", "model", "parameters", *misspelt});
      out.problems.push_back(
          fmt::format("{}: the model has no parameter '{}', and {}: did you mean '{}'?",
                      parser.place({"sim_settings", "model", "parameters", *misspelt}).describe(entry), *misspelt,
                      needs, use.name));
    } else {
      out.problems.push_back(
          fmt::format("{}: {}, which the definition does not give", parser.place(path).describe(parameters), needs));
    }
  }
}

const std::vector<std::string>& age_groups() {
  static const std::vector<std::string> labels{"a0_4", "a5_19", "a20_49", "a50_64", "a65plus"};
  return labels;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// A by-age entry needs a value for every age group; the run would stop at the first simulation
// on the first group it lacks.
void check_age_groups(const SimulationDefinitionParser& parser, const std::string& section,
                      const std::vector<std::string>& names, CheckFindings& out) {
  for (const auto& name : names) {
    const std::vector<std::string> path{"sim_settings", "model", section, name, "value"};
    const core::TreeValue value = parser.get(path);
    if (!value.is_map()) continue;  // the stage has refused it already
    std::vector<std::string> strangers;
    for (const auto& [label, entry] : value.as_map()) {
      if (std::find(age_groups().begin(), age_groups().end(), label) == age_groups().end()) strangers.push_back(label);
    }
    for (const auto& label : age_groups()) {
      if (value.as_map().get(label) != nullptr) continue;
      std::string message = fmt::format("{}: no value for the age group '{}' (the age groups are {})",
                                        parser.place(path).describe(value), label, joined(age_groups()));
      for (const auto& stranger : strangers) {
        if (closest_name(stranger, {label})) {
          message += fmt::format("; did you mean '{}' for '{}'?", label, stranger);
          break;
        }
      }
      out.problems.push_back(message);
    }
  }
}

// An initial condition for a compartment the model lacks is dropped without a word, and the one
// that was meant starts empty.
void check_compartments(const SimulationDefinitionParser& parser, CheckFindings& out) {
  if (!parser._model) return;
  const std::vector<std::string> path{"sim_settings", "model", "initial_conditions"};
  const core::TreeValue conditions = parser.get(path);
  if (!conditions.is_map()) return;
  const std::vector<std::string>& compartments = parser._model->compartments;
  for (const auto& [name, entry] : conditions.as_map()) {
    if (std::find(compartments.begin(), compartments.end(), name) != compartments.end()) continue;
    std::vector<std::string> path_to{path};
    path_to.push_back(name);
    std::string message =
        fmt::format("{}: the model {} has no compartment '{}' (its compartments are {})",
                    parser.place(path_to).describe(entry), parser._model->name, name, joined(compartments));
    if (auto meant = closest_name(name, compartments)) message += "; did you mean '" + *meant + "'?";
    out.problems.push_back(message);
  }
}

// The truth file's own dates (those that hold a value), against the frequency.
bool check_frequency_fits_truth(const SimulationDefinitionParser& parser, CheckFindings& out) {
  const auto frequency = run_frequency(parser);
  if (!frequency) return true;
  std::string path;
  core::Table table;
  try {
    path = parser.parse_truth_data_path();
    table = import_truth_data(path);
  } catch (const core::Error&) {
    return true;  // the truth stage reports it
  }
  if (!check_columns(table)) return true;
  // The dates of the run's own location, when the file names locations.
  try {
    const core::TreeValue requested = parser.get({"calibration", "truth_data", "location"});
    const std::string population_name = parser._population ? parser._population->name : "";
    if (!select_truth_location(table, requested.is_null() ? "" : requested.to_text(), population_name, path).empty()) {
      return true;  // the truth stage reports it
    }
  } catch (const core::Error&) {
    return true;
  }
  const core::DateColumn& dates = table.dates("date");
  const core::NumberColumn& values = table.numbers("value");
  std::vector<core::Date> days_with_values;
  for (std::size_t r = 0; r < dates.size(); ++r) {
    if (std::isnan(values[r])) continue;
    if (!core::is_midnight(dates[r])) return true;
    days_with_values.push_back(core::floor_to_day(dates[r]));
  }
  const auto cadence = describe_cadence(days_with_values);
  if (!cadence || cadence_fits(*cadence, *frequency)) return true;
  const std::vector<std::string> key{"calibration", "truth_data", "frequency"};
  std::string message =
      fmt::format("{}: frequency {} does not fit the dates of the truth file {}: they are {}",
                  parser.place(key).describe(parser.get(key)), frequency->code, path, cadence->description);
  message += cadence->fitting_code ? "; " + *cadence->fitting_code + " fits them"
                                   : "; no frequency fits them (M needs each month's last day)";
  out.problems.push_back(message);
  return false;
}

void check_truth_values(const SimulationDefinitionParser& parser, CheckFindings& out) {
  if (!parser._truth_data || !parser._truth_data->has_column("value")) return;
  const core::DateColumn& dates = parser._truth_data->dates("date");
  const core::NumberColumn& values = parser._truth_data->numbers("value");
  std::vector<std::string> empty;
  double largest = -1;
  for (std::size_t r = 0; r < values.size(); ++r) {
    if (std::isnan(values[r])) {
      empty.push_back(core::format_date(dates[r]));
    } else {
      largest = std::max(largest, values[r]);
    }
  }
  std::string file;
  try {
    file = parser.parse_truth_data_path();
  } catch (const core::Error&) {
    return;
  }
  if (!empty.empty() && empty.size() < values.size()) {
    std::string listed;
    for (std::size_t i = 0; i < empty.size() && i < 5; ++i) listed += (i ? ", " : "") + empty[i];
    if (empty.size() > 5) listed += fmt::format(" and {} more", empty.size() - 5);
    out.warnings.push_back(
        fmt::format("the truth file {} has no value for {} of the {} calibration dates ({}); "
                    "the fit leaves them out",
                    file, empty.size(), values.size(), listed));
  }
  const population::Population* population =
      parser._population ? &*parser._population : (parser._model ? &parser._model->population : nullptr);
  if (population == nullptr || largest < 0) return;
  const double total = population->total_population();
  // Even a severe season admits a few in ten thousand people a week; one in a hundred in a
  // single period means the series is another place's, or not admissions at all.
  if (total > 0 && largest > 0.01 * total) {
    out.warnings.push_back(
        fmt::format("the truth file {} reaches {} in one period, {:.1f} % of the population of {} "
                    "({}): is it this location's series?",
                    file, largest, 100.0 * largest / total, population->name, total));
  }
}

}  // namespace

std::string window_weeks_place(const SimulationDefinitionParser& parser) {
  const core::TreeValue value = parser.get({"assimilation", "window_weeks"});
  return parser.place({"assimilation", "window_weeks"})
      .describe(value.is_null() ? parser.get({"assimilation"}) : value);
}

std::string members_place(const SimulationDefinitionParser& parser) {
  return parser.place({"assimilation", "members"}).describe(parser.get({"assimilation", "members"}));
}

std::vector<std::string> check_assimilation(const SimulationDefinitionParser& parser) {
  AssimilationReading reading = check_assimilation_settings(parser.definition, parser.source_path);
  if (!reading.settings) return std::move(reading.problems);
  if (reading.settings->each_calibration) {
    // the parallelisation as written (its own stage reports a value it cannot read)
    const core::TreeValue enabled = parser.get({"calibration", "parallelization", "enabled"});
    const core::TreeValue processes = parser.get({"calibration", "parallelization", "num_processes"});
    const core::TreeValue mode = parser.get({"calibration", "parallelization", "mode"});
    const bool independent = enabled.is_bool() && enabled.as_bool() &&
                             (mode.is_null() || (mode.is_text() && mode.as_text() == "independent"));
    // only whether there are two or more matters here
    const long workers = processes.is_number() && *processes.number() >= 2.0 ? 2 : 1;
    if (auto problem = members_problem(*reading.settings, independent, workers, members_place(parser))) {
      return {std::move(*problem)};
    }
  }
  const auto start = date_at(parser, {"sim_settings", "sim_params", "start_date"});
  const auto end = date_at(parser, {"sim_settings", "sim_params", "end_date"});
  if (!start || !end) return {};  // the date stages report them
  std::vector<std::string> problems;
  if (auto problem = window_problem(*reading.settings, core::to_datetime(start->day), core::to_datetime(end->day),
                                    window_weeks_place(parser))) {
    problems.push_back(std::move(*problem));
  }
  return problems;
}

std::optional<DateCadence> describe_cadence(std::vector<core::Date> dates) {
  std::sort(dates.begin(), dates.end());
  dates.erase(std::unique(dates.begin(), dates.end()), dates.end());
  if (dates.size() < 2) return std::nullopt;
  std::map<long, std::size_t> steps;
  for (std::size_t i = 1; i < dates.size(); ++i) ++steps[(dates[i] - dates[i - 1]).count()];
  const long step = std::max_element(steps.begin(), steps.end(), [](const auto& a, const auto& b) {
                      return a.second < b.second;
                    })->first;
  const std::string range = " (" + date_text(dates.front()) + " to " + date_text(dates.back()) + ")";
  if (step == 1) return DateCadence{"daily" + range, "D"};
  if (step == 7) {
    const weekday day{dates.front()};
    for (core::Date d : dates) {
      if (weekday{d} != day) return std::nullopt;
    }
    const unsigned i = day.c_encoding();
    return DateCadence{std::string("weekly, on ") + kWeekdays[i] + range, std::string("W-") + kCodes[i]};
  }
  if (step >= 28 && step <= 31) {
    for (core::Date d : dates) {
      if (core::last_day_of_month(d) != d) return DateCadence{"monthly, not on month ends" + range, std::nullopt};
    }
    return DateCadence{"monthly, on month ends" + range, "M"};
  }
  return std::nullopt;
}

bool cadence_fits(const DateCadence& cadence, const core::Frequency& frequency) {
  if (!cadence.fitting_code) return false;
  const auto fitting = core::parse_frequency(*cadence.fitting_code);
  return fitting && fitting->kind == frequency.kind &&
         (fitting->kind != core::Frequency::Kind::Week || fitting->anchor == frequency.anchor);
}

CheckFindings check_before_simulation(const SimulationDefinitionParser& parser) {
  CheckFindings out;
  const bool frequency_fits = check_frequency_fits_truth(parser, out);
  check_dates(parser, frequency_fits, out);
  check_horizon(parser, out);
  check_expression_names(parser, out);
  check_age_groups(parser, "parameters", parser._params_by_age.value_or(std::vector<std::string>{}), out);
  check_age_groups(parser, "initial_conditions", parser._ic_by_age.value_or(std::vector<std::string>{}), out);
  check_compartments(parser, out);
  // Gaps and scale say little about a series read at the wrong frequency.
  if (frequency_fits) check_truth_values(parser, out);
  return out;
}

}  // namespace definition
