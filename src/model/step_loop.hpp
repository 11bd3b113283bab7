#pragma once
// The step loop of the engine, writing into caller-owned arrays so that simulate can keep its
// arrays from one run to the next. stochastic_simulation is the public form.
//
// A run of the loop has three named parts:
//  - planning (before the first step): every source compartment resolved into a PlannedSource,
//    its rates prepared, its SourceMode chosen, and the probabilities of steady rates worked out;
//  - the batched step, when every source has a batched mode: every source's probabilities, then
//    every draw of the step in rounds of independent draws made in lockstep (round r: the r-th
//    target of every source and group, sources and groups in order; core/binomial_lanes.hpp),
//    then every move;
//  - the general step otherwise: source by source, each in its own mode.
// The loop's buffers live in a LoopBuffers that the caller keeps (model::Workspace holds one), so
// that a run of the same size as the last allocates nothing.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <vector>

#include "core/binomial.hpp"
#include "core/random.hpp"
#include "model/epimodel.hpp"
#include "model/model_types.hpp"
#include "model/rate_functions.hpp"

namespace model::detail {

// How the step loop works out a source's probabilities and draws.
enum class SourceMode {
  // Rates into the rate table, probabilities per group when its rates change, draws group by group.
  General,
  // Steady rates whose probabilities were all worked out before the loop, each name counting one
  // target: a step only draws.
  Steady,
  // One target, each name counting it, rates that may change from step to step (the force of
  // infection): a step adds up the rates, works out each group's probability and draws.
  OneTarget,
};

// One outgoing transition of a source, resolved for the run.
struct PlannedTransition {
  std::size_t target = 0;
  bool to_source = false;  // a transition into its own source moves nobody
  PreparedRate rate;
};

// One transition name of a source and the compartment whose draw it counts.
struct PlannedName {
  std::size_t row = 0;
  std::size_t target = 0;
};

// A compartment with outgoing transitions, everything the step loop needs resolved.
struct PlannedSource {
  std::size_t row = 0;
  std::vector<PlannedTransition> transitions;
  std::vector<std::size_t> targets;  // distinct target rows, ascending, without the source
  std::vector<PlannedName> names;    // distinct names, in order of first appearance
  // Every rate of the source is a SteadyRate: its rate table is filled once, before the loop.
  bool steady = false;
  // Every name counts the moves to one target (no transition of the source leads back into it),
  // so each target's draw goes straight to its name's row: target_names[i] is the name row of
  // targets[i].
  bool names_by_target = false;
  std::vector<std::size_t> target_names;
  // A failure while resolving or preparing: raised only when the source first holds individuals,
  // as it would be had the rate been computed at that step.
  std::exception_ptr failure;
  // How the step loop handles the source; see SourceMode.
  SourceMode mode = SourceMode::General;
  // A source in a batched mode: lanes[i] is the first of the G lanes (one per group) of its draws
  // to targets[i] in the lane tables of LoopBuffers.
  std::vector<std::size_t> lanes;
};

// A source in a batched mode at one step: its conditional probabilities and draws sit in the lane
// tables (see LoopBuffers), G lanes per target, and it draws in three passes: the trials of every
// group, then all the binomial draws back to back, then the moves into the next state and the move
// counts.
struct BatchedSource {
  const PlannedSource* source;
  const double* n;       // the source's counts at the start of the step, per group
  const char* movable;   // per group
  std::int64_t* trials;  // per group; -1 when nobody of the group can move
  // The lane tables, indexed by the source's lanes.
  double* lane_p;
  std::int64_t* lane_trials;
  std::int64_t* lane_drawn;
  std::size_t n_targets;

  // Per group: the conditional probability of and the draw to the i-th target.
  double* cond(std::size_t i) const { return lane_p + source->lanes[i]; }
  std::int64_t* drawn(std::size_t i) const { return lane_drawn + source->lanes[i]; }
};

// The per-run buffers of the step loop, reused by the next run.
struct LoopBuffers {
  std::vector<PlannedSource> sources;
  std::vector<const core::Array2D*> overall;
  std::vector<double> rate_tables, rates, probs, draws, last_rates, cond, source_rates;
  std::vector<char> movable, ready, all_ready, owned_names;
  std::vector<std::int64_t> trials;
  std::vector<BatchedSource> batched;
  std::vector<char> active;
  // The lane tables of the batched sources: one lane per source, group and target, laid out as the
  // batched step draws them in rounds (round r: the r-th target of every source that has one,
  // sources in order, groups in order within a source; round_ends[r] is one past its last lane), so
  // that a round's lanes go to binomial_lanes as they are. A lane holds its trials at this step (0
  // when it draws nothing: a lane of n = 0 takes no random numbers), its conditional probability,
  // its draw and its memo for the draws of small means, whose probabilities mostly stay the same
  // from step to step.
  std::vector<std::size_t> round_ends;
  std::vector<std::int64_t> lane_trials, lane_drawn;
  std::vector<double> lane_p;
  std::vector<core::BinomialMemo> memos;
  std::vector<core::BinomialMemo*> lane_memo;
  // A round of more lanes than one block of binomial_lanes, some of which do not draw (no trials or
  // a zero probability), draws its other lanes packed here: each one's lane, trials, probability,
  // memo and draw.
  std::vector<std::size_t> packed_lane;
  std::vector<std::int64_t> packed_trials, packed_drawn;
  std::vector<double> packed_p;
  std::vector<core::BinomialMemo*> packed_memo;
};

// Rows of the state arrays: one past the largest index of `idx`.
std::size_t index_rows(const IndexMap& idx);

// What a run of the loop reads besides its buffers and generator.
struct LoopInput {
  std::size_t T = 0;
  std::span<const LayerMap* const> contact_matrices;  // at least T maps
  const EpiModel* epimodel = nullptr;
  const Definitions* parameters = nullptr;
  const double* initial = nullptr;  // C x G, C = index_rows(compartments_idx)
  double dt = 1.0;
  bool apply_linear_approximation = false;
  RateCache* rate_cache = nullptr;  // absent: nothing kept for the next run
  // definitions whose rows are alike by how they were written (see RunData)
  std::span<const core::Array2D* const> alike_by_writing;
};

// T steps from `initial`. Writes state t+1 into states[t * C * G ...] and the moves of step t into
// moves[t * names * G ...] (names = index_rows(transitions_idx)); neither needs to be cleared
// first. Without `every_state`, states holds two states only, written in turn, for a run whose
// states nobody reads afterwards.
void run_step_loop(LoopBuffers& buffers, const LoopInput& input, core::Rng& rng, double* states, double* moves,
                   bool every_state = true);

}  // namespace model::detail
