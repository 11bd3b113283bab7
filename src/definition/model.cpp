/*
 * Builds the compartment structure that the definition's model id selects and stores it in the
 * parser. Rates are given as text expressions, and no parameter value is read here. create_model
 * has to run before set_population and set_parameters, which both throw without a model.
 */
#include "definition/model.hpp"

#include "core/errors.hpp"
#include "core/quoted_list.hpp"
#include "definition/parser.hpp"

namespace definition {

namespace {

// The order matters: the rate expression comes first, then the compartment whose members drive the
// transition.
model::TransitionParams mediated(const char* rate, const char* agent) {
  return model::TransitionParams::make_tuple(
      {model::ParamItem{std::string(rate)}, model::ParamItem{std::string(agent)}});
}

}  // namespace

model::EpiModel build_seirh_model(const std::string& model_id) {
  model::EpiModel m(model_id);
  m.add_compartments(std::vector<std::string>{"S", "E", "I", "R", "H"});
  m.add_transition("S", "E", "mediated", mediated("beta", "I"));
  m.add_transition("E", "I", "spontaneous", "1./latent_period");
  m.add_transition("I", "R", "spontaneous", "1./infectious_period*(1 - ph)");
  m.add_transition("I", "H", "spontaneous", "1./infectious_period*ph");
  return m;
}

model::EpiModel build_vseiarh_model(const std::string& model_id) {
  model::EpiModel m(model_id);
  m.add_compartments(std::vector<std::string>{"V", "S", "E", "I", "A", "R", "H"});
  m.add_transition("S", "E", "mediated", mediated("beta", "I"));
  // A second S to E transition, so infection from A adds to infection from I, with beta scaled by
  // ra.
  m.add_transition("S", "E", "mediated", mediated("beta*ra", "A"));
  m.add_transition("E", "I", "spontaneous", "1./latent_period*(1 - pa)");
  m.add_transition("E", "A", "spontaneous", "1./latent_period*pa");
  m.add_transition("I", "R", "spontaneous", "1./infectious_period*(1 - ph)");
  m.add_transition("I", "H", "spontaneous", "1./infectious_period*ph");
  m.add_transition("A", "R", "spontaneous", "1./infectious_period");
  return m;
}

void SimulationDefinitionParser::create_model() {
  const core::TreeValue id = get({"sim_settings", "model", "id"});
  // The id is matched exactly, so "SEIRH" is refused, as is a missing id, which get returns as
  // null.
  if (id.is_text() && id.as_text() == "seirh") {
    _model = build_seirh_model(id.as_text());
  } else if (id.is_text() && id.as_text() == "vseiarh") {
    _model = build_vseiarh_model(id.as_text());
  } else {
    throw core::InvalidValueError("Model " + core::clipped_value(id.to_text()) + " not found");
  }
}

}  // namespace definition
