/*
 * Checks how the assimilation section of a definition is validated and read, by feeding small YAML
 * texts through two entry points. check_assimilation gathers the problems of the section into a
 * list of messages, while read_assimilation_settings throws on the first one and otherwise returns
 * the settings with defaults filled in. Each text is built around the same fixed simulation dates,
 * so the line numbers and window dates in the expected messages can be worked out by hand.
 * Messages are compared in full, which makes their wording, order and line numbers part of what is
 * tested.
 */
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "definition/assimilation_settings.hpp"
#include "definition/pre_run_checks.hpp"
#include "definition_support.hpp"

namespace definition {
namespace {

using testing::parser_from;

// A definition whose simulation runs from 2023-10-07 to 2023-12-23 (11 weeks), with `section`
// (YAML, indented under sim_definition, starting on line 6) as its assimilation section.
std::string with_section(const std::string& section) {
  return "sim_definition:\n"
         "  sim_settings:\n"
         "    sim_params:\n"
         "      start_date: 2023-10-07\n"
         "      end_date: 2023-12-23\n" +
         section;
}

const std::string kMembersRefused =
    "sim_definition.assimilation.members = each_calibration needs calibration.parallelization enabled, in mode "
    "independent, with num_processes above 1";

// An empty problems list means the section is accepted. The window is counted back from the
// simulation's end and begins the day after that many weeks before it: 11 weeks before 2023-12-23
// is 2023-10-07, so the window begins on 2023-10-08 and fits, while 12 weeks gives 2023-10-01 and
// is refused. A calendar period may run over the new year (12-22 to 01-01) and may name 02-29, but
// 02-30 is refused.
TEST(AssimilationChecks, EveryProblemOfTheSectionOnItsOwnLine) {
  // Each expected message continues this prefix with its line number. The file name in it is the
  // source path that parser_from sets.
  const std::string at = "definition.yaml: line ";
  struct Case {
    const char* name;
    std::string section;
    std::vector<std::string> problems;
  } cases[] = {
      {"no section", "", {}},
      {"defaults that fit", "  assimilation: {window_weeks: 4}\n", {}},
      {"the longest window that fits", "  assimilation: {window_weeks: 11}\n", {}},
      {"whole number out of range",
       "  assimilation:\n    particles: 5\n",
       {at + "7: sim_definition.assimilation.particles must be a whole number in [10, 100000], got 5"}},
      {"a boolean",
       "  assimilation:\n    dispersion: true\n",
       {at + "7: sim_definition.assimilation.dispersion must be a number, got a boolean"}},
      {"every bad key, in order",
       "  assimilation:\n"
       "    particles: 2.5\n"
       "    window_weeks: 0\n"
       "    dispersion: wide\n"
       "    random_walk: {step: -0.1, reversion: 1.5}\n",
       {at + "7: sim_definition.assimilation.particles must be a whole number in [10, 100000], got 2.5",
        at + "8: sim_definition.assimilation.window_weeks must be a whole number in [1, 52], got 0",
        at + "9: sim_definition.assimilation.dispersion must be a number, not text 'wide'",
        at + "10: sim_definition.assimilation.random_walk.step must be a number in [0, 2], got -0.1",
        at + "10: sim_definition.assimilation.random_walk.reversion must be a number in [0, 1], got 1.5"}},
      {"a residual correction that fits",
       "  assimilation:\n"
       "    projection:\n"
       "      correction: {level: 1, trend: 0.95}\n",
       {}},
      {"a residual correction out of range",
       "  assimilation:\n"
       "    projection:\n"
       "      correction: {level: 1.5, trend: 1}\n",
       {at + "8: sim_definition.assimilation.projection.correction.level must be a number in [0, 1], got 1.5",
        at + "8: sim_definition.assimilation.projection.correction.trend must be a number in [0, 0.95], got 1"}},
      {"a correction given as a number",
       "  assimilation:\n    projection:\n      correction: 0.5\n",
       {at + "8: sim_definition.assimilation.projection.correction must be a map, not float '0.5'"}},
      {"the section is a list",
       "  assimilation: [500, 6]\n",
       {at + "6: sim_definition.assimilation must be a map, not list"}},
      {"the walk is a number",
       "  assimilation:\n    random_walk: 0.1\n",
       {at + "7: sim_definition.assimilation.random_walk must be a map, not float '0.1'"}},
      {"members as a number",
       "  assimilation:\n    members: 3\n",
       {at + "7: sim_definition.assimilation.members must be 'pooled' or 'each_calibration', got 3"}},
      {"one filter per worker of a serial calibration",
       "  calibration:\n    parallelization: {enabled: false}\n  assimilation:\n    members: each_calibration\n",
       {at + "9: " + kMembersRefused}},
      {"one filter per worker of a shared calibration",
       "  calibration:\n    parallelization: {enabled: true, num_processes: 3, mode: shared}\n"
       "  assimilation:\n    members: each_calibration\n",
       {at + "9: " + kMembersRefused}},
      {"one filter per worker of a single worker",
       "  calibration:\n    parallelization: {enabled: true, num_processes: 1}\n"
       "  assimilation:\n    members: each_calibration\n",
       {at + "9: " + kMembersRefused}},
      {"one filter per worker of independent workers",
       "  calibration:\n    parallelization: {enabled: true, num_processes: 3, mode: independent}\n"
       "  assimilation:\n    members: each_calibration\n",
       {}},
      {"the pooled filter of a serial calibration",
       "  calibration:\n    parallelization: {enabled: false}\n  assimilation:\n    members: pooled\n",
       {}},
      {"a transmission calendar that reads",
       "  assimilation:\n"
       "    transmission_calendar:\n"
       "      - {from: 12-22, to: 01-01, factor: 0.8}\n"
       "      - {from: '02-29', to: '03-01', factor: 0}\n",
       {}},
      {"every bad period of a transmission calendar, in order",
       "  assimilation:\n"
       "    transmission_calendar:\n"
       "      - {from: 12/22, to: 01-01, factor: 0.8}\n"
       "      - {from: 2023-12-22, to: 02-30, factor: 0.8}\n"
       "      - {from: 12-22, to: 01-01}\n"
       "      - {to: 01-01, factor: -1}\n"
       "      - 0.8\n",
       {at + "8: sim_definition.assimilation.transmission_calendar[0].from must be a day of the year written MM-DD "
             "(12-22), got 12/22",
        at + "9: sim_definition.assimilation.transmission_calendar[1].from must be a day of the year written MM-DD "
             "(12-22), got 2023-12-22",
        at + "9: sim_definition.assimilation.transmission_calendar[1].to must be a day of the year written MM-DD "
             "(12-22), got 02-30",
        at + "10: sim_definition.assimilation.transmission_calendar[2].factor is missing",
        at + "11: sim_definition.assimilation.transmission_calendar[3].from is missing",
        at + "11: sim_definition.assimilation.transmission_calendar[3].factor must be a number in [0, 10], got -1",
        at + "12: sim_definition.assimilation.transmission_calendar[4] must be a map, not float '0.8'"}},
      {"a transmission calendar that is no list",
       "  assimilation:\n    transmission_calendar: {from: 12-22, to: 01-01, factor: 0.8}\n",
       {at + "7: sim_definition.assimilation.transmission_calendar must be a list of periods {from: MM-DD, to: MM-DD, "
             "factor: F}, not map"}},
      {"a window longer than the simulation",
       "  assimilation:\n    particles: 100\n    window_weeks: 20\n",
       {at + "8: sim_definition.assimilation.window_weeks = 20: the filter window would begin on 2023-08-06, not "
             "after the simulation's start 2023-10-07"}},
      {"a window as long as the simulation",
       "  assimilation: {window_weeks: 12}\n",
       {at + "6: sim_definition.assimilation.window_weeks = 12: the filter window would begin on 2023-10-01, not "
             "after the simulation's start 2023-10-07"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_assimilation(parser_from(with_section(c.section))), c.problems);
  }
  // the default window reaches back from the simulation's end: 8 weeks do not fit in 6
  const auto short_run = parser_from(
      "sim_definition:\n"
      "  sim_settings:\n"
      "    sim_params: {start_date: 2023-10-07, end_date: 2023-11-11}\n"
      "  assimilation: {particles: 100}\n");
  EXPECT_EQ(
      check_assimilation(short_run),
      std::vector<std::string>{at + "4: sim_definition.assimilation.window_weeks = 8: the filter window would begin "
                                    "on 2023-09-17, not after the simulation's start 2023-10-07"});
}

// Covers the throwing reader: which problem it reports, which values it fills in for absent keys,
// and what it returns when there is no section.
TEST(AssimilationChecks, ARunStopsAtTheFirstProblem) {
  const auto document = platform::read_yaml_text(with_section("  assimilation:\n"
                                                              "    particles: 2.5\n"
                                                              "    dispersion: wide\n"),
                                                 "definition.yaml");
  // The path given here differs from the name given to read_yaml_text, which shows that the
  // message takes its prefix from the reader's own argument.
  EXPECT_THROW_MSG(read_assimilation_settings(document, "run/definition.yaml"), core::InvalidValueError,
                   "run/definition.yaml: line 7: sim_definition.assimilation.particles must be a whole number in "
                   "[10, 100000], got 2.5");
  // A partly filled section: particles, window_weeks and the walk's step are left out, so the
  // values expected for them below are the defaults. Changing a default means changing these
  // expectations, and the default window of 8 weeks is also used by the short run in the test
  // above.
  const auto good = platform::read_yaml_text(with_section("  assimilation:\n"
                                                          "    dispersion: 45\n"
                                                          "    random_walk: {reversion: 0.8}\n"),
                                             "definition.yaml");
  const std::optional<AssimilationSettings> settings = read_assimilation_settings(good, "definition.yaml");
  // An assertion rather than an expectation, because the lines below dereference the optional and
  // must not run when it is empty.
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->particles, 1000);
  EXPECT_EQ(settings->window_weeks, 8);
  // The whole number 45 in the YAML is accepted for a setting that is compared as a floating-point
  // value.
  EXPECT_EQ(settings->dispersion, 45.0);
  // Giving only reversion inside random_walk must leave the step at its default, so the map is
  // filled key by key and not replaced as a whole.
  EXPECT_EQ(settings->walk_step, 0.1);
  EXPECT_EQ(settings->walk_reversion, 0.8);
  // Without a section the result is an empty optional, not settings full of defaults, so a caller
  // can tell "no assimilation" from "assimilation with defaults".
  EXPECT_FALSE(read_assimilation_settings(platform::read_yaml_text(with_section(""), "d.yaml"), "d.yaml"));
}

// Zero for both level and trend stands for no correction. Leaving out projection and writing an
// empty correction map must give the same zeros, and giving only the level must leave the trend at
// zero.
TEST(AssimilationChecks, TheResidualCorrectionIsOffUnlessAsked) {
  const struct {
    const char* name;
    std::string section;
    double level, trend;
  } cases[] = {
      {"not asked", "  assimilation: {window_weeks: 4}\n", 0.0, 0.0},
      {"an empty correction", "  assimilation:\n    projection: {correction: {}}\n", 0.0, 0.0},
      {"the level only", "  assimilation:\n    projection: {correction: {level: 0.5}}\n", 0.5, 0.0},
      {"both", "  assimilation:\n    projection: {correction: {level: 0.75, trend: 0.3}}\n", 0.75, 0.3},
  };
  // Exact comparison of doubles works here because the settings are expected to hold the written
  // numbers untouched: 0.3 read from the text and 0.3 in the table round to the same double.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<AssimilationSettings> settings =
        read_assimilation_settings(platform::read_yaml_text(with_section(c.section), "d.yaml"), "d.yaml");
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->correction_level, c.level);
    EXPECT_EQ(settings->correction_trend, c.trend);
  }
}

}  // namespace
}  // namespace definition

namespace definition {
namespace {

// Checks that calendar periods arrive in the order written, with each MM-DD text split into a
// month and a day.
TEST(AssimilationChecks, TheTransmissionCalendarAsWritten) {
  const std::optional<AssimilationSettings> settings = read_assimilation_settings(
      platform::read_yaml_text(with_section("  assimilation:\n"
                                            "    transmission_calendar:\n"
                                            "      - {from: 12-22, to: 01-01, factor: 0.8}\n"
                                            "      - {from: 03-01, to: 03-07, factor: 1.25}\n"),
                               "d.yaml"),
      "d.yaml");
  ASSERT_TRUE(settings.has_value());
  // The size is asserted before the elements are indexed, since reading past the end of the vector
  // would be undefined behaviour.
  ASSERT_EQ(settings->transmission_calendar.size(), 2u);
  const CalendarPeriod& winter = settings->transmission_calendar[0];
  // The first period ends in an earlier month than it starts, 12-22 to 01-01. It is stored just
  // so, neither swapped nor split at the new year, so code that uses a period has to handle an end
  // that comes before its start.
  EXPECT_EQ((std::vector<unsigned>{winter.from_month, winter.from_day, winter.to_month, winter.to_day}),
            (std::vector<unsigned>{12, 22, 1, 1}));
  EXPECT_EQ(winter.factor, 0.8);
  const CalendarPeriod& spring = settings->transmission_calendar[1];
  // Leading zeros drop out in the split: 03-01 gives month 3 and day 1.
  EXPECT_EQ((std::vector<unsigned>{spring.from_month, spring.from_day, spring.to_month, spring.to_day}),
            (std::vector<unsigned>{3, 1, 3, 7}));
  EXPECT_EQ(spring.factor, 1.25);
  // not asked: no calendar
  const std::optional<AssimilationSettings> plain = read_assimilation_settings(
      platform::read_yaml_text(with_section("  assimilation: {window_weeks: 4}\n"), "d.yaml"), "d.yaml");
  ASSERT_TRUE(plain.has_value());
  // An absent calendar is an empty vector inside settings that exist, unlike an absent section,
  // which gives no settings.
  EXPECT_TRUE(plain->transmission_calendar.empty());
}

}  // namespace
}  // namespace definition
