#pragma once
// One location's run for one reference date: its windows worked out from the reference date
// and the truth file, its definition filled in from the template, its run folder.
#include <string>

#include "core/datetime.hpp"
#include "core/tree.hpp"
#include "hub/hub_config.hpp"
#include "hub/locations.hpp"

namespace hub {

struct LocationRun {
  HubLocation location;
  std::string folder;      // <output>/runs/<reference date>/<location name>
  std::string truth_file;  // absolute
  core::Date start;        // of the simulation and calibration windows
  core::Date end;          // the last week with data on or before reference date - 7 days
  int horizon = 0;         // weeks from `end` to the last target end date
};

// The truth file of a location: the config's path with {location} and {location_name} filled in.
std::string truth_file_for(const HubConfig& config, const HubLocation& location);

// The run folder of a location for a reference date.
std::string run_folder_for(const HubConfig& config, core::Date reference, const HubLocation& location);

// Works out the windows from the truth file (the rows of the location, when it names them).
// InvalidValueError naming the file when the location has no data on or before reference - 7
// days, or when the windows would be empty.
LocationRun plan_location(const HubConfig& config, core::Date reference, const HubLocation& location);

// The template with the location, dates, truth file, frequency (W-SAT) and horizon filled in.
core::TreeValue location_definition(const core::TreeValue& definition_template, const LocationRun& run);

// Makes the run folder and writes its definition.yaml; clears the outputs of an earlier run.
void write_run_folder(const core::TreeValue& definition_template, const LocationRun& run);

// The Saturday check for reference dates: InvalidValueError naming the weekday otherwise.
void require_saturday(core::Date reference);

}  // namespace hub
