#pragma once
// The model catalogue: the structures a definition can name by id.
#include <string>

#include "model/epimodel.hpp"

namespace definition {

// Compartments S, E, I, R, H; S->E driven by contacts with I at rate beta, then E->I, I->R, I->H.
model::EpiModel build_seirh_model(const std::string& model_id);

// Compartments V, S, E, I, A, R, H; S->E driven by I (beta) and by A (beta*ra), E splits into
// I and A by pa, I into R and H by ph, A recovers. V never changes.
model::EpiModel build_vseiarh_model(const std::string& model_id);

}  // namespace definition
