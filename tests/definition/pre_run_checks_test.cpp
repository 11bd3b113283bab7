/*
 * Checks the help a user gets before a run: warnings about misspelt keys, and a description of how
 * often a series of dates recurs. Edit distance finds the known name closest to a misspelt one,
 * and the unknown-key warnings offer such a name as a suggestion when one is near enough. For
 * dates, describe_cadence gives a text and, where one exists, a frequency code, and cadence_fits
 * compares such a result with a configured frequency. Expected texts are compared in full, wording
 * and order included.
 */
#include <gtest/gtest.h>

#include "definition/closest_name.hpp"
#include "definition/key_schema.hpp"
#include "definition/pre_run_checks.hpp"
#include "definition_support.hpp"

namespace definition {
namespace {

using testing::parser_from;

// The number of edits allowed grows with the length of the name. "fil" is one edit from "file" and
// is matched, "fl" is two away and is not, while "startdate_x" may be three edits from
// "start_date".
TEST(ClosestName, SuggestsOnlyNearNames) {
  const std::vector<std::string> known{"file", "start_date", "end_date", "frequency", "horizon"};
  struct Case {
    std::string name;
    std::optional<std::string> meant;
  } cases[] = {
      {"frequncy", "frequency"},      // one letter dropped
      {"freqeuncy", "frequency"},     // two letters swapped: one edit
      {"horizn", "horizon"},          //
      {"end-date", "end_date"},       //
      {"frequency", std::nullopt},    // the name itself is no suggestion
      {"location", std::nullopt},     // nothing near
      {"fil", "file"},                // short names: one edit at most
      {"fl", std::nullopt},           //
      {"startdate_x", "start_date"},  // three edits: allowed for a long name
      {"horizon_x_y", std::nullopt},  // four edits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(closest_name(c.name, known), c.meant);
  }
  // Against an empty name the distance is the other name's length. Swapping two neighbouring
  // letters counts as one edit, where a plain insert, delete and replace distance would give 2 for
  // "ab" and "ba".
  EXPECT_EQ(edit_distance("", "abc"), 3u);
  EXPECT_EQ(edit_distance("ab", "ba"), 1u);
}

TEST(UnknownKeys, NamedWithLineAndTheKeyMeant) {
  const auto document = platform::read_yaml_text(
      "sim_definition:\n"
      "  sim_settings:\n"
      "    model:\n"
      "      id: seirh\n"
      "      seasonalty: {enabled: false}\n"
      "      parameters:\n"
      "        my_own_name: {by_age: true, value: {a0_4: {type: fixed, value: 1}, a65_plus: {type: fixed, "
      "value: 1}}}\n"
      "  calibration:\n"
      "    truth_data:\n"
      "      frequncy: W-SAT\n"
      "      colour: red\n"
      "    algorithm: {type: smc, params: {anything: 1}}\n"
      "  assimilation:\n"
      "    transmission_calendar:\n"
      "      - {from: 12-22, to: 01-01, factor: 0.8}\n"
      "      - {from: 12-22, to: 01-01, factr: 0.8}\n",
      "definition.yaml");
  // Warnings follow the order of the document. The unknown seasonalty gives one warning and its
  // child "enabled" none of its own, and colour has no near name, so its message ends without a
  // suggestion.
  EXPECT_EQ(unknown_key_warnings(document, "run/definition.yaml"),
            (std::vector<std::string>{
                "run/definition.yaml: line 5: sim_definition.sim_settings.model.seasonalty: unknown key, ignored; did "
                "you mean seasonality?",
                "run/definition.yaml: line 7: "
                "sim_definition.sim_settings.model.parameters.my_own_name.value.a65_plus: unknown key, ignored; did "
                "you mean a65plus?",
                "run/definition.yaml: line 10: sim_definition.calibration.truth_data.frequncy: unknown key, ignored; "
                "did you mean frequency?",
                "run/definition.yaml: line 11: sim_definition.calibration.truth_data.colour: unknown key, ignored",
                "run/definition.yaml: line 16: sim_definition.assimilation.transmission_calendar[1].factr: unknown "
                "key, ignored; did you mean factor?",
            }));
}

// Ties the key schema to the example definitions: a key used in one of them but not known to the
// schema fails here.
TEST(UnknownKeys, TheExamplesHaveNone) {
  for (const char* example : {"examples/us_flu_2023", "examples/california_flu_2023", "examples/flusight"}) {
    SCOPED_TRACE(example);
    const std::string path = std::string(FORECAST_SOURCE_DIR) + "/" + example + "/definition.yaml";
    EXPECT_EQ(unknown_key_warnings(SimulationDefinitionParser::_read_definition(path), path),
              std::vector<std::string>{});
  }
}

// Nothing here checks that the day exists in its month, so pass real dates.
core::Date day(int y, unsigned m, unsigned d) { return core::Date{std::chrono::year{y} / m / d}; }

// The first date is included: a start of 2023-10-07 with step 7 and count 3 gives 10-07, 10-14 and
// 10-21.
std::vector<core::Date> every(core::Date first, int step, int count) {
  std::vector<core::Date> out;
  for (int i = 0; i < count; ++i) out.push_back(first + std::chrono::days{step * i});
  return out;
}

TEST(DateCadence, TellsWhatTheDatesAreAndWhichFrequencyFits) {
  std::vector<core::Date> saturdays_with_gap = every(day(2023, 10, 7), 7, 6);
  // Removes 2023-10-21, which leaves a gap of 14 days. The first and last dates stay, so the
  // expected span still ends on 2023-11-11.
  saturdays_with_gap.erase(saturdays_with_gap.begin() + 2);
  std::vector<core::Date> month_starts{day(2023, 1, 1), day(2023, 2, 1), day(2023, 3, 1)};
  struct Case {
    std::string what;
    std::vector<core::Date> dates;
    std::optional<std::string> description, code;
  } cases[] = {
      {"daily", every(day(2023, 10, 1), 1, 10), "daily (2023-10-01 to 2023-10-10)", "D"},
      {"Saturdays, one missing", saturdays_with_gap, "weekly, on Saturdays (2023-10-07 to 2023-11-11)", "W-SAT"},
      {"Sundays", every(day(2023, 10, 8), 7, 3), "weekly, on Sundays (2023-10-08 to 2023-10-22)", "W-SUN"},
      {"month ends",
       {day(2023, 1, 31), day(2023, 2, 28), day(2023, 3, 31)},
       "monthly, on month ends (2023-01-31 to 2023-03-31)",
       "M"},
      {"month starts", month_starts, "monthly, not on month ends (2023-01-01 to 2023-03-01)", std::nullopt},
      {"one date", {day(2023, 1, 1)}, std::nullopt, std::nullopt},
      {"weekly on two weekdays", {day(2023, 10, 7), day(2023, 10, 14), day(2023, 10, 22)}, std::nullopt, std::nullopt},
  };
  // Month starts have a description but no code, as the monthly code M goes with month ends. A
  // single date, or weekly dates that slip from Saturday to Sunday (10-14 to 10-22), give no
  // cadence at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto cadence = describe_cadence(c.dates);
    // Once both sides are known to agree on presence, the loop can skip the empty ones and
    // dereference the rest.
    ASSERT_EQ(cadence.has_value(), c.description.has_value());
    if (!cadence) continue;
    EXPECT_EQ(cadence->description, *c.description);
    EXPECT_EQ(cadence->fitting_code, c.code);
  }
  const DateCadence saturdays{"weekly", "W-SAT"};
  EXPECT_TRUE(cadence_fits(saturdays, *core::parse_frequency("W-SAT")));
  // A bare W means weeks ending on Sunday, so it does not fit Saturday dates but does fit the
  // W-SUN cadence below.
  EXPECT_FALSE(cadence_fits(saturdays, *core::parse_frequency("W")));
  EXPECT_FALSE(cadence_fits(saturdays, *core::parse_frequency("D")));
  EXPECT_TRUE(cadence_fits(DateCadence{"weekly", "W-SUN"}, *core::parse_frequency("W")));
}

}  // namespace
}  // namespace definition
