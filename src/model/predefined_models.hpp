#pragma once
// Three textbook models ready to simulate by name: "SIR", "SEIR" and "SIS".
#include <string>
#include <vector>

#include "model/epimodel.hpp"

namespace model {

// The names load_predefined_model knows, in this order.
const std::vector<std::string>& supported_models();

// A new model for "SIR", "SEIR" or "SIS" (exact, case-sensitive), with the given rates as its
// parameters; `incubation_rate` is used by "SEIR" only. Any other name: InvalidValueError
// "Unknown predefined model: <name>, supported models are: ['SIR', 'SEIR', 'SIS']".
EpiModel load_predefined_model(const std::string& model_name, double transmission_rate = 0.3,
                               double recovery_rate = 0.1, double incubation_rate = 0.2);

EpiModel create_sir(double transmission_rate, double recovery_rate);
EpiModel create_seir(double transmission_rate, double incubation_rate, double recovery_rate);
EpiModel create_sis(double transmission_rate, double recovery_rate);

}  // namespace model
