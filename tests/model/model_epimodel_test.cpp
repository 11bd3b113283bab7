/*
 * Exercises EpiModel through its public members, from compartments, parameters and transitions to
 * default initial conditions, the text summary, copying and population loading. Two builders
 * supply models with one and with two mediated transitions, and tests change a model and compare
 * its keyed maps, where the order of keys often counts. Refused calls are checked for their error,
 * often with its exact text, and many are followed by a look at state that must not have changed.
 * The population test reads a fixture store on disk and compares several ways of getting the same
 * population into a model.
 */
#include <gtest/gtest.h>

#include "support/error_expectations.hpp"

#include <functional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "model/epimodel.hpp"
#include "population/data_store.hpp"

namespace model {
namespace {

// Copying the map into a vector of pairs makes one comparison cover names, indices and iteration
// order together.
std::vector<std::pair<std::string, std::size_t>> entries(const IndexMap& map) { return {map.begin(), map.end()}; }

EpiModel seirh_like() {
  EpiModel m("seirh", {"S", "E", "I", "R", "H"});
  m.add_transition("S", "E", "mediated", {"beta", "I"});
  m.add_transition("E", "I", "spontaneous", "1./latent_period");
  m.add_transition("I", "R", "spontaneous", "1./infectious_period*(1 - ph)");
  m.add_transition("I", "H", "spontaneous", "1./infectious_period*ph");
  return m;
}

EpiModel vseiarh_like() {
  EpiModel m("vseiarh", {"V", "S", "E", "I", "A", "R", "H"});
  m.add_transition("S", "E", "mediated", {"beta", "I"});
  m.add_transition("S", "E", "mediated", {"beta*ra", "A"});
  m.add_transition("E", "I", "spontaneous", "1./latent_period*(1 - pa)");
  m.add_transition("E", "A", "spontaneous", "1./latent_period*pa");
  m.add_transition("I", "R", "spontaneous", "1./infectious_period*(1 - ph)");
  m.add_transition("I", "H", "spontaneous", "1./infectious_period*ph");
  m.add_transition("A", "R", "spontaneous", "1./infectious_period");
  return m;
}

TEST(EpiModelCompartments, IndicesFollowTheLargestIndexAndRestartAfterClearing) {
  EpiModel m;
  m.add_compartments("S");
  EXPECT_EQ(m.compartments, (std::vector<std::string>{"S"}));
  m.add_compartments(std::vector<std::string>{"E", "I"});
  EXPECT_EQ(entries(m.compartments_idx),
            (std::vector<std::pair<std::string, std::size_t>>{{"S", 0}, {"E", 1}, {"I", 2}}));
  EXPECT_EQ(m.n_compartments(), 3u);
  // A compartment gets its own entry in transitions as soon as it is added, before it has an
  // outgoing transition.
  for (const auto& name : m.compartments) EXPECT_TRUE(m.transitions.contains(name)) << name;

  m.add_transition("S", "E", "mediated", {"beta", "I"});
  // Clearing removes the names and indices but not the S to E transition, which now refers to
  // compartments the model no longer lists. The next compartment added starts again at index 0.
  m.clear_compartments();
  EXPECT_EQ(m.n_compartments(), 0u);
  EXPECT_TRUE(m.compartments_idx.empty());
  EXPECT_EQ(m.n_transitions(), 1u) << "clearing compartments leaves the transitions alone";
  m.add_compartments(std::vector<std::string>{"X", "Y"});
  EXPECT_EQ(entries(m.compartments_idx), (std::vector<std::pair<std::string, std::size_t>>{{"X", 0}, {"Y", 1}}));
}

// The list with R twice conflicts only with itself, since R is not in the model yet. The whole
// list must be checked before the first name is stored, otherwise one R would remain after the
// error.
TEST(EpiModelCompartments, RepeatedNamesAreRefusedBeforeAnythingChanges) {
  EpiModel m("m", {"S", "I"});
  expect_error<core::InvalidValueError>([&] { m.add_compartments("S"); },
                                        "Compartment 'S' is already in the compartments list");
  expect_error<core::InvalidValueError>(
      [&] {
        m.add_compartments(std::vector<std::string>{"R", "R"});
      },
      "Compartment 'R' is already in the compartments list");
  EXPECT_EQ(m.compartments, (std::vector<std::string>{"S", "I"}));
  EXPECT_EQ(m.compartments_idx.size(), 2u);
}

TEST(EpiModelParameters, AddGetDeleteAndTheMissingArgumentsMessage) {
  EpiModel m;
  m.add_parameter("x", 0.0);
  EXPECT_EQ(std::get<double>(m.get_parameter("x")), 0.0) << "zero is a value, not an absent one";
  // The map form merges into what is there: x is replaced where it stands, and a and b are
  // appended in the order given.
  m.add_parameter(core::ParameterMap{{"a", 1.0}, {"x", 2.0}, {"b", core::Series{1, 2}}});
  EXPECT_EQ(m.parameters.keys(), (std::vector<std::string>{"x", "a", "b"})) << "a replaced name keeps its place";
  EXPECT_EQ(std::get<double>(m.get_parameter("x")), 2.0);

  // An empty map, a name without a value and a value without a name count as the same mistake and
  // share one message.
  const std::string message = "Either parameter_name and value or parameters_dict must be provided.";
  expect_error<core::InvalidValueError>([&] { m.add_parameter(core::ParameterMap{}); }, message);
  expect_error<core::InvalidValueError>([&] { m.add_parameter("y", std::nullopt); }, message);
  expect_error<core::InvalidValueError>([&] { m.add_parameter(std::nullopt, 1.0); }, message);

  // Deleting hands back the removed value. A later read or delete of that name fails with the name
  // in single quotes as the whole message.
  EXPECT_EQ(std::get<double>(m.delete_parameter("a")), 1.0);
  EXPECT_FALSE(m.parameters.contains("a"));
  expect_error<core::MissingKeyError>([&] { m.get_parameter("a"); }, "'a'");
  expect_error<core::MissingKeyError>([&] { m.delete_parameter("a"); }, "'a'");
  m.clear_parameters();
  EXPECT_TRUE(m.parameters.empty());

  // The constructor accepts the same empty map that add_parameter refuses above, so it must not
  // pass an empty map on unchecked.
  EpiModel empty_map("m", {}, core::ParameterMap{});
  EXPECT_TRUE(empty_map.parameters.empty()) << "an empty map given to the constructor adds nothing";
}

// Overrides for one parameter pile up in call order instead of replacing each other. A date given
// as text stays text, so a string that is no date is accepted at this point.
TEST(EpiModelParameters, OverridesAreStoredAsGivenPerParameter) {
  EpiModel m;
  m.override_parameter("2020-03-01", "2020-03-10", "beta", 0.5);
  m.override_parameter(core::make_datetime(2020, 4, 1), "not a date", "beta", 0.1);
  // The size is asserted first because the next lines index both entries.
  ASSERT_EQ(m.overrides.at("beta").size(), 2u);
  EXPECT_EQ(std::get<std::string>(m.overrides.at("beta")[0].start_date), "2020-03-01");
  EXPECT_EQ(std::get<std::string>(m.overrides.at("beta")[1].end_date), "not a date") << "dates are read by a run";
  m.delete_override("beta");
  // Deleting overrides of an unknown name does nothing, unlike delete_parameter, which raises an
  // error for a missing name.
  m.delete_override("never there");
  EXPECT_TRUE(m.overrides.empty());
  m.override_parameter("2020-03-01", "2020-03-10", "x", 1.0);
  m.clear_overrides();
  EXPECT_TRUE(m.overrides.empty());
}

TEST(EpiModelTransitions, NamesAndIndicesAreSharedBetweenTheSameCompartments) {
  EpiModel m = vseiarh_like();
  EXPECT_EQ(m.n_transitions(), 7u);
  // Both S to E transitions share index 0, so E_to_I, although added third, gets index 1. Indices
  // follow the first appearance of a name, not the number of transitions.
  EXPECT_EQ(m.transitions_idx.keys(),
            (std::vector<std::string>{"S_to_E", "E_to_I", "E_to_A", "I_to_R", "I_to_H", "A_to_R"}));
  EXPECT_EQ(m.transitions_idx.at("E_to_I"), 1u);
  // The two S to E transitions stay separate entries under S, in the order added, so position 1 is
  // the one with agent A.
  EXPECT_EQ(m.transitions.at("S").size(), 2u);
  EXPECT_EQ(m.transitions.at("V").size(), 0u);
  EXPECT_EQ(m.transitions.at("S")[1].params, (TransitionParams{"beta*ra", "A"}));

  m.clear_transitions();
  EXPECT_EQ(m.n_transitions(), 0u);
  EXPECT_TRUE(m.transitions_idx.empty());
  // Clearing empties the lists but keeps one key per compartment, in compartment order, so a later
  // add_transition still finds the entry for its source.
  EXPECT_EQ(m.transitions.keys(), m.compartments);
  for (const auto& [name, outgoing] : m.transitions) EXPECT_TRUE(outgoing.empty()) << name;
  m.add_transition("E", "I", "spontaneous", 0.2);
  EXPECT_EQ(m.transitions_idx.at("E_to_I"), 0u) << "numbering restarts after clearing";
}

// Missing names are listed source first, then target. An empty name is not reported as missing:
// with an empty source and X as target, only X is named.
TEST(EpiModelTransitions, MissingCompartmentsAreNamedInSourceTargetOrder) {
  struct Case {
    std::string source, target, message;
  };
  const std::vector<Case> cases{
      {"S", "X", "These compartments are not in the compartments list: X"},
      {"Q", "X", "These compartments are not in the compartments list: Q, X"},
      {"Q", "S", "These compartments are not in the compartments list: Q"},
      {"", "X", "These compartments are not in the compartments list: X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    // Each case gets a new model, so the checks below show that this one refused call stored no
    // transition, index or outgoing entry.
    EpiModel m("m", {"S", "E"});
    expect_error<core::InvalidValueError>([&] { m.add_transition(c.source, c.target, "spontaneous", 0.1); }, c.message);
    EXPECT_EQ(m.n_transitions(), 0u);
    EXPECT_TRUE(m.transitions_idx.empty());
    EXPECT_TRUE(m.transitions.at("S").empty());
  }
  // Here S exists and the target is empty, so there is no missing name to list and a different
  // message applies.
  EpiModel m("m", {"S"});
  expect_error<core::InvalidValueError>([&] { m.add_transition("S", "", "spontaneous", 0.1); },
                                        "A transition needs a source and a target compartment, got 'S' and ''");
  EXPECT_EQ(m.n_transitions(), 0u);
}

// The count is checked before the names, and the names must also come in order: data before params
// is refused although both words are right. The same lambda serves all the cases, so only the
// declared list decides the outcome.
TEST(EpiModelRegistration, DeclaredParameterListsAreChecked) {
  struct Case {
    std::vector<std::string> names;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases{
      {{"params", "data", "extra"},
       "Transition function must take exactly 2 parameters. Got 3: ['params', 'data', 'extra']"},
      {{}, "Transition function must take exactly 2 parameters. Got 0: []"},
      {{"p"}, "Transition function must take exactly 2 parameters. Got 1: ['p']"},
      {{"data", "params"}, "Transition function must have parameters named ['params', 'data']. Got ['data', 'params']"},
      {{"p", "d"}, "Transition function must have parameters named ['params', 'data']. Got ['p', 'd']"},
      {{"params", "data"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EpiModel m;
    // C++ cannot report the parameter names of a lambda, so they are declared beside it. Building
    // the function accepts a wrong list; the check happens on registration.
    RateFunction fn =
        make_rate_function([](const TransitionParams&, const StepData&) -> RateValue { return 0.5; }, c.names);
    if (c.message.empty()) {
      m.register_transition_kind("constant", fn);
      // An accepted kind is appended after the two kinds that a new model already has.
      EXPECT_EQ(m.transition_functions.keys(), (std::vector<std::string>{"spontaneous", "mediated", "constant"}));
    } else {
      expect_error<core::InvalidValueError>([&] { m.register_transition_kind("constant", fn); }, c.message);
      EXPECT_FALSE(m.transition_functions.contains("constant"));
    }
  }
}

TEST(EpiModelInitialConditions, AgentsThenSourcesThenTheRest) {
  struct Case {
    std::string label;
    EpiModel model;
    std::vector<double> sizes;
    InitialConditions expected;
  };
  // Without a mediated transition there are neither agents nor sources, so even A, which has an
  // outgoing transition, starts at 0.
  EpiModel spontaneous_only("m", {"A", "B"});
  spontaneous_only.add_transition("A", "B", "spontaneous", 0.1);
  EpiModel self_agent("m", {"S", "I"});
  self_agent.add_transition("S", "I", "mediated", {"beta", "S"});
  const std::vector<Case> cases{
      {"seirh", seirh_like(), {100000}, {{"I", {50}}, {"S", {99950}}, {"E", {0}}, {"R", {0}}, {"H", {0}}}},
      {"vseiarh",
       vseiarh_like(),
       {100000},
       {{"I", {25}}, {"A", {25}}, {"S", {99950}}, {"V", {0}}, {"E", {0}}, {"R", {0}}, {"H", {0}}}},
      // 3 * 0.0005 = 0.0015 truncates to 0; 2001 * 0.0005 = 1.0005 -> 1, split over two agents by integer division
      {"vseiarh groups",
       vseiarh_like(),
       {3, 2001, 4000},
       {{"I", {0, 0, 1}},
        {"A", {0, 0, 1}},
        {"S", {3, 2001, 3998}},
        {"V", {0, 0, 0}},
        {"E", {0, 0, 0}},
        {"R", {0, 0, 0}},
        {"H", {0, 0, 0}}}},
      {"spontaneous only", spontaneous_only, {100000}, {{"A", {0}}, {"B", {0}}}},
      {"agent that is its own source", self_agent, {100000}, {{"S", {99950}}, {"I", {0}}}},
  };
  // The case is copied on purpose: cases is const, and add_population changes the model inside it.
  for (Case c : cases) {
    SCOPED_TRACE(c.label);
    // The expected lists have one entry per size given here, so these groups take the place of the
    // single default group.
    c.model.population.add_population(c.sizes);
    EXPECT_EQ(c.model.create_default_initial_conditions(), c.expected);
  }
}

TEST(EpiModelText, SummaryOfAFullAndAnEmptyModel) {
  EpiModel m("seirh", {"S", "E", "I", "R", "H"}, {{"beta", 0.3}, {"ph", 1.0}, {"by_age", core::Array2D(1, 2, 0.5)}});
  m.add_transition("S", "E", "mediated", {"beta", "I"});
  m.add_transition("E", "I", "spontaneous", "1./latent_period");
  m.add_transition("I", "R", "spontaneous", 0.25);
  // The text fixes the formatting: a mediated transition shows its pair with quotes, a rate
  // expression appears without them, a whole number keeps its decimal as 1.0, and an array is
  // printed as nested brackets.
  EXPECT_EQ(m.to_string(),
            "EpiModel(name='seirh')\n"
            "Compartments: 5\n"
            "  S, E, I, R, H\n"
            "Transitions: 3\n"
            "  Transitions between compartments:\n"
            "    S -> E, params: ('beta', 'I') (kind: mediated)\n"
            "    E -> I, params: 1./latent_period (kind: spontaneous)\n"
            "    I -> R, params: 0.25 (kind: spontaneous)\n"
            "Parameters: 3\n"
            "  Model parameters:\n"
            "    beta: 0.3\n"
            "    ph: 1.0\n"
            "    by_age: [[0.5, 0.5]]\n"
            "Population: tarvolin_population\n"
            "  Population size: 100000 individuals\n"
            "  Demographic groups: 1\n"
            "    0\n");
  // An empty model still prints its sections with a count of 0 and a line saying so. The default
  // population is present and described even when nothing was added.
  EXPECT_EQ(EpiModel().to_string(),
            "EpiModel(name='EpiModel')\n"
            "Compartments: 0\n"
            "  No compartments defined\n"
            "Transitions: 0\n"
            "  No transitions defined\n"
            "Parameters: 0\n"
            "  No parameters defined\n"
            "Population: tarvolin_population\n"
            "  Population size: 100000 individuals\n"
            "  Demographic groups: 1\n"
            "    0\n");
}

// Only the copy is changed, once in its parameters, once in its transitions and once in its
// population; the original must show none of it. H has no outgoing transition in seirh_like, so an
// entry there would reveal a shared list.
TEST(EpiModelCopy, ACopySharesNothingMutable) {
  EpiModel original = seirh_like();
  original.add_parameter("beta", 0.3);
  EpiModel copy = original;
  copy.add_parameter("beta", 0.9);
  copy.add_transition("H", "R", "spontaneous", 0.1);
  copy.population.add_population({10.0, 20.0});
  EXPECT_EQ(std::get<double>(original.get_parameter("beta")), 0.3);
  EXPECT_EQ(original.n_transitions(), 4u);
  EXPECT_TRUE(original.transitions.at("H").empty());
  EXPECT_EQ(original.population.Nk, (std::vector<double>{100000.0}));
}

}  // namespace
}  // namespace model

namespace model {
namespace {

// The build must define FORECAST_SOURCE_DIR as a string holding the source root, because the
// fixture path is built from it.
const std::string kStore = std::string(FORECAST_SOURCE_DIR) + "/tests/population/fixtures/store";

// Non-fatal checks are used so that one run reports all the members that differ, not just the
// first.
void expect_same_population(const population::Population& a, const population::Population& b) {
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.Nk, b.Nk);
  EXPECT_EQ(a.Nk_names, b.Nk_names);
  EXPECT_EQ(a.contact_matrices, b.contact_matrices);
}

TEST(EpiModelPopulation, LoadedByTheConstructorOrImportedFromTheStore) {
  const std::vector<std::string> layers{"home", "school"};
  // This directly loaded population is the reference for the three routes below: constructor,
  // import and set_population.
  const population::Population expected = population::load_tarvolin_population("Alpha", "vosk_2021", kStore, layers);
  // The layers must come back in the order requested. The test stops here otherwise, as the later
  // comparisons would rest on a wrong reference.
  ASSERT_EQ(expected.contact_matrices.keys(), layers);

  const EpiModel loaded("m", {"S"}, {}, "Alpha", kStore, layers, "vosk_2021", std::nullopt, std::nullopt,
                        /*use_default_population=*/false);
  expect_same_population(loaded.population, expected);

  EpiModel imported("m", {"S"});
  // The source name comes last here but second in load_tarvolin_population, so arguments cannot be
  // carried over by position.
  imported.import_tarvolin_population("Alpha", kStore, layers, "vosk_2021");
  expect_same_population(imported.population, expected);

  EpiModel replaced;
  replaced.set_population(expected);
  expect_same_population(replaced.population, expected);
  EXPECT_EQ(replaced.transition_functions.size(), 2u) << "nothing else changes";

  EXPECT_THROW(EpiModel("m", {}, {}, "Nowhere", kStore, layers, std::nullopt, std::nullopt, std::nullopt, false),
               core::Error);
  // The failed import must leave the population loaded earlier in place, which requires loading
  // completely before replacing it. The comparison that follows checks this.
  EXPECT_THROW(imported.import_tarvolin_population("Nowhere", kStore, layers), core::Error);
  expect_same_population(imported.population, expected);
}

}  // namespace
}  // namespace model
