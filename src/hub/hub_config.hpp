#pragma once
// The hub configuration: who submits (team, model), for which week (reference date and
// horizons), where (locations of the data store), from what (truth file, store, definition
// template) and what is written (output folder, samples, rounding, calibration start).
#include <optional>
#include <string>
#include <vector>

#include "core/datetime.hpp"

namespace hub {

// Where the simulation and calibration windows start, counted back from the reference date.
struct CalibrationStart {
  // Either a number of weeks before the reference date ...
  std::optional<int> weeks_back;
  // ... or a season start: the latest date with this month and day before the reference date.
  unsigned month = 0, day = 0;
};

struct HubConfig {
  std::string team;
  std::string model;
  std::optional<core::Date> reference_date;
  std::vector<int> horizons{0, 1, 2, 3};
  std::vector<std::string> locations;  // codes or names of the store; {"all"} for every one
  std::string truth;                   // a hub target file, or a per-location path with {location}/{location_name}
  std::string data_store;
  std::string definition;  // the definition template
  std::string output;
  bool samples = false;  // 100 sample trajectories per location beside the quantiles
  int decimals = 0;
  CalibrationStart calibration_start{13, 0, 0};
  std::optional<std::string> seed;  // passed to every location's run

  std::string model_id() const { return team + "-" + model; }
};

// Reads the config at `path`; relative paths in it are taken from the config file's folder.
// InvalidValueError / MissingKeyError naming the file and key for anything wrong.
HubConfig read_hub_config(const std::string& path);

// The latest date with `month`-`day` strictly before `reference`.
core::Date season_start_before(core::Date reference, unsigned month, unsigned day);

// The start of the windows for `reference`.
core::Date calibration_start_date(const CalibrationStart& start, core::Date reference);

}  // namespace hub
