/*
 * Turns a YAML hub config into a checked HubConfig and works out the calibration start for a
 * reference date. read_hub_config parses the file into a tree, wraps it in a ConfigReader and
 * takes the keys one after another; the first bad one throws, so a caller gets a complete config
 * or none. ConfigReader supplies the lookups and builds the file, line and key text that errors
 * carry. The calibration start is stored as a rule, either weeks back or a month and day, and
 * calibration_start_date turns it into a date once a reference date is known.
 */
#include "hub/hub_config.hpp"

#include <filesystem>
#include <regex>

#include "core/errors.hpp"
#include "core/quoted_list.hpp"
#include "core/tree.hpp"
#include "platform/yaml_reader.hpp"

namespace hub {

namespace {

namespace fs = std::filesystem;

// Owns the parsed tree, so pointers returned by find are valid just as long as the reader lives.
class ConfigReader {
 public:
  // The check here is what lets the other methods call as_map without testing the kind again.
  ConfigReader(const std::string& path, core::TreeValue tree) : path_(path), tree_(std::move(tree)) {
    if (!tree_.is_map()) throw core::InvalidValueError(path_ + ": a hub config must be a map of keys");
  }

  // A key written with no value counts as absent, so optional keys keep their defaults and
  // required ones are reported as missing.
  const core::TreeValue* find(const std::string& key) const {
    const core::TreeValue* value = tree_.as_map().get(key);
    return value && !value->is_null() ? value : nullptr;
  }

  // Looks the key up directly instead of through find, so a key with a null value still gets its
  // line number. The line is left out when the key is absent or has no positive line.
  std::string where(const std::string& key) const {
    const core::TreeValue* value = tree_.as_map().get(key);
    const int line = value ? value->line() : 0;
    return path_ + (line > 0 ? ": line " + std::to_string(line) : "") + ": " + key;
  }

  // Whole numbers are accepted as well, so a value made of digits need not be quoted in the YAML;
  // other kinds, such as lists or maps, are refused.
  std::string text(const std::string& key, bool required = true) const {
    const core::TreeValue* value = find(key);
    if (!value) {
      if (required) throw core::MissingKeyError(path_ + ": the key '" + key + "' is required");
      return "";
    }
    if (value->is_text() || value->is_int()) return value->is_text() ? value->as_text() : value->to_text();
    throw core::InvalidValueError(where(key) + " must be a text, got " + value->kind_name() + " " + value->to_text());
  }

  // A path: relative ones are taken from the config file's folder.
  std::string path(const std::string& key, bool required = true) const {
    const std::string written = text(key, required);
    if (written.empty() || fs::path(written).is_absolute()) return written;
    // With a config at conf/hub.yml, a written ../data/truth.csv becomes data/truth.csv, whatever
    // folder the program was started from.
    return (fs::path(path_).parent_path() / written).lexically_normal().string();
  }

  // Both bounds are allowed values. The range is tested before the cast, so the narrowing to int
  // cannot change the number.
  int whole(const core::TreeValue& value, const std::string& key, int low, int high) const {
    if (!value.is_int() || value.as_int() < low || value.as_int() > high) {
      throw core::InvalidValueError(where(key) + " must be a whole number from " + std::to_string(low) + " to " +
                                    std::to_string(high) + ", got " + value.to_text());
    }
    return static_cast<int>(value.as_int());
  }

  const std::string& file() const { return path_; }

 private:
  std::string path_;
  core::TreeValue tree_;
};

const std::regex kName("[A-Za-z0-9_]{1,15}");

// Accepts a YAML date or a text that parses to midnight. A text with another time of day is
// refused instead of being rounded down to its day.
core::Date date_of(const core::TreeValue& value, const std::string& where) {
  if (value.is_date()) return value.as_date();
  if (value.is_text()) {
    if (auto t = core::parse_datetime(value.as_text()); t && core::is_midnight(*t)) return core::floor_to_day(*t);
  }
  throw core::InvalidValueError(where + " must be a date (YYYY-MM-DD), got " + value.to_text());
}

}  // namespace

// The result is strictly before the reference: with a start of 10-01, the reference 2025-01-04
// gives 2024-10-01, and the reference 2024-10-01 itself gives 2023-10-01.
core::Date season_start_before(core::Date reference, unsigned month, unsigned day) {
  using namespace std::chrono;
  const year_month_day ref{reference};
  // Tries the reference's own year, then the two years before it, newest first, so the first hit
  // is the latest start.
  for (int y = static_cast<int>(ref.year()); y > static_cast<int>(ref.year()) - 3; --y) {
    const year_month_day candidate{year{y}, std::chrono::month{month}, std::chrono::day{day}};
    // ok() has to come first: converting a day the month lacks would roll over into the next month
    // instead of failing.
    if (candidate.ok() && sys_days{candidate} < reference) return sys_days{candidate};
  }
  throw core::InvalidValueError("no season start " + std::to_string(month) + "-" + std::to_string(day) + " before " +
                                core::format_date(core::to_datetime(reference)));
}

// weeks_back decides when it is set; month and day are read just when it is not. Three weeks back
// from 2024-11-16 is 2024-10-26.
core::Date calibration_start_date(const CalibrationStart& start, core::Date reference) {
  if (start.weeks_back) return reference - std::chrono::days{7 * *start.weeks_back};
  return season_start_before(reference, start.month, start.day);
}

HubConfig read_hub_config(const std::string& path) {
  ConfigReader config(path, platform::read_yaml_file(path));
  HubConfig out;
  out.team = config.text("team");
  out.model = config.text("model");
  for (const auto& [key, value] : {std::pair{"team", out.team}, std::pair{"model", out.model}}) {
    // regex_match has to cover the whole value, so a single space or hyphen anywhere is enough to
    // refuse it.
    if (!std::regex_match(value, kName)) {
      throw core::InvalidValueError(config.where(key) + " must be 1 to 15 letters, digits or underscores, got " +
                                    core::quoted_value(value));
    }
  }
  if (const auto* date = config.find("reference_date"))
    out.reference_date = date_of(*date, config.where("reference_date"));
  if (const auto* horizons = config.find("horizons")) {
    if (!horizons->is_list() || horizons->as_list().empty()) {
      throw core::InvalidValueError(config.where("horizons") + " must be a list of whole numbers, got " +
                                    horizons->to_text());
    }
    // The listed horizons replace the defaults instead of adding to them, and an absent key leaves
    // the defaults alone.
    out.horizons.clear();
    for (const auto& h : horizons->as_list()) out.horizons.push_back(config.whole(h, "horizons", -1, 52));
  }
  const core::TreeValue* locations = config.find("locations");
  if (!locations) throw core::MissingKeyError(path + ": the key 'locations' is required (a list, or all)");
  if (locations->is_list()) {
    for (const auto& item : locations->as_list()) {
      if (!item.is_text() && !item.is_int()) {
        throw core::InvalidValueError(config.where("locations") + " must hold codes or names, got " + item.to_text());
      }
      out.locations.push_back(item.is_text() ? item.as_text() : item.to_text());
    }
  } else if (locations->is_text()) {
    // A single text, such as all, is stored as a one-entry list; its meaning is not settled here.
    out.locations.push_back(locations->as_text());
  } else {
    throw core::InvalidValueError(config.where("locations") + " must be a list of codes or names, or all");
  }
  if (out.locations.empty()) throw core::InvalidValueError(config.where("locations") + " is empty");
  out.truth = config.path("truth");
  out.data_store = config.path("data_store");
  out.definition = config.path("definition");
  out.output = config.path("output");
  if (const auto* types = config.find("output_types")) {
    // A single value is wrapped in a list so that one loop handles both ways of writing the key.
    const core::TreeList single{*types};
    for (const auto& type : types->is_list() ? types->as_list() : single) {
      const std::string name = type.is_text() ? type.as_text() : type.to_text();
      if (name == "sample") {
        out.samples = true;
      } else if (name != "quantile") {
        throw core::InvalidValueError(config.where("output_types") + " may hold quantile and sample, got " +
                                      core::quoted_value(name));
      }
    }
  }
  if (const auto* decimals = config.find("decimals")) out.decimals = config.whole(*decimals, "decimals", 0, 6);
  if (const auto* start = config.find("calibration_start")) {
    const core::TreeValue* weeks = start->is_map() ? start->as_map().get("weeks_back") : nullptr;
    const core::TreeValue* season = start->is_map() ? start->as_map().get("season_start") : nullptr;
    // True when both keys are missing or both are given. A calibration_start that is not a map
    // leaves both pointers null and so ends in the same error.
    if ((weeks == nullptr) == (season == nullptr)) {
      throw core::InvalidValueError(config.where("calibration_start") +
                                    " must hold one of weeks_back (a number of weeks) or season_start (MM-DD)");
    }
    if (weeks) {
      out.calibration_start.weeks_back = config.whole(*weeks, "calibration_start.weeks_back", 1, 520);
    } else {
      std::smatch m;
      const std::string text = season->is_text() ? season->as_text() : season->to_text();
      static const std::regex month_day("(\\d\\d)-(\\d\\d)");
      const bool matched = std::regex_match(text, m, month_day);
      // Text that does not match leaves month and day at 0, which keeps stoul away from empty
      // groups.
      const unsigned month = matched ? static_cast<unsigned>(std::stoul(m[1])) : 0;
      const unsigned day = matched ? static_cast<unsigned>(std::stoul(m[2])) : 0;
      // 2000 is a leap year: 02-29 is a season start that exists in some years
      const bool ok =
          matched &&
          std::chrono::year_month_day{std::chrono::year{2000}, std::chrono::month{month}, std::chrono::day{day}}.ok();
      if (!ok) {
        throw core::InvalidValueError(config.where("calibration_start") +
                                      ".season_start must be a month and day as MM-DD, got " + text);
      }
      // Assigning all three fields also clears weeks_back, without which calibration_start_date
      // would not take the season branch.
      out.calibration_start = {std::nullopt, month, day};
    }
  }
  // The seed is kept as text and is not checked here.
  if (const auto* seed = config.find("seed")) out.seed = seed->to_text();
  return out;
}

}  // namespace hub
