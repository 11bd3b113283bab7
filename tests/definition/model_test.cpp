/*
 * Checks which compartments, transitions and rates a model id produces, and how values from the
 * definition end up in that model. The tests build a parser from YAML text and call create_model
 * first, which fills the parser's _model. The parse steps then collect the population and
 * parameters on the parser, and the set steps hand them to the model. Ids that name no model fail
 * in create_model, while a definition without a single fixed parameter fails only in
 * set_parameters.
 */
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "definition/model.hpp"
#include "definition_support.hpp"

namespace definition {
namespace {

using testing::parser_from;

// Keys come back in index order, so comparing the result checks the order of the names as well as
// the names.
std::vector<std::string> transition_names(const model::EpiModel& m) { return m.transitions_idx.keys(); }

TEST(ModelCatalogue, SeirhAndVseiarh) {
  struct Case {
    std::string id;
    std::vector<std::string> compartments;
    std::size_t transitions;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"seirh", {"S", "E", "I", "R", "H"}, 4, {"S_to_E", "E_to_I", "I_to_R", "I_to_H"}},
      {"vseiarh", {"V", "S", "E", "I", "A", "R", "H"}, 7, {"S_to_E", "E_to_I", "E_to_A", "I_to_R", "I_to_H", "A_to_R"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto parser = parser_from("sim_definition: {sim_settings: {model: {id: " + c.id + "}}}\n");
    parser.create_model();
    const model::EpiModel& m = *parser._model;
    EXPECT_EQ(m.name, c.id);
    EXPECT_EQ(m.compartments, c.compartments);
    EXPECT_EQ(m.n_transitions(), c.transitions);
    EXPECT_EQ(transition_names(m), c.names);
  }
}

// Rates are compared as text, so an algebraically equal rewrite fails here. Where a compartment
// branches, the shares add up to the full rate: (1 - pa) and pa together give 1./latent_period.
TEST(ModelCatalogue, RatesAreTheExactTexts) {
  const model::EpiModel m = build_vseiarh_model("vseiarh");
  std::vector<std::string> rates;
  for (const auto& t : m.transitions_list) rates.push_back(t.params.to_string());
  EXPECT_EQ(rates, (std::vector<std::string>{"('beta', 'I')", "('beta*ra', 'A')", "1./latent_period*(1 - pa)",
                                             "1./latent_period*pa", "1./infectious_period*(1 - ph)",
                                             "1./infectious_period*ph", "1./infectious_period"}));
}

TEST(ModelCatalogue, UnknownIdsAreRefused) {
  // Ids match exactly: case counts and a trailing blank is not trimmed, hence the two spaces in
  // the second message. A YAML null is printed as None, and a number is refused as an unknown id.
  const std::pair<std::string, std::string> cases[] = {
      {"SEIRH", "Model SEIRH not found"},
      {"'seirh '", "Model seirh  not found"},
      {"~", "Model None not found"},
      {"5", "Model 5 not found"},
  };
  for (const auto& [id, message] : cases) {
    SCOPED_TRACE(id);
    auto parser = parser_from("sim_definition: {sim_settings: {model: {id: " + id + "}}}\n");
    EXPECT_THROW_MSG(parser.create_model(), core::InvalidValueError, message);
  }
}

TEST(ModelCatalogue, FixedParametersAndPopulationReachTheModel) {
  testing::TempFolder folder;
  // Two groups and a 2 by 2 matrix agree in size, so the layer passes the shape checks.
  folder.write(
      "pop.json",
      R"({"location": {"name": "Two", "population": [10, 20], "contact_matrices": {"all": [[1, 2], [3, 4]]}}})");
  auto parser = parser_from(R"(
sim_definition:
  sim_settings:
    model:
      id: seirh
      parameters:
        ph: {by_age: false, value: {type: fixed, value: 0.1}}
        R0: {by_age: false, value: {type: fitting, distribution: {type: uniform, params: {low: 1, high: 2}}}}
      seasonality: {enabled: false}
    sim_params: {location: {type: file, value: pop.json}}
)");
  parser.create_model();
  parser.parse_population(folder.path(), ".");
  parser.parse_parameters();
  parser.set_population();
  parser.set_parameters();
  EXPECT_EQ(parser._model->population.name, "Two");
  // R0 is being fitted and therefore has no value to set yet. alpha is present although the text
  // never names it, because disabled seasonality yields a fixed alpha.
  EXPECT_EQ(parser._model->parameters.keys(), (std::vector<std::string>{"ph", "alpha"}));
}

// Enabled seasonality with a fitted value makes alpha a prior too. With seasonality disabled, the
// fixed alpha would keep the parameter set from being empty and this error would not occur.
TEST(ModelCatalogue, NothingFixedFailsAtSetParameters) {
  auto parser = parser_from(R"(
sim_definition:
  sim_settings:
    model:
      id: seirh
      parameters:
        R0: {by_age: false, value: {type: fitting, distribution: {type: uniform, params: {low: 1, high: 2}}}}
      seasonality: {enabled: true, value: {type: fitting, distribution: {type: uniform, params: {low: 0.5, high: 1}}}}
)");
  parser.create_model();
  parser.parse_parameters();
  EXPECT_THROW_MSG(parser.set_parameters(), core::InvalidValueError,
                   "Either parameter_name and value or parameters_dict must be provided.");
}

}  // namespace
}  // namespace definition
