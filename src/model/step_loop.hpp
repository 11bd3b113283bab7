#pragma once
// The step loop of the engine, writing into caller-owned arrays so that simulate can keep its
// arrays from one run to the next. stochastic_simulation is the public form.
#include <cstddef>
#include <span>
#include <vector>

#include "core/random.hpp"
#include "model/epimodel.hpp"
#include "model/model_types.hpp"

namespace model::detail {

// Rows of the state arrays: one past the largest index of `idx`.
std::size_t index_rows(const IndexMap& idx);

// T steps from `initial` (C x G, C = index_rows(compartments_idx)). Writes state t+1 into
// states[t * C * G ...] and the moves of step t into moves[t * names * G ...] (names =
// index_rows(transitions_idx)); neither needs to be cleared first. contact_matrices must hold at
// least T maps. Without `every_state`, states holds two states only, written in turn, for a run
// whose states nobody reads afterwards.
void run_step_loop(std::size_t T, std::span<const LayerMap* const> contact_matrices, const EpiModel& epimodel,
                   const Definitions& parameters, const double* initial, double dt, bool apply_linear_approximation,
                   core::Rng& rng, double* states, double* moves, bool every_state = true);

}  // namespace model::detail
