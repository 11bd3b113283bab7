/*
 * Turns the optional assimilation section of a definition tree into checked settings. The helpers
 * share one list of problems: each adds a line for a value it refuses and lets the reading go on,
 * so one pass can report several mistakes. Because most of them return nothing, callers compare
 * the list's length before and after a call to learn whether a value was accepted.
 * check_assimilation_settings hands out settings only when the list stays empty, and
 * read_assimilation_settings turns its first line into an exception. The last two functions test
 * settings already read against facts from outside the section and return a message instead of
 * throwing.
 */
#include "definition/assimilation_settings.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <regex>

#include "core/errors.hpp"
#include "definition/tree_access.hpp"

namespace definition {

namespace {

// Gives a null pointer for a missing key, a null value and a `map` that is not a map alike, so a
// key written with nothing after it counts as absent and keeps its default. The pointer leads into
// the tree and must not outlive it.
const core::TreeValue* entry(const core::TreeValue& map, const std::string& key) {
  if (!map.is_map()) return nullptr;
  const core::TreeValue* value = map.as_map().get(key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

// A number in [low, high] (whole when asked); the setting is kept when the key is absent, and
// when the value is refused (its problem is added to `problems`).
template <class T>
void read_number(const core::TreeValue& section, const std::string& key, const TreePlace& place, double low,
                 double high, bool whole, T& setting, std::vector<std::string>& problems) {
  const core::TreeValue* value = entry(section, key);
  if (value == nullptr) return;
  const TreePlace at = place.child(key);
  // Refused before the conversion because TreeValue::number() counts booleans as 0 and 1, and
  // `step: true` must not pass as a step of 1.
  if (value->is_bool()) {
    problems.push_back(at.describe(*value) + " must be a number, got a boolean");
    return;
  }
  double number = 0.0;
  // The exception becomes a line in the list, so the keys after this one are still read.
  try {
    number = require_number(*value, at);
  } catch (const core::InvalidValueError& e) {
    problems.emplace_back(e.what());
    return;
  }
  // Written as a negated "inside the range" so that NaN, for which both comparisons are false, is
  // refused too. With `whole`, 8.0 passes and 8.5 does not, since its floor is 8.
  if (!(number >= low && number <= high) || (whole && number != std::floor(number))) {
    problems.push_back(fmt::format("{} must be {} in [{}, {}], got {}", at.describe(*value),
                                   whole ? "a whole number" : "a number", low, high, value->to_text()));
    return;
  }
  // The cast comes after the range check: for the whole settings the value is by now an integer
  // within the caller's bounds, so converting it to long drops nothing.
  setting = static_cast<T>(number);
}

// The map at `place`, or its problem.
bool is_section(const core::TreeValue& value, const TreePlace& place, std::vector<std::string>& problems) {
  try {
    require_map(value, place);
    return true;
  } catch (const core::InvalidValueError& e) {
    problems.emplace_back(e.what());
    return false;
  }
}

// An optional number in [low, high]: set only when the key is given and accepted.
void read_optional(const core::TreeValue& section, const std::string& key, const TreePlace& place, double low,
                   double high, std::optional<double>& setting, std::vector<std::string>& problems) {
  if (entry(section, key) == nullptr) return;
  // read_number does not say whether it accepted the value, so a list that has not grown is the
  // sign. A step of 0 sets the optional to 0.0, while a step of 3 (above 2) adds a problem and
  // leaves it empty, the state that means "use the filter's value".
  const std::size_t before = problems.size();
  double number = 0.0;
  read_number(section, key, place, low, high, false, number, problems);
  if (problems.size() == before) setting = number;
}

// The `projection` part: the projected weeks' own walk and noise.
void read_projection(const core::TreeValue& projection, const TreePlace& place, AssimilationSettings& settings,
                     std::vector<std::string>& problems) {
  if (!is_section(projection, place, problems)) return;
  if (const core::TreeValue* walk = entry(projection, "random_walk")) {
    const TreePlace walk_place = place.child("random_walk");
    if (is_section(*walk, walk_place, problems)) {
      read_optional(*walk, "step", walk_place, 0.0, 2.0, settings.projection_step, problems);
      read_optional(*walk, "reversion", walk_place, 0.0, 1.0, settings.projection_reversion, problems);
      if (const core::TreeValue* toward = entry(*walk, "toward")) {
        const TreePlace at = walk_place.child("toward");
        // A value that is not text becomes an empty string, which matches neither word, so it ends
        // in the same problem line as a misspelt one.
        const std::string level = toward->is_text() ? toward->as_text() : "";
        if (level == "calibrated" || level == "filtered") {
          settings.projection_toward_filtered = level == "filtered";
        } else {
          problems.push_back(
              fmt::format("{} must be 'calibrated' or 'filtered', got {}", at.describe(*toward), toward->to_text()));
        }
      }
    }
  }
  // Read outside the random_walk branch, so a refused walk does not hide a problem here.
  read_optional(projection, "dispersion", place, 0.01, 1e6, settings.projection_dispersion, problems);
  if (const core::TreeValue* correction = entry(projection, "correction")) {
    const TreePlace correction_place = place.child("correction");
    if (is_section(*correction, correction_place, problems)) {
      read_number(*correction, "level", correction_place, 0.0, 1.0, false, settings.correction_level, problems);
      // a trend of 1 would carry the residual's change on undamped for ever
      read_number(*correction, "trend", correction_place, 0.0, 0.95, false, settings.correction_trend, problems);
    }
  }
}

// A day of the year written MM-DD (12-22): month and day, or the problem.
void read_day_of_year(const core::TreeValue& period, const std::string& key, const TreePlace& place, unsigned& month,
                      unsigned& day, std::vector<std::string>& problems) {
  const TreePlace at = place.child(key);
  const core::TreeValue* value = entry(period, key);
  if (value == nullptr) {
    // There is no value to describe, so the period that lacks the key is described instead.
    problems.push_back(at.describe(period) + " is missing");
    return;
  }
  // The whole text must match, so 1-5 and 12-221 are refused, and two digits can never make
  // std::stoul throw. Static, so the pattern is compiled once.
  static const std::regex written(R"((\d\d)-(\d\d))");
  std::smatch parts;
  const std::string text = value->is_text() ? value->as_text() : "";
  if (std::regex_match(text, parts, written)) {
    // Both outputs are overwritten before the calendar check: 02-30 leaves month 2 and day 30
    // behind along with its problem. The caller must drop the period in that case, as
    // read_calendar does.
    month = static_cast<unsigned>(std::stoul(parts[1].str()));
    day = static_cast<unsigned>(std::stoul(parts[2].str()));
    // 2024 is a leap year: every day any year has
    if (std::chrono::year_month_day{std::chrono::year{2024}, std::chrono::month{month}, std::chrono::day{day}}.ok()) {
      return;
    }
  }
  problems.push_back(
      fmt::format("{} must be a day of the year written MM-DD (12-22), got {}", at.describe(*value), value->to_text()));
}

// The `transmission_calendar` list: each period a map of from, to and factor.
void read_calendar(const core::TreeValue& calendar, const TreePlace& place, AssimilationSettings& settings,
                   std::vector<std::string>& problems) {
  if (!calendar.is_list()) {
    problems.push_back(fmt::format("{} must be a list of periods {{from: MM-DD, to: MM-DD, factor: F}}, not {}",
                                   place.describe(calendar), calendar.kind_name()));
    return;
  }
  const core::TreeList& periods = calendar.as_list();
  for (std::size_t i = 0; i < periods.size(); ++i) {
    // Periods are numbered from 0 in messages: the second one is [1].
    const TreePlace at{place.source, place.path + "[" + std::to_string(i) + "]"};
    if (!is_section(periods[i], at, problems)) continue;
    // Counted anew for each period, so a mistake in one does not keep the next from being
    // accepted.
    const std::size_t before = problems.size();
    CalendarPeriod period;
    read_day_of_year(periods[i], "from", at, period.from_month, period.from_day, problems);
    read_day_of_year(periods[i], "to", at, period.to_month, period.to_day, problems);
    // Tested here because read_number passes over an absent key in silence, and the period would
    // then keep the factor 1.0, which changes nothing.
    if (entry(periods[i], "factor") == nullptr) {
      problems.push_back(at.child("factor").describe(periods[i]) + " is missing");
    } else {
      read_number(periods[i], "factor", at, 0.0, 10.0, false, period.factor, problems);
    }
    // `from` and `to` are not compared: 12-22 to 01-01 is a valid period that runs over the year's
    // end.
    if (problems.size() == before) settings.transmission_calendar.push_back(period);
  }
}

}  // namespace

AssimilationReading check_assimilation_settings(const core::TreeValue& root, const std::string& source) {
  AssimilationReading reading;
  const core::TreeValue* top = entry(root, "sim_definition");
  const core::TreeValue* section = top == nullptr ? nullptr : entry(*top, "assimilation");
  // An absent section returns with neither settings nor problems, which callers can tell from a
  // refused one by the empty list.
  if (section == nullptr) return reading;
  const TreePlace place = TreePlace{source, "sim_definition"}.child("assimilation");
  std::vector<std::string>& problems = reading.problems;
  if (!is_section(*section, place, problems)) return reading;
  AssimilationSettings settings;
  // The order of the reads is the order of the problems, and read_assimilation_settings throws the
  // first, so moving a read changes which mistake the user sees.
  read_number(*section, "particles", place, 10, 100000, true, settings.particles, problems);
  read_number(*section, "window_weeks", place, 1, 52, true, settings.window_weeks, problems);
  read_number(*section, "dispersion", place, 0.01, 1e6, false, settings.dispersion, problems);
  if (const core::TreeValue* walk = entry(*section, "random_walk")) {
    const TreePlace walk_place = place.child("random_walk");
    if (is_section(*walk, walk_place, problems)) {
      read_number(*walk, "step", walk_place, 0.0, 2.0, false, settings.walk_step, problems);
      read_number(*walk, "reversion", walk_place, 0.0, 1.0, false, settings.walk_reversion, problems);
    }
  }
  if (const core::TreeValue* projection = entry(*section, "projection")) {
    read_projection(*projection, place.child("projection"), settings, problems);
  }
  if (const core::TreeValue* members = entry(*section, "members")) {
    const TreePlace at = place.child("members");
    const std::string how = members->is_text() ? members->as_text() : "";
    if (how == "pooled" || how == "each_calibration") {
      settings.each_calibration = how == "each_calibration";
    } else {
      problems.push_back(
          fmt::format("{} must be 'pooled' or 'each_calibration', got {}", at.describe(*members), members->to_text()));
    }
  }
  if (const core::TreeValue* calendar = entry(*section, "transmission_calendar")) {
    read_calendar(*calendar, place.child("transmission_calendar"), settings, problems);
  }
  // A single problem withholds all the settings, including the keys that were accepted.
  if (problems.empty()) reading.settings = settings;
  return reading;
}

std::optional<AssimilationSettings> read_assimilation_settings(const core::TreeValue& root, const std::string& source) {
  AssimilationReading reading = check_assimilation_settings(root, source);
  if (!reading.problems.empty()) throw core::InvalidValueError(reading.problems.front());
  return reading.settings;
}

std::optional<std::string> members_problem(const AssimilationSettings& settings, bool parallel_independent,
                                           long workers, const std::string& where) {
  // `pooled` passes with any calibration. With `each_calibration`, a parallel independent
  // calibration of 4 workers passes, and one of 1 worker gets the message.
  if (!settings.each_calibration || (parallel_independent && workers > 1)) return std::nullopt;
  return fmt::format(
      "{} = each_calibration needs calibration.parallelization enabled, in mode independent, with num_processes "
      "above 1",
      where);
}

std::optional<std::string> window_problem(const AssimilationSettings& settings, core::DateTime simulation_start,
                                          core::DateTime simulation_end, const std::string& where) {
  // The end day belongs to the window, hence the added 1. With 8 weeks and an end of 2024-12-29
  // the shift is 1 - 56 = -55 days, so the window begins on 2024-11-04 and covers 56 days.
  const core::DateTime window_start =
      core::add_days(simulation_end, 1.0 - 7.0 * static_cast<double>(settings.window_weeks));
  // Strictly before: in that example a simulation starting on 2024-11-03 passes and one starting
  // on 2024-11-04 is refused, as no earlier state would exist to filter from.
  if (simulation_start < window_start) return std::nullopt;
  return fmt::format("{} = {}: the filter window would begin on {}, not after the simulation's start {}", where,
                     settings.window_weeks, core::format_datetime(window_start),
                     core::format_datetime(simulation_start));
}

}  // namespace definition
