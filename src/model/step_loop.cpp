#include "model/step_loop.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>

#include "model/multinomial_chain.hpp"
#include "model/rate_functions.hpp"

namespace model::detail {
namespace {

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
};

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
      const auto name =
          std::find_if(source.names.begin(), source.names.end(), [&](const PlannedName& n) { return n.target == k; });
      if (name == source.names.end()) {
        source.names_by_target = false;
        break;
      }
      source.target_names.push_back(name->row);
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
  const std::size_t G = step.n_groups;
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

// The draws of a source whose probabilities sit group-major in `cond` (n_targets per group), in
// three passes: the trials of every group, then all the binomial draws back to back, then the
// moves into the next state and the move counts. The same draws in the same order and the same
// arithmetic on every entry as drawing each group into a count buffer (the general form), and the
// same failure after the same draws when a group holds too many individuals for one draw.
struct BatchedSource {
  const PlannedSource* source;
  const double* n;       // the source's counts at the start of the step, per group
  const char* movable;   // per group
  const double* cond;    // per group and target
  std::int64_t* trials;  // per group; -1 when nobody of the group can move
  std::int64_t* drawn;   // per group and target
  std::size_t n_targets;
};

// The first pass; true when a group holds too many individuals for one draw.
bool count_trials(const BatchedSource& b, std::size_t G) {
  bool too_many = false;
  for (std::size_t g = 0; g < G; ++g) {
    const double count = b.n[g];
    const bool moving = count > 0.0 && b.movable[g];
    too_many |= moving && !(count < chain::kMaxTrials);
    b.trials[g] = moving ? static_cast<std::int64_t>(count < chain::kMaxTrials ? count : 0.0) : -1;
  }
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
    const double* p = b.cond + g * b.n_targets;
    for (std::size_t i = 0; i < b.n_targets; ++i) {
      if (remaining != 0 && p[i] != 0.0) remaining -= core::binomial(gen, remaining, p[i]);
    }
  }
  chain::throw_too_many_trials(chain::kMaxTrials);  // not reached: count_trials found a group
}

template <bool kOneTarget>
void draw_all(const BatchedSource& b, std::size_t G, core::Rng& gen) {
  const std::size_t n_targets = kOneTarget ? 1 : b.n_targets;
  for (std::size_t g = 0; g < G; ++g) {
    std::int64_t remaining = b.trials[g];
    const double* p = b.cond + g * n_targets;
    std::int64_t* out = b.drawn + g * n_targets;
    for (std::size_t i = 0; i < n_targets; ++i) {
      std::int64_t x = 0;
      if (remaining > 0 && p[i] != 0.0) {
        x = core::binomial(gen, remaining, p[i]);
        remaining -= x;
      }
      out[i] = x;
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
  for (std::size_t g = 0; g < G; ++g) {
    const double count = b.n[g];
    const std::int64_t trials = b.trials[g];
    if (trials < 0) {
      name_row[g] = 0.0;
      target_next[g] += 0.0;
      source_next[g] -= count - count;
      continue;
    }
    const std::int64_t drawn = b.drawn[g];
    const auto x = static_cast<double>(drawn);
    name_row[g] = x;
    target_next[g] += x;
    source_next[g] -= count - static_cast<double>(trials - drawn);
  }
}

void apply_moves_many(const BatchedSource& b, std::size_t G, double* next, double* moved) {
  const PlannedSource& source = *b.source;
  const std::size_t n_targets = b.n_targets;
  const std::size_t* targets = source.targets.data();
  const std::size_t* names = source.target_names.data();
  double* source_next = next + source.row * G;
  for (std::size_t g = 0; g < G; ++g) {
    const double count = b.n[g];
    const std::int64_t* out = b.drawn + g * n_targets;
    if (b.trials[g] < 0) {
      for (std::size_t i = 0; i < n_targets; ++i) {
        moved[names[i] * G + g] = 0.0;
        next[targets[i] * G + g] += 0.0;
      }
      source_next[g] -= count - count;
      continue;
    }
    std::int64_t remaining = b.trials[g];
    for (std::size_t i = 0; i < n_targets; ++i) {
      const auto x = static_cast<double>(out[i]);
      remaining -= out[i];
      moved[names[i] * G + g] = x;
      next[targets[i] * G + g] += x;
    }
    source_next[g] -= count - static_cast<double>(remaining);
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
  if (count_trials(b, G)) draw_until_too_many(b, G, gen);
  draw_all(b, G, gen);
  apply_moves(b, G, next, moved);
}

// The per-run buffers of the step loop, kept from one run to the next on this thread so that a
// run of the same size allocates none of them. A run started while they are in use (a rate
// function that runs the model) gets its own.
struct LoopBuffers {
  std::vector<PlannedSource> sources;
  std::vector<const core::Array2D*> overall;
  std::vector<double> rate_tables, rates, probs, draws, last_rates, cond, source_rates;
  std::vector<char> movable, ready, all_ready, owned_names;
  std::vector<std::int64_t> trials, drawn;
  std::vector<BatchedSource> batched;
  std::vector<char> active;
  bool busy = false;
};

class BorrowedLoopBuffers {
 public:
  BorrowedLoopBuffers() : buffers_(shared().busy ? own_ : shared()) { buffers_.busy = true; }
  ~BorrowedLoopBuffers() { buffers_.busy = false; }
  BorrowedLoopBuffers(const BorrowedLoopBuffers&) = delete;
  BorrowedLoopBuffers& operator=(const BorrowedLoopBuffers&) = delete;
  LoopBuffers& operator*() { return buffers_; }

 private:
  static LoopBuffers& shared() {
    thread_local LoopBuffers buffers;
    return buffers;
  }
  LoopBuffers own_;
  LoopBuffers& buffers_;
};

}  // namespace

std::size_t index_rows(const IndexMap& idx) {
  std::size_t rows = 0;
  for (const auto& [name, row] : idx) rows = std::max(rows, row + 1);
  return rows;
}

void run_step_loop(std::size_t T, std::span<const LayerMap* const> contact_matrices, const EpiModel& epimodel,
                   const Definitions& parameters, const double* initial, double dt, bool apply_linear_approximation,
                   core::Rng& gen, double* states, double* moves, bool every_state) {
  const std::vector<double>& sizes = epimodel.population.Nk;
  const std::size_t G = sizes.size();
  const std::size_t C = index_rows(epimodel.compartments_idx);
  const std::size_t names = index_rows(epimodel.transitions_idx);

  RunData run;
  run.parameters = &parameters;
  run.comp_indices = &epimodel.compartments_idx;
  run.pop_sizes = &sizes;
  run.n_steps = T;
  run.n_groups = G;
  run.dt = dt;

  BorrowedLoopBuffers borrowed;
  LoopBuffers& buffers = *borrowed;
  std::vector<PlannedSource>& sources = buffers.sources;
  plan_sources(epimodel, run, sources);
  std::vector<const core::Array2D*>& overall = buffers.overall;
  overall.assign(T, nullptr);
  const std::string overall_name = population::Population::kOverallLayer;
  for (std::size_t t = 0; t < T; ++t) {
    // consecutive dates mostly share one layer map
    overall[t] = t > 0 && contact_matrices[t] == contact_matrices[t - 1] ? overall[t - 1]
                                                                         : contact_matrices[t]->get(overall_name);
  }

  StepData step;
  step.parameters = &parameters;
  step.comp_indices = &epimodel.compartments_idx;
  step.pop_sizes = &sizes;
  step.n_compartments = C;
  step.n_groups = G;
  step.dt = dt;

  // Per run, reused by every step: each source's rate table (group-major, one row of C per group),
  // one transition's rates, the probability buffer and one draw's counts per group.
  std::vector<double>& rate_tables = buffers.rate_tables;
  std::vector<double>& rates = buffers.rates;
  std::vector<double>& probs = buffers.probs;
  std::vector<double>& draws = buffers.draws;
  rate_tables.assign(sources.size() * G * C, 0.0);
  rates.assign(G, 0.0);
  probs.assign(C, 0.0);
  draws.assign(G * C, 0.0);
  // Per source and group: the rates its probabilities were last worked out for (NaN: never),
  // those conditional probabilities, and whether anybody can move.
  std::vector<double>& last_rates = buffers.last_rates;
  std::vector<double>& cond = buffers.cond;
  last_rates.assign(sources.size() * G * C, std::numeric_limits<double>::quiet_NaN());
  cond.assign(sources.size() * G * C, 0.0);
  std::vector<char>& movable = buffers.movable;
  std::vector<char>& ready = buffers.ready;
  movable.assign(sources.size() * G, 0);
  ready.assign(sources.size() * G, 0);
  // A steady source whose every group has its probabilities has nothing left to work out.
  std::vector<char>& all_ready = buffers.all_ready;
  all_ready.assign(sources.size(), 0);

  // Steady rates read nothing of the step, so their tables are filled once, up front.
  for (std::size_t s = 0; s < sources.size(); ++s) {
    if (sources[s].steady) fill_rate_rows(sources[s], step, C, rate_tables.data() + s * G * C, rates.data());
  }

  // The batched forms keep a source's per-group values group-major in the first entries of its
  // regions of cond, last_rates and movable.
  std::size_t most_targets = 0;
  for (std::size_t s = 0; s < sources.size(); ++s) {
    PlannedSource& source = sources[s];
    most_targets = std::max(most_targets, source.targets.size());
    if (source.failure || !source.names_by_target || source.targets.empty()) continue;
    if (!source.steady) {
      if (source.targets.size() == 1) source.mode = SourceMode::OneTarget;
      continue;
    }
    // The probabilities of steady rates, worked out for every group now rather than at the first
    // step that needs them: the same values. A group whose probabilities fail leaves the source
    // to the general form, which fails only if that group ever holds individuals.
    const std::size_t n_targets = source.targets.size();
    double* source_cond = cond.data() + s * G * C;
    char* source_movable = movable.data() + s * G;
    try {
      for (std::size_t g = 0; g < G; ++g) {
        double* group_cond = draws.data() + g * C;
        source_movable[g] =
            chain::split_probabilities(rate_tables.data() + (s * G + g) * C, source.row, dt, apply_linear_approximation,
                                       probs.data(), group_cond, chain::over(source.targets));
        for (std::size_t i = 0; i < n_targets; ++i) source_cond[g * n_targets + i] = group_cond[source.targets[i]];
      }
      source.mode = SourceMode::Steady;
    } catch (const std::exception&) {
      std::fill(source_movable, source_movable + G, 0);
    }
  }
  std::vector<double>& source_rates = buffers.source_rates;
  source_rates.assign(G, 0.0);
  // Every source's trials and draws of a step, so that a step can make all its draws in one pass.
  std::size_t drawn_size = 0;
  for (const PlannedSource& source : sources) drawn_size += G * std::max<std::size_t>(source.targets.size(), 1);
  buffers.trials.assign(sources.size() * G, 0);
  buffers.drawn.assign(drawn_size, 0);
  std::vector<BatchedSource>& batched = buffers.batched;
  batched.resize(sources.size());
  std::int64_t* drawn = buffers.drawn.data();
  for (std::size_t s = 0; s < sources.size(); ++s) {
    batched[s] = BatchedSource{&sources[s],
                               nullptr,
                               movable.data() + s * G,
                               cond.data() + s * G * C,
                               buffers.trials.data() + s * G,
                               drawn,
                               sources[s].targets.size()};
    drawn += G * std::max<std::size_t>(sources[s].targets.size(), 1);
  }
  std::vector<char>& active = buffers.active;
  active.assign(sources.size(), 0);
  // When every source draws in the batched forms, a step works out every source's probabilities,
  // then makes every draw, then every move: the draws of a step run back to back.
  const bool whole_step_batched = std::all_of(
      sources.begin(), sources.end(), [](const PlannedSource& source) { return source.mode != SourceMode::General; });
  // Whether the sources' name rows are every row of the move counts, each owned by one source: then
  // a whole-step batched step writes every row and none needs clearing first.
  bool names_owned = whole_step_batched;
  std::vector<char>& owned = buffers.owned_names;
  owned.assign(names, 0);
  for (const PlannedSource& source : sources) {
    for (std::size_t row : source.target_names) {
      if (row >= names || owned[row]) names_owned = false;
      if (row < names) owned[row] = 1;
    }
  }
  names_owned = names_owned && std::all_of(owned.begin(), owned.end(), [](char o) { return o != 0; });

  const std::size_t state_size = C * G;
  const double* current = initial;
  for (std::size_t t = 0; t < T; ++t) {
    double* next = states + (every_state ? t : t % 2) * state_size;
    double* moved = moves + t * names * G;
    std::copy(current, current + state_size, next);
    if (!names_owned) std::fill(moved, moved + names * G, 0.0);
    step.t = t;
    step.contact_matrix = contact_matrices[t];
    step.overall = overall[t];
    step.pop = current;

    // A source's rates and probabilities at this step: false when nobody is in it. Throws what
    // working them out throws.
    auto prepare_source = [&](std::size_t s) {
      const PlannedSource& source = sources[s];
      const double* n = current + source.row * G;
      batched[s].n = n;
      const bool anybody = any_nonzero(n, G);
      if (!anybody || source.mode == SourceMode::Steady) return anybody;
      // the rates of the target added up as the rate table adds them, then each group's
      // probability when its rate is not the one it was last worked out for
      double* rate = source_rates.data();
      if (source.transitions.size() == 1) {
        // One rate, taken as it is: the table would hold 0 + r, which differs from r only for
        // r = -0, and a rate of -0 gives nobody a move just as +0 does.
        source.transitions.front().rate(step, rate);
      } else {
        std::fill(rate, rate + G, 0.0);
        for (const PlannedTransition& transition : source.transitions) {
          transition.rate(step, rates.data());
          if (transition.to_source) continue;
          for (std::size_t g = 0; g < G; ++g) rate[g] += rates[g];
        }
      }
      const std::size_t k = source.targets.front();
      double* last = last_rates.data() + s * G * C;
      double* source_cond = cond.data() + s * G * C;
      char* source_movable = movable.data() + s * G;
      for (std::size_t g = 0; g < G; ++g) {
        if (!(n[g] > 0.0) || rate[g] == last[g]) continue;
        source_movable[g] = chain::split_one(rate[g], k, source.row, dt, apply_linear_approximation, source_cond[g]);
        last[g] = rate[g];
      }
      return true;
    };

    if (whole_step_batched) {
      // Sources draw in order whatever fails: a failure of source s comes after the draws of the
      // sources before it, as it would source by source.
      const std::size_t S = sources.size();
      std::size_t failed = S;
      std::exception_ptr failure;
      for (std::size_t s = 0; s < S; ++s) {
        try {
          active[s] = prepare_source(s);
        } catch (...) {
          failure = std::current_exception();
          failed = s;
          break;
        }
      }
      std::size_t too_many = S;
      for (std::size_t s = 0; s < failed; ++s) {
        if (active[s] && count_trials(batched[s], G)) {
          too_many = s;
          break;
        }
      }
      const std::size_t drawing = std::min(failed, too_many);
      for (std::size_t s = 0; s < drawing; ++s) {
        if (active[s]) draw_all(batched[s], G, gen);
      }
      if (too_many < failed) draw_until_too_many(batched[too_many], G, gen);
      if (failure) std::rethrow_exception(failure);
      for (std::size_t s = 0; s < S; ++s) {
        if (active[s]) {
          apply_moves(batched[s], G, next, moved);
        } else if (names_owned) {
          clear_name_rows(batched[s], G, moved);
        }
      }
      current = next;
      continue;
    }

    for (std::size_t s = 0; s < sources.size(); ++s) {
      const PlannedSource& source = sources[s];
      const double* n = current + source.row * G;
      if (source.mode != SourceMode::General) {
        if (prepare_source(s)) draw_batched(batched[s], G, gen, next, moved);
        continue;
      }
      if (!any_nonzero(n, G)) continue;
      if (source.failure) std::rethrow_exception(source.failure);

      double* table = rate_tables.data() + s * G * C;
      if (!source.steady) fill_rate_rows(source, step, C, table, rates.data());

      // All probabilities of the source first, then all its draws: a failure in the probabilities
      // of a group leaves the generator untouched by the source's earlier groups. The
      // probabilities depend on the rates alone: a steady source works them out once per group,
      // and a group whose rates are those of its last step keeps them.
      const auto targets = chain::over(source.targets);
      for (std::size_t g = 0; g < G && !all_ready[s]; ++g) {
        const std::size_t slot = s * G + g;
        if (!(n[g] > 0.0)) continue;
        if (source.steady && ready[slot]) continue;
        const double* row = table + g * C;
        double* last = last_rates.data() + slot * C;
        bool same = true;
        for (std::size_t k : source.targets) same &= row[k] == last[k];
        if (same) continue;
        movable[slot] = chain::split_probabilities(row, source.row, dt, apply_linear_approximation, probs.data(),
                                                   cond.data() + slot * C, targets);
        ready[slot] = 1;
        for (std::size_t k : source.targets) last[k] = row[k];
      }
      if (source.steady && !all_ready[s]) {
        all_ready[s] = std::all_of(ready.begin() + static_cast<long>(s * G),
                                   ready.begin() + static_cast<long>((s + 1) * G), [](char r) { return r != 0; });
      }
      for (std::size_t g = 0; g < G; ++g) {
        const std::size_t slot = s * G + g;
        double* counts = draws.data() + g * C;
        if (n[g] > 0.0 && movable[slot]) {
          chain::split_draws(n[g], source.row, cond.data() + slot * C, gen, counts, targets);
        } else {
          for (std::size_t k : source.targets) counts[k] = 0.0;
          counts[source.row] = n[g];
        }
      }
      for (std::size_t g = 0; g < G; ++g) {
        const double* counts = draws.data() + g * C;
        for (const PlannedName& name : source.names) moved[name.row * G + g] += counts[name.target];
        next[source.row * G + g] -= n[g] - counts[source.row];
        for (std::size_t k : source.targets) next[k * G + g] += counts[k];
      }
    }
    current = next;
  }
}

}  // namespace model::detail
