/*
 * Builds three ready-made epidemic models by declaring compartments, named rate parameters and the
 * transitions between them. Each builder starts from a fresh model and adds its infection step
 * through one shared helper, then its spontaneous moves. load_predefined_model picks the builder
 * by name. Transitions refer to compartments and rates by text, so those texts must match what the
 * same builder declared.
 */
#include "model/predefined_models.hpp"

#include "core/errors.hpp"

namespace model {

namespace {

const char* const kS = "Susceptible";
const char* const kE = "Exposed";
const char* const kI = "Infected";
const char* const kR = "Recovered";

// Infection: the named rate times the contact-weighted share of "Infected".
void add_infection(EpiModel& model, const std::string& target) {
  // The pair is (rate, agent compartment), the order mediated_agent expects. With one group, rate
  // 0.3, contact 10 and 1% infected, the rate is 0.3 * 10 * 0.01 = 0.03.
  model.add_transition(kS, target, "mediated", TransitionParams{"transmission_rate", kI});
}

}  // namespace

const std::vector<std::string>& supported_models() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. A new name also needs a branch and an updated message in load_predefined_model.
  static const std::vector<std::string> names{"SIR", "SEIR", "SIS"};
  return names;
}

EpiModel create_sir(double transmission_rate, double recovery_rate) {
  EpiModel model("EpiModel", {kS, kI, kR},
                 {{"transmission_rate", transmission_rate}, {"recovery_rate", recovery_rate}});
  add_infection(model, kI);
  model.add_transition(kI, kR, "spontaneous", "recovery_rate");
  return model;
}

EpiModel create_seir(double transmission_rate, double incubation_rate, double recovery_rate) {
  EpiModel model("EpiModel", {kS, kE, kI, kR},
                 {{"transmission_rate", transmission_rate},
                  {"incubation_rate", incubation_rate},
                  {"recovery_rate", recovery_rate}});
  // Newly infected people enter "Exposed", which adds nothing to the force of infection because
  // the agent is still "Infected".
  add_infection(model, kE);
  model.add_transition(kE, kI, "spontaneous", "incubation_rate");
  model.add_transition(kI, kR, "spontaneous", "recovery_rate");
  return model;
}

EpiModel create_sis(double transmission_rate, double recovery_rate) {
  EpiModel model("EpiModel", {kS, kI}, {{"transmission_rate", transmission_rate}, {"recovery_rate", recovery_rate}});
  add_infection(model, kI);
  // Recovery leads back to "Susceptible", so people can be infected again.
  model.add_transition(kI, kS, "spontaneous", "recovery_rate");
  return model;
}

EpiModel load_predefined_model(const std::string& model_name, double transmission_rate, double recovery_rate,
                               double incubation_rate) {
  if (model_name == "SIR") return create_sir(transmission_rate, recovery_rate);
  // The incubation rate comes second here but last in this function's own parameters; all are
  // doubles, so a swap would compile unnoticed.
  if (model_name == "SEIR") return create_seir(transmission_rate, incubation_rate, recovery_rate);
  if (model_name == "SIS") return create_sis(transmission_rate, recovery_rate);
  throw core::InvalidValueError("Unknown predefined model: " + model_name +
                                ", supported models are: ['SIR', 'SEIR', 'SIS']");
}

}  // namespace model
