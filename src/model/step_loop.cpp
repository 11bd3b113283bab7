#include "model/step_loop.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>

#include "core/binomial_lanes.hpp"
#include "model/multinomial_chain.hpp"
#include "model/rate_functions.hpp"

namespace model::detail {
namespace {

// The sources of a run into `sources`, whose entries and lists are reused from the last run.
void plan_sources(const EpiModel& model, const RunData& run, std::vector<PlannedSource>& sources) {
  std::size_t planned_count = 0;
  for (const std::string& name : model.compartments) {
    const std::vector<Transition>* outgoing = model.transitions.get(name);
    if (outgoing == nullptr || outgoing->empty()) continue;
    if (planned_count == sources.size()) sources.emplace_back();
    PlannedSource& source = sources[planned_count++];
    source.row = model.compartments_idx.at(name);
    source.transitions.clear();
    source.targets.clear();
    source.names.clear();
    source.target_names.clear();
    source.failure = nullptr;
    source.mode = SourceMode::General;
    try {
      for (const Transition& transition : *outgoing) {
        PlannedTransition planned;
        planned.target = model.compartments_idx.at(transition.target);
        planned.to_source = planned.target == source.row;
        planned.rate = prepare_rate(model.transition_functions.at(transition.kind), transition.params, run);
        if (!planned.to_source) source.targets.push_back(planned.target);
        const std::size_t name_row = model.transitions_idx.at(transition.name());
        const bool seen = std::any_of(source.names.begin(), source.names.end(),
                                      [&](const PlannedName& n) { return n.row == name_row; });
        if (!seen) source.names.push_back({name_row, planned.target});
        source.transitions.push_back(std::move(planned));
      }
    } catch (...) {
      source.failure = std::current_exception();
    }
    std::sort(source.targets.begin(), source.targets.end());
    source.targets.erase(std::unique(source.targets.begin(), source.targets.end()), source.targets.end());
    source.steady = !source.failure && std::all_of(source.transitions.begin(), source.transitions.end(),
                                                   [](const PlannedTransition& transition) {
                                                     return transition.rate.target<SteadyRate>() != nullptr;
                                                   });
    source.names_by_target = !source.failure && source.names.size() == source.targets.size();
    for (std::size_t k : source.targets) {
      const auto counting =
          std::find_if(source.names.begin(), source.names.end(), [&](const PlannedName& n) { return n.target == k; });
      if (counting == source.names.end()) {
        source.names_by_target = false;
        break;
      }
      source.target_names.push_back(counting->row);
    }
  }
  sources.resize(planned_count);
}

// Whether any count is other than zero (NaN included), as `n[g] != 0.0` over the groups would
// tell: a value's bits without the sign bit are zero only for +0 and -0.
bool any_nonzero(const double* n, std::size_t G) {
  std::uint64_t bits = 0;
  for (std::size_t g = 0; g < G; ++g) bits |= std::bit_cast<std::uint64_t>(n[g]) << 1;
  return bits != 0;
}

// Rate-table rows of a source (one row of C per group) from its transitions' rates at `step`.
void fill_rate_rows(const PlannedSource& source, const StepData& step, std::size_t C, double* table, double* rates) {
  const std::size_t G = step.run->n_groups;
  for (std::size_t g = 0; g < G; ++g) {
    double* row = table + g * C;
    for (std::size_t k : source.targets) row[k] = 0.0;
  }
  for (const PlannedTransition& transition : source.transitions) {
    transition.rate(step, rates);
    if (transition.to_source) continue;
    for (std::size_t g = 0; g < G; ++g) table[g * C + transition.target] += rates[g];
  }
}

// The batched forms make the same draws in the same order and the same arithmetic on every entry
// as drawing each group into a count buffer (the general form), and the same failure after the
// same draws when a group holds too many individuals for one draw.

// The first pass, which also gives the source's lanes of the first round their trials; true when
// a group holds too many individuals for one draw. `rounds` becomes at least the source's number of
// targets when somebody in it can move.
// Forced inline: g++ leaves it out of line, and it runs for every source at every step.
[[gnu::always_inline]] inline bool count_trials(const BatchedSource& b, std::size_t G, std::size_t& rounds) {
  bool too_many = false, anybody_moves = false;
  std::int64_t* first_round = b.lane_trials + b.source->lanes.front();
  for (std::size_t g = 0; g < G; ++g) {
    const double count = b.n[g];
    const bool moving = count > 0.0 && b.movable[g];
    too_many |= moving && !(count < chain::kMaxTrials);
    const auto trials = static_cast<std::int64_t>(count < chain::kMaxTrials ? count : 0.0);
    b.trials[g] = moving ? trials : -1;
    first_round[g] = moving ? trials : 0;
    anybody_moves |= moving;
  }
  if (anybody_moves) rounds = std::max(rounds, b.n_targets);
  return too_many;
}

// Instead of the second pass when a group holds too many: the groups before it draw as the
// group-by-group order would, and the run fails at that group.
[[noreturn]] void draw_until_too_many(const BatchedSource& b, std::size_t G, core::Rng& gen) {
  for (std::size_t g = 0; g < G; ++g) {
    const double count = b.n[g];
    if (!(count > 0.0 && b.movable[g])) continue;
    if (!(count < chain::kMaxTrials)) chain::throw_too_many_trials(count);
    auto remaining = static_cast<std::int64_t>(count);
    for (std::size_t i = 0; i < b.n_targets; ++i) {
      const double p = b.cond(i)[g];
      if (remaining != 0 && p != 0.0) remaining -= core::binomial(gen, remaining, p);
    }
  }
  chain::throw_too_many_trials(chain::kMaxTrials);  // not reached: count_trials found a group
}

template <bool kOneTarget>
void draw_all(const BatchedSource& b, std::size_t G, core::Rng& gen) {
  const std::size_t n_targets = kOneTarget ? 1 : b.n_targets;
  for (std::size_t g = 0; g < G; ++g) {
    std::int64_t remaining = b.trials[g];
    for (std::size_t i = 0; i < n_targets; ++i) {
      // the lane's trials as the rounds give them: apply_moves_many reads the last
      if (i > 0) b.lane_trials[b.source->lanes[i] + g] = std::max<std::int64_t>(remaining, 0);
      const double p = b.cond(i)[g];
      std::int64_t x = 0;
      if (remaining > 0 && p != 0.0) {
        x = core::binomial(gen, remaining, p);
        remaining -= x;
      }
      b.drawn(i)[g] = x;
    }
  }
}

void draw_all(const BatchedSource& b, std::size_t G, core::Rng& gen) {
  if (b.n_targets == 1) {
    draw_all<true>(b, G, gen);
  } else {
    draw_all<false>(b, G, gen);
  }
}

// The third pass. A name row of the source counts only the source's moves to one target, so its
// entry is the draw itself (0 + x is x) and zero when nobody moves; every row of the step is
// written, so the rows need no clearing first.
void apply_moves_one(const BatchedSource& b, std::size_t G, double* next, double* moved) {
  const PlannedSource& source = *b.source;
  double* source_next = next + source.row * G;
  double* target_next = next + source.targets.front() * G;
  double* name_row = moved + source.target_names.front() * G;
  const std::int64_t* drawn = b.drawn(0);
  for (std::size_t g = 0; g < G; ++g) {
    const double count = b.n[g];
    const std::int64_t trials = b.trials[g];
    if (trials < 0) {
      name_row[g] = 0.0;
      chain::SameBitsAsGeneralForm::add_no_draw(target_next[g]);
      chain::SameBitsAsGeneralForm::take_nobody(source_next[g], count);
      continue;
    }
    const auto x = static_cast<double>(drawn[g]);
    name_row[g] = x;
    target_next[g] += x;
    source_next[g] -= count - static_cast<double>(trials - drawn[g]);
  }
}

// Target by target, then the source, whose group keeps what its last target's lane left. A group
// where nobody can move drew 0 to every target, so its targets get += 0 as add_no_draw gives.
void apply_moves_many(const BatchedSource& b, std::size_t G, double* next, double* moved) {
  const PlannedSource& source = *b.source;
  for (std::size_t i = 0; i < b.n_targets; ++i) {
    const std::int64_t* drawn = b.drawn(i);
    double* name_row = moved + source.target_names[i] * G;
    double* target_next = next + source.targets[i] * G;
    for (std::size_t g = 0; g < G; ++g) {
      const auto x = static_cast<double>(drawn[g]);
      name_row[g] = x;
      target_next[g] += x;
    }
  }
  const std::int64_t* last_trials = b.lane_trials + source.lanes.back();
  const std::int64_t* last_drawn = b.drawn(b.n_targets - 1);
  double* source_next = next + source.row * G;
  for (std::size_t g = 0; g < G; ++g) {
    const double count = b.n[g];
    if (b.trials[g] < 0) {
      chain::SameBitsAsGeneralForm::take_nobody(source_next[g], count);
      continue;
    }
    source_next[g] -= count - static_cast<double>(last_trials[g] - last_drawn[g]);
  }
}

void apply_moves(const BatchedSource& b, std::size_t G, double* next, double* moved) {
  if (b.n_targets == 1) {
    apply_moves_one(b, G, next, moved);
  } else {
    apply_moves_many(b, G, next, moved);
  }
}

// A source that moves nobody at a step still owns its name rows of that step: zero.
void clear_name_rows(const BatchedSource& b, std::size_t G, double* moved) {
  for (std::size_t row : b.source->target_names) std::fill_n(moved + row * G, G, 0.0);
}

void draw_batched(const BatchedSource& b, std::size_t G, core::Rng& gen, double* next, double* moved) {
  std::size_t rounds = 0;  // for the batched step's rounds only
  if (count_trials(b, G, rounds)) draw_until_too_many(b, G, gen);
  draw_all(b, G, gen);
  apply_moves(b, G, next, moved);
}

// A run of the loop as planned: everything its steps read besides the states.
struct Loop {
  LoopBuffers& buffers;
  RunData run;
  StepData step;
  std::size_t C = 0, G = 0, names = 0;
  bool linear = false;
  // Every source draws in a batched mode: a step works out every source's probabilities, then
  // makes every draw in lockstep rounds, then every move.
  bool whole_step_batched = false;
  // The sources' name rows are every row of the move counts, each owned by one source: then a
  // batched step writes every row and none needs clearing first.
  bool names_owned = false;
};

// The lane tables of the sources in a batched mode, round after round (see LoopBuffers).
void lay_out_lanes(LoopBuffers& buffers, std::size_t G) {
  std::size_t rounds = 0;
  for (PlannedSource& source : buffers.sources) {
    source.lanes.clear();
    if (source.mode != SourceMode::General) rounds = std::max(rounds, source.targets.size());
  }
  buffers.round_ends.clear();
  std::size_t lanes = 0, widest_round = 0;
  for (std::size_t r = 0; r < rounds; ++r) {
    const std::size_t begin = lanes;
    for (PlannedSource& source : buffers.sources) {
      if (source.mode == SourceMode::General || r >= source.targets.size()) continue;
      source.lanes.push_back(lanes);
      lanes += G;
    }
    buffers.round_ends.push_back(lanes);
    widest_round = std::max(widest_round, lanes - begin);
  }
  buffers.lane_trials.assign(lanes, 0);
  buffers.lane_drawn.assign(lanes, 0);
  buffers.lane_p.assign(lanes, 0.0);
  buffers.memos.assign(lanes, core::BinomialMemo{});
  buffers.lane_memo.resize(lanes);
  for (std::size_t l = 0; l < lanes; ++l) buffers.lane_memo[l] = &buffers.memos[l];
  buffers.packed_lane.assign(widest_round, 0);
  buffers.packed_trials.assign(widest_round, 0);
  buffers.packed_drawn.assign(widest_round, 0);
  buffers.packed_p.assign(widest_round, 0.0);
  buffers.packed_memo.assign(widest_round, nullptr);
}

// Planning: the sources resolved, the buffers sized, the probabilities of steady rates worked out
// and every source's mode chosen.
void plan_run(Loop& loop, const LoopInput& input) {
  const EpiModel& epimodel = *input.epimodel;
  LoopBuffers& buffers = loop.buffers;
  const std::size_t T = input.T;
  const std::size_t G = loop.G;
  const std::size_t C = loop.C;
  const double dt = input.dt;

  std::vector<PlannedSource>& sources = buffers.sources;
  plan_sources(epimodel, loop.run, sources);
  std::vector<const core::Array2D*>& overall = buffers.overall;
  overall.assign(T, nullptr);
  const std::string overall_name = population::Population::kOverallLayer;
  for (std::size_t t = 0; t < T; ++t) {
    // consecutive dates mostly share one layer map
    overall[t] = t > 0 && input.contact_matrices[t] == input.contact_matrices[t - 1]
                     ? overall[t - 1]
                     : input.contact_matrices[t]->get(overall_name);
  }

  // Per run, reused by every step: each source's rate table (group-major, one row of C per group),
  // one transition's rates, the probability buffer and one draw's counts per group.
  buffers.rate_tables.assign(sources.size() * G * C, 0.0);
  buffers.rates.assign(G, 0.0);
  buffers.probs.assign(C, 0.0);
  buffers.draws.assign(G * C, 0.0);
  // Per source and group: the rates its probabilities were last worked out for (NaN: never),
  // those conditional probabilities, and whether anybody can move.
  buffers.last_rates.assign(sources.size() * G * C, std::numeric_limits<double>::quiet_NaN());
  buffers.cond.assign(sources.size() * G * C, 0.0);
  buffers.movable.assign(sources.size() * G, 0);
  buffers.ready.assign(sources.size() * G, 0);
  // A steady source whose every group has its probabilities has nothing left to work out.
  buffers.all_ready.assign(sources.size(), 0);

  // Steady rates read nothing of the step, so their tables are filled once, up front.
  for (std::size_t s = 0; s < sources.size(); ++s) {
    if (sources[s].steady)
      fill_rate_rows(sources[s], loop.step, C, buffers.rate_tables.data() + s * G * C, buffers.rates.data());
  }

  // The batched forms keep a source's per-group values in the first entries of its regions of
  // last_rates and movable, and its probabilities in the lane tables.
  for (std::size_t s = 0; s < sources.size(); ++s) {
    PlannedSource& source = sources[s];
    if (source.failure || !source.names_by_target || source.targets.empty()) continue;
    if (!source.steady) {
      if (source.targets.size() == 1) source.mode = SourceMode::OneTarget;
      continue;
    }
    // The probabilities of steady rates, worked out for every group now rather than at the first
    // step that needs them: the same values. A group whose probabilities fail leaves the source
    // to the general form, which fails only if that group ever holds individuals. They go into the
    // general form's cond first, and into the lane tables once those are laid out.
    char* source_movable = buffers.movable.data() + s * G;
    try {
      for (std::size_t g = 0; g < G; ++g) {
        source_movable[g] = chain::split_probabilities(
            buffers.rate_tables.data() + (s * G + g) * C, source.row, dt, loop.linear, buffers.probs.data(),
            buffers.cond.data() + (s * G + g) * C, chain::over(source.targets));
      }
      source.mode = SourceMode::Steady;
    } catch (const std::exception&) {
      std::fill(source_movable, source_movable + G, 0);
    }
  }
  buffers.source_rates.assign(G, 0.0);
  lay_out_lanes(buffers, G);
  // the lanes of steady rates get the probabilities worked out above
  for (std::size_t s = 0; s < sources.size(); ++s) {
    const PlannedSource& source = sources[s];
    if (source.mode != SourceMode::Steady) continue;
    for (std::size_t i = 0; i < source.targets.size(); ++i) {
      for (std::size_t g = 0; g < G; ++g)
        buffers.lane_p[source.lanes[i] + g] = buffers.cond[(s * G + g) * C + source.targets[i]];
    }
  }
  // Every source's trials of a step, so that a step can make all its draws in one pass.
  buffers.trials.assign(sources.size() * G, 0);
  buffers.batched.resize(sources.size());
  for (std::size_t s = 0; s < sources.size(); ++s) {
    buffers.batched[s] = BatchedSource{&sources[s],
                                       nullptr,
                                       buffers.movable.data() + s * G,
                                       buffers.trials.data() + s * G,
                                       buffers.lane_p.data(),
                                       buffers.lane_trials.data(),
                                       buffers.lane_drawn.data(),
                                       sources[s].targets.size()};
  }
  buffers.active.assign(sources.size(), 0);

  loop.whole_step_batched = std::all_of(sources.begin(), sources.end(),
                                        [](const PlannedSource& source) { return source.mode != SourceMode::General; });
  bool names_owned = loop.whole_step_batched;
  std::vector<char>& owned = buffers.owned_names;
  owned.assign(loop.names, 0);
  for (const PlannedSource& source : sources) {
    for (std::size_t row : source.target_names) {
      if (row >= loop.names || owned[row]) names_owned = false;
      if (row < loop.names) owned[row] = 1;
    }
  }
  loop.names_owned = names_owned && std::all_of(owned.begin(), owned.end(), [](char o) { return o != 0; });
}

// A batched source's rates and probabilities at this step: false when nobody is in it. Throws what
// working them out throws.
[[gnu::always_inline]] inline bool prepare_batched_source(Loop& loop, std::size_t s, const double* current) {
  LoopBuffers& buffers = loop.buffers;
  const std::size_t G = loop.G;
  const PlannedSource& source = buffers.sources[s];
  const double* n = current + source.row * G;
  buffers.batched[s].n = n;
  const bool anybody = any_nonzero(n, G);
  if (!anybody || source.mode == SourceMode::Steady) return anybody;
  // the rates of the target added up as the rate table adds them, then each group's
  // probability when its rate is not the one it was last worked out for
  double* rate = buffers.source_rates.data();
  if (source.transitions.size() == 1) {
    // One rate, taken as it is: the table would hold 0 + r, which differs from r only for
    // r = -0, and a rate of -0 gives nobody a move just as +0 does.
    source.transitions.front().rate(loop.step, rate);
  } else {
    std::fill(rate, rate + G, 0.0);
    for (const PlannedTransition& transition : source.transitions) {
      transition.rate(loop.step, buffers.rates.data());
      if (transition.to_source) continue;
      for (std::size_t g = 0; g < G; ++g) rate[g] += buffers.rates[g];
    }
  }
  const std::size_t k = source.targets.front();
  double* last = buffers.last_rates.data() + s * G * loop.C;
  double* source_cond = buffers.batched[s].cond(0);
  char* source_movable = buffers.movable.data() + s * G;
  if (loop.linear) {
    for (std::size_t g = 0; g < G; ++g) {
      if (!(n[g] > 0.0) || rate[g] == last[g]) continue;
      source_movable[g] = chain::split_one(rate[g], k, source.row, loop.run.dt, true, source_cond[g]);
      last[g] = rate[g];
    }
    return true;
  }
  // the exponentials of the groups back to back, then their divisions, which then overlap
  double* leave = buffers.rates.data();
  for (std::size_t g = 0; g < G; ++g) {
    if (!(n[g] > 0.0) || rate[g] == last[g]) continue;
    leave[g] = chain::split_one_leave(rate[g], loop.run.dt);
  }
  for (std::size_t g = 0; g < G; ++g) {
    if (!(n[g] > 0.0) || rate[g] == last[g]) continue;
    source_movable[g] = chain::split_one_from_leave(rate[g], leave[g], k, source.row, loop.run.dt, source_cond[g]);
    last[g] = rate[g];
  }
  return true;
}

// A lane draws when it has trials and a non-zero probability.
bool lane_draws(std::int64_t trials, double p) { return trials > 0 && p != 0.0; }

bool all_lanes_draw(const std::int64_t* trials, const double* p, std::size_t count) {
  bool all = true;
  for (std::size_t l = 0; l < count; ++l) all &= lane_draws(trials[l], p[l]);
  return all;
}

// One round of the batched step's draws: lanes [begin, end) of the lane tables.
void draw_round(LoopBuffers& buffers, std::size_t begin, std::size_t end, core::Rng& gen) {
  const std::size_t count = end - begin;
  const std::int64_t* trials = buffers.lane_trials.data() + begin;
  const double* p = buffers.lane_p.data() + begin;
  std::int64_t* drawn = buffers.lane_drawn.data() + begin;
  core::BinomialMemo* const* memo = buffers.lane_memo.data() + begin;
  // A lane that does not draw takes no random numbers, but binomial_lanes orders the generator by
  // blocks of lanes: within one block such lanes change nothing, and beyond one block the round
  // draws its drawing lanes alone, packed, as if they were all its lanes.
  if (count <= core::kBinomialLaneBlock || all_lanes_draw(trials, p, count)) {
    core::binomial_lanes(gen, trials, p, drawn, count, core::LaneKernel::simd, memo);
    return;
  }
  std::size_t packed = 0;
  for (std::size_t l = 0; l < count; ++l) {
    buffers.packed_lane[packed] = l;
    buffers.packed_trials[packed] = trials[l];
    buffers.packed_p[packed] = p[l];
    buffers.packed_memo[packed] = memo[l];
    drawn[l] = 0;
    packed += lane_draws(trials[l], p[l]);
  }
  core::binomial_lanes(gen, buffers.packed_trials.data(), buffers.packed_p.data(), buffers.packed_drawn.data(), packed,
                       core::LaneKernel::simd, buffers.packed_memo.data());
  for (std::size_t k = 0; k < packed; ++k) drawn[buffers.packed_lane[k]] = buffers.packed_drawn[k];
}

// The first `rounds` rounds of a batched step's draws (see LoopBuffers), once count_trials has
// given the first round its trials. A source where nobody can move reads none of its draws, so the
// rounds past the targets of every source with movers are left out. A group's r-th draw takes
// whoever its earlier targets left, so the rounds follow each other, and the draws within a round
// do not depend on each other.
void draw_in_rounds(LoopBuffers& buffers, std::size_t G, std::size_t rounds, core::Rng& gen) {
  std::int64_t* trials = buffers.lane_trials.data();
  const std::int64_t* drawn = buffers.lane_drawn.data();
  std::size_t begin = 0;
  for (std::size_t r = 0; r < rounds; ++r) {
    if (r > 0) {
      for (const PlannedSource& source : buffers.sources) {
        if (r >= source.lanes.size()) continue;
        const std::size_t earlier = source.lanes[r - 1], lane = source.lanes[r];
        for (std::size_t g = 0; g < G; ++g) trials[lane + g] = trials[earlier + g] - drawn[earlier + g];
      }
    }
    draw_round(buffers, begin, buffers.round_ends[r], gen);
    begin = buffers.round_ends[r];
  }
}

// The batched step: every source's probabilities, then every draw, then every move. Sources draw
// in order whatever fails: a failure of source s comes after the draws of the sources before it,
// as it would source by source.
void batched_step(Loop& loop, const double* current, double* next, double* moved, core::Rng& gen) {
  LoopBuffers& buffers = loop.buffers;
  const std::size_t G = loop.G;
  const std::size_t S = buffers.sources.size();
  std::vector<char>& active = buffers.active;
  std::size_t failed = S;
  std::exception_ptr failure;
  for (std::size_t s = 0; s < S; ++s) {
    try {
      active[s] = prepare_batched_source(loop, s, current);
    } catch (...) {
      failure = std::current_exception();
      failed = s;
      break;
    }
  }
  std::size_t too_many = S, rounds = 0;
  for (std::size_t s = 0; s < failed; ++s) {
    if (active[s] && count_trials(buffers.batched[s], G, rounds)) {
      too_many = s;
      break;
    }
  }
  // Sources from the first that fails on, and sources nobody is in, draw nothing at this step.
  const std::size_t drawing = std::min(failed, too_many);
  for (std::size_t s = 0; s < S; ++s) {
    if (s >= drawing || !active[s]) std::fill_n(buffers.lane_trials.data() + buffers.sources[s].lanes.front(), G, 0);
  }
  draw_in_rounds(buffers, G, rounds, gen);
  if (too_many < failed) draw_until_too_many(buffers.batched[too_many], G, gen);
  if (failure) std::rethrow_exception(failure);
  for (std::size_t s = 0; s < S; ++s) {
    if (active[s]) {
      apply_moves(buffers.batched[s], G, next, moved);
    } else if (loop.names_owned) {
      clear_name_rows(buffers.batched[s], G, moved);
    }
  }
}

// One source of the general form: its rate table, each group's probabilities when its rates
// changed, then every group's draws, then the moves.
void general_source(Loop& loop, std::size_t s, const double* current, double* next, double* moved, core::Rng& gen) {
  LoopBuffers& buffers = loop.buffers;
  const std::size_t G = loop.G;
  const std::size_t C = loop.C;
  const PlannedSource& source = buffers.sources[s];
  const double* n = current + source.row * G;
  if (!any_nonzero(n, G)) return;
  if (source.failure) std::rethrow_exception(source.failure);

  double* table = buffers.rate_tables.data() + s * G * C;
  if (!source.steady) fill_rate_rows(source, loop.step, C, table, buffers.rates.data());

  // All probabilities of the source first, then all its draws: a failure in the probabilities
  // of a group leaves the generator untouched by the source's earlier groups. The
  // probabilities depend on the rates alone: a steady source works them out once per group,
  // and a group whose rates are those of its last step keeps them.
  const auto targets = chain::over(source.targets);
  std::vector<char>& ready = buffers.ready;
  std::vector<char>& movable = buffers.movable;
  std::vector<double>& cond = buffers.cond;
  for (std::size_t g = 0; g < G && !buffers.all_ready[s]; ++g) {
    const std::size_t slot = s * G + g;
    if (!(n[g] > 0.0)) continue;
    if (source.steady && ready[slot]) continue;
    const double* row = table + g * C;
    double* last = buffers.last_rates.data() + slot * C;
    bool same = true;
    for (std::size_t k : source.targets) same &= row[k] == last[k];
    if (same) continue;
    movable[slot] = chain::split_probabilities(row, source.row, loop.run.dt, loop.linear, buffers.probs.data(),
                                               cond.data() + slot * C, targets);
    ready[slot] = 1;
    for (std::size_t k : source.targets) last[k] = row[k];
  }
  if (source.steady && !buffers.all_ready[s]) {
    buffers.all_ready[s] = std::all_of(ready.begin() + static_cast<long>(s * G),
                                       ready.begin() + static_cast<long>((s + 1) * G), [](char r) { return r != 0; });
  }
  for (std::size_t g = 0; g < G; ++g) {
    const std::size_t slot = s * G + g;
    double* counts = buffers.draws.data() + g * C;
    if (n[g] > 0.0 && movable[slot]) {
      chain::split_draws(n[g], source.row, cond.data() + slot * C, gen, counts, targets);
    } else {
      for (std::size_t k : source.targets) counts[k] = 0.0;
      counts[source.row] = n[g];
    }
  }
  for (std::size_t g = 0; g < G; ++g) {
    const double* counts = buffers.draws.data() + g * C;
    for (const PlannedName& name : source.names) moved[name.row * G + g] += counts[name.target];
    next[source.row * G + g] -= n[g] - counts[source.row];
    for (std::size_t k : source.targets) next[k * G + g] += counts[k];
  }
}

// The general step: source by source, a batched source drawing its own groups in its three passes.
void general_step(Loop& loop, const double* current, double* next, double* moved, core::Rng& gen) {
  LoopBuffers& buffers = loop.buffers;
  for (std::size_t s = 0; s < buffers.sources.size(); ++s) {
    if (buffers.sources[s].mode == SourceMode::General) {
      general_source(loop, s, current, next, moved, gen);
    } else if (prepare_batched_source(loop, s, current)) {
      draw_batched(buffers.batched[s], loop.G, gen, next, moved);
    }
  }
}

}  // namespace

std::size_t index_rows(const IndexMap& idx) {
  std::size_t rows = 0;
  for (const auto& [name, row] : idx) rows = std::max(rows, row + 1);
  return rows;
}

void run_step_loop(LoopBuffers& buffers, const LoopInput& input, core::Rng& gen, double* states, double* moves,
                   bool every_state) {
  const EpiModel& epimodel = *input.epimodel;
  Loop loop{buffers, {}, {}};
  loop.G = epimodel.population.Nk.size();
  loop.C = index_rows(epimodel.compartments_idx);
  loop.names = index_rows(epimodel.transitions_idx);
  loop.linear = input.apply_linear_approximation;
  loop.run.parameters = input.parameters;
  loop.run.comp_indices = &epimodel.compartments_idx;
  loop.run.pop_sizes = &epimodel.population.Nk;
  loop.run.n_steps = input.T;
  loop.run.n_compartments = loop.C;
  loop.run.n_groups = loop.G;
  loop.run.dt = input.dt;
  loop.run.cache = input.rate_cache;
  loop.run.alike_by_writing = input.alike_by_writing;
  loop.step.run = &loop.run;
  plan_run(loop, input);

  const std::size_t state_size = loop.C * loop.G;
  const std::size_t moves_size = loop.names * loop.G;
  const double* current = input.initial;
  for (std::size_t t = 0; t < input.T; ++t) {
    double* next = states + (every_state ? t : t % 2) * state_size;
    double* moved = moves + t * moves_size;
    std::copy(current, current + state_size, next);
    if (!loop.names_owned) std::fill(moved, moved + moves_size, 0.0);
    loop.step.t = t;
    loop.step.contact_matrix = input.contact_matrices[t];
    loop.step.overall = buffers.overall[t];
    loop.step.pop = current;
    if (loop.whole_step_batched) {
      batched_step(loop, current, next, moved, gen);
    } else {
      general_step(loop, current, next, moved, gen);
    }
    current = next;
  }
}

}  // namespace model::detail
