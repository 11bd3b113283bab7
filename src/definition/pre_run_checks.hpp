#pragma once
// Checks made after the definition stages and before the first simulation, for mistakes that
// would otherwise fail only once the calibration has started, or never (a forecast on the wrong
// scale with exit status 0): the data frequency against the truth file's dates, dates off the
// frequency's calendar, windows that end before they start, the horizon, and the names the
// model's rate expressions need. Problems go to error.msg; warnings only to standard error.
#include <optional>
#include <string>
#include <vector>

#include "core/datetime.hpp"
#include "definition/parser.hpp"

namespace definition {

struct CheckFindings {
  std::vector<std::string> problems;  // validation messages, for error.msg
  std::vector<std::string> warnings;  // what may be intended but usually is not
};

// Reads the parser after its stages (and the truth file again, for its own dates); each check
// skips what an earlier stage left absent or unreadable, which that stage reports itself.
CheckFindings check_before_simulation(const SimulationDefinitionParser& parser);

// The problems of the opt-in `assimilation` section, one line each: every key that does not read,
// then a filter window that reaches back to the simulation's start. None without the section. A
// run stops at the first of them before calibrating; `--check` lists them all.
std::vector<std::string> check_assimilation(const SimulationDefinitionParser& parser);

// The section's window_weeks key (or the section, when the key is left to its default) for
// messages: file, line and key path.
std::string window_weeks_place(const SimulationDefinitionParser& parser);

// The section's members key for messages: file, line and key path.
std::string members_place(const SimulationDefinitionParser& parser);

// What a series of dates looks like: "weekly, on Saturdays", with the frequency code that fits
// it when there is one. Nothing when the dates have no regular step.
struct DateCadence {
  std::string description;
  std::optional<std::string> fitting_code;
};
std::optional<DateCadence> describe_cadence(std::vector<core::Date> dates);

// True when the dates of `cadence` are those of `frequency`.
bool cadence_fits(const DateCadence& cadence, const core::Frequency& frequency);

}  // namespace definition
