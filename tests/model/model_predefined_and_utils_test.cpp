/*
 * Covers the ready-made SIR, SEIR and SIS models and the small helpers around a model: date
 * parsing, day counts, random names, starting counts and the stacking of outputs. The models are
 * compared as plain lists and text, so the order of compartments, parameters and transitions
 * counts as well as their content.
 */
#include <gtest/gtest.h>

#include "support/error_expectations.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "model/model_utils.hpp"
#include "model/predefined_models.hpp"

namespace model {
namespace {

std::vector<std::string> transition_lines(const EpiModel& m) {
  std::vector<std::string> lines;
  for (const Transition& t : m.transitions_list) {
    // The parameters are rendered as text too, so a single rate appears bare and a rate with its
    // agent appears as a pair, which tells the two forms apart in the comparison.
    lines.push_back(t.source + " -> " + t.target + " " + t.kind + " " + t.params.to_string());
  }
  return lines;
}

TEST(PredefinedModels, CompartmentsParametersAndTransitions) {
  struct Case {
    std::string name;
    std::vector<std::string> compartments;
    std::vector<std::string> parameters;
    std::vector<std::string> transitions;
  };
  // In the mediated lines the second item of the pair is the compartment that causes the
  // infection. SIS has no third compartment: its recoveries lead back to Susceptible.
  const std::vector<Case> cases{
      {"SIR",
       {"Susceptible", "Infected", "Recovered"},
       {"transmission_rate", "recovery_rate"},
       {"Susceptible -> Infected mediated ('transmission_rate', 'Infected')",
        "Infected -> Recovered spontaneous recovery_rate"}},
      {"SEIR",
       {"Susceptible", "Exposed", "Infected", "Recovered"},
       {"transmission_rate", "incubation_rate", "recovery_rate"},
       {"Susceptible -> Exposed mediated ('transmission_rate', 'Infected')",
        "Exposed -> Infected spontaneous incubation_rate", "Infected -> Recovered spontaneous recovery_rate"}},
      {"SIS",
       {"Susceptible", "Infected"},
       {"transmission_rate", "recovery_rate"},
       {"Susceptible -> Infected mediated ('transmission_rate', 'Infected')",
        "Infected -> Susceptible spontaneous recovery_rate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EpiModel m = load_predefined_model(c.name);
    // The loaded models carry the general name, not the one they were asked for by.
    EXPECT_EQ(m.name, "EpiModel");
    EXPECT_EQ(m.compartments, c.compartments);
    EXPECT_EQ(m.parameters.keys(), c.parameters);
    EXPECT_EQ(transition_lines(m), c.transitions);
    // The default population is a single group of 100000.
    EXPECT_EQ(m.population.Nk, (std::vector<double>{100000.0}));
  }
  EXPECT_EQ(supported_models(), (std::vector<std::string>{"SIR", "SEIR", "SIS"}));
}

TEST(PredefinedModels, RatesUnknownNamesAndIndependence) {
  // The one rate given is the transmission rate; the other two fall back to their defaults.
  EpiModel seir = load_predefined_model("SEIR", 0.5);
  EXPECT_EQ(std::get<double>(seir.get_parameter("transmission_rate")), 0.5);
  EXPECT_EQ(std::get<double>(seir.get_parameter("incubation_rate")), 0.2);
  EXPECT_EQ(std::get<double>(seir.get_parameter("recovery_rate")), 0.1);
  // Three different values show which position sets which rate: transmission, incubation,
  // recovery.
  const EpiModel direct = create_seir(0.5, 0.25, 0.125);
  EXPECT_EQ(std::get<double>(direct.get_parameter("incubation_rate")), 0.25);
  EXPECT_EQ(std::get<double>(direct.get_parameter("recovery_rate")), 0.125);

  seir.add_parameter("transmission_rate", 9.0);
  // Changing a loaded model must not reach the next load, which gives the default 0.3 again.
  EXPECT_EQ(std::get<double>(load_predefined_model("SEIR").get_parameter("transmission_rate")), 0.3);

  // Names are matched in full and by case, so 'sir' is unknown although 'SIR' is supported.
  for (const std::string name : {"sir", "SEIRH", ""}) {
    expect_error<core::InvalidValueError>(
        [&] { load_predefined_model(name); },
        "Unknown predefined model: " + name + ", supported models are: ['SIR', 'SEIR', 'SIS']");
  }
}

TEST(ModelUtils, StrToDate) {
  using namespace std::chrono;
  EXPECT_EQ(str_to_date("2020-03-01"), sys_days(year(2020) / March / 1));
  // Leading zeros in month and day are optional.
  EXPECT_EQ(str_to_date("2020-3-1"), sys_days(year(2020) / March / 1));
  // The whole text has to match and name a real day: 30 February, a trailing space, a two-digit
  // year and an added time are refused.
  for (const std::string text : {"2020-02-30", "01/03/2020", "2020-03-01 ", "20-03-01", "2020-03-01T00:00", ""}) {
    expect_error<core::InvalidValueError>([&] { str_to_date(text); },
                                          "time data '" + text + "' does not match format '%Y-%m-%d'");
  }
}

TEST(ModelUtils, ComputeDays) {
  struct Case {
    DateLike start, end;
    long days;
  };
  // Both end days count, so 1 to 31 January is 31 and a single day is 1. An end one day before the
  // start gives -1 + 1 = 0. Noon to the next midnight is half a day, which adds no whole day and
  // gives 1. From 1 February to 1 March 2020 is 29 days plus 1, because of the leap year.
  const std::vector<Case> cases{
      {std::string("2020-01-01"), std::string("2020-01-31"), 31},
      {std::string("2020-01-01"), std::string("2020-01-01"), 1},
      {std::string("2020-01-02"), std::string("2020-01-01"), 0},
      {std::string("2020-01-01 12:00"), std::string("2020-01-02"), 1},
      {core::make_datetime(2020, 2, 1), core::make_datetime(2020, 3, 1), 30},
  };
  for (const Case& c : cases) EXPECT_EQ(compute_days(c.start, c.end), c.days);
}

TEST(ModelUtils, UniqueStringsArraysAndInitialConditions) {
  const std::string text = generate_unique_string();
  EXPECT_EQ(text.size(), 12u);
  // The text is random, so only its length and alphabet can be checked.
  for (char c : text) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << c;
  EXPECT_EQ(generate_unique_string(0), "");

  // A flat list becomes a single row, the shape that parameters use for one value per group.
  const core::Array2D row = convert_to_2Darray({0.1, 0.2, 0.3, 0.4, 0.5});
  EXPECT_EQ(row.rows, 1u);
  EXPECT_EQ(row.cols, 5u);
  EXPECT_EQ(row.data, (std::vector<double>{0.1, 0.2, 0.3, 0.4, 0.5}));

  // The numbers are percentages of each group: 0.5 percent of 1000 is 5, and of 2001 is 10.005,
  // stored as 10. Likewise 1.5 percent gives 15 and 30.015, stored as 30.
  EXPECT_EQ(get_initial_conditions_dict({1000, 2001}, {{"I", 0.5}, {"E", 1.5}}),
            (InitialConditions{{"I", {5, 10}}, {"E", {15, 30}}}));
}

TEST(ModelUtils, CombineSimulationOutputs) {
  // The outputs do not share the same keys. A key gets a row for each output that has it, so row 0
  // of 'c' comes from the third output and row numbers do not identify outputs.
  const std::vector<SeriesMap> outputs{
      {{"a", {1, 2}}, {"b", {3, 4}}},
      {{"a", {5, 6}}},
      {{"a", {7, 8}}, {"c", {9, 10}}},
  };
  const auto combined = combine_simulation_outputs(outputs);
  EXPECT_EQ(combined.keys(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(combined.at("a").rows, 3u);
  EXPECT_EQ(combined.at("a").data, (std::vector<double>{1, 2, 5, 6, 7, 8}));
  EXPECT_EQ(combined.at("b").rows, 1u);
  EXPECT_EQ(combined.at("c").rows, 1u);
  EXPECT_TRUE(combine_simulation_outputs({}).empty());

  expect_error<core::InvalidValueError>(
      [] {
        // Rows of lengths 2 and 1 cannot be stacked; the message gives the earlier length first.
        combine_simulation_outputs({{{"a", {1, 2}}}, {{"a", {1}}}});
      },
      "The series 'a' of the simulation outputs differ in length (2 and 1) and cannot be stacked");
}

}  // namespace
}  // namespace model
