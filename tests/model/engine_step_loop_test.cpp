// The step loop against a literal reading of the chain-multinomial process: every step, every
// source compartment in compartment order, rates from the rate functions' plain form, one
// multinomial draw over all compartments per group. With the same seed both must give the same
// counts, draw for draw, whatever the loop prepares, caches or reorders internally. A step whose
// every source the loop draws in a batched mode makes its draws in lockstep rounds (round r: the
// r-th target of every source and group, as the lanes of one binomial_lanes call); the literal
// reading of that order is lockstep_run.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/binomial_lanes.hpp"
#include "core/random.hpp"
#include "model/epimodel.hpp"
#include "model/multinomial.hpp"
#include "model/parameters.hpp"
#include "model/simulation.hpp"

namespace model {
namespace {

// The counts of a run of T steps, all zero.
SimulationCounts zero_counts(std::size_t T, std::size_t C, std::size_t G, std::size_t names) {
  SimulationCounts out;
  out.n_steps = T;
  out.n_compartments = C;
  out.n_groups = G;
  out.n_names = names;
  out.states.assign(T * C * G, 0.0);
  out.transitions.assign(T * names * G, 0.0);
  return out;
}

RunData run_data(std::size_t T, const EpiModel& m, const Definitions& definitions, double dt) {
  RunData run;
  run.parameters = &definitions;
  run.comp_indices = &m.compartments_idx;
  run.pop_sizes = &m.population.Nk;
  run.n_steps = T;
  run.n_compartments = m.compartments.size();
  run.n_groups = m.population.Nk.size();
  run.dt = dt;
  return run;
}

StepData step_data(const RunData& run, std::size_t t, const LayerMap* layer, const double* pop) {
  StepData data;
  data.run = &run;
  data.t = t;
  data.contact_matrix = layer;
  data.overall = layer->get("overall");
  data.pop = pop;
  return data;
}

SimulationCounts reference_run(std::size_t T, const std::vector<const LayerMap*>& layers, const EpiModel& m,
                               const Definitions& definitions, const core::Array2D& initial, double dt, bool linear,
                               core::Rng& rng) {
  const std::size_t C = m.compartments.size(), G = m.population.Nk.size(), names = m.transitions_idx.size();
  SimulationCounts out = zero_counts(T, C, G, names);
  std::vector<double> state = initial.data;
  const RunData run = run_data(T, m, definitions, dt);
  for (std::size_t t = 0; t < T; ++t) {
    const StepData data = step_data(run, t, layers[t], state.data());
    std::vector<double> next = state;
    for (const std::string& name : m.compartments) {
      const std::vector<Transition>& outgoing = m.transitions.at(name);
      if (outgoing.empty()) continue;
      const std::size_t c = m.compartments_idx.at(name);
      if (std::all_of(state.begin() + c * G, state.begin() + (c + 1) * G, [](double v) { return v == 0.0; })) continue;
      core::Array2D rates(C, G, 0.0);
      for (const Transition& tr : outgoing) {
        const RateValue value = m.transition_functions.at(tr.kind).call(tr.params, data);
        const std::size_t target = m.compartments_idx.at(tr.target);
        for (std::size_t g = 0; g < G; ++g) {
          rates(target, g) +=
              std::holds_alternative<double>(value) ? std::get<double>(value) : std::get<std::vector<double>>(value)[g];
        }
      }
      std::vector<double> probs(C);
      for (std::size_t g = 0; g < G; ++g) {
        const double n = state[c * G + g];
        std::vector<double> column(C);
        for (std::size_t k = 0; k < C; ++k) column[k] = rates(k, g);
        std::vector<double> draw(C, 0.0);
        if (n > 0) {
          draw = multinomial(n, column, c, dt, linear, &rng, probs);
        } else {
          draw[c] = n;
        }
        std::vector<std::string> counted;
        for (const Transition& tr : outgoing) {
          if (std::find(counted.begin(), counted.end(), tr.name()) != counted.end()) continue;
          counted.push_back(tr.name());
          out.transitions[(t * names + m.transitions_idx.at(tr.name())) * G + g] +=
              draw[m.compartments_idx.at(tr.target)];
        }
        next[c * G + g] -= n - draw[c];
        for (std::size_t k = 0; k < C; ++k) {
          if (k != c) next[k * G + g] += draw[k];
        }
      }
    }
    state = next;
    std::copy(state.begin(), state.end(), out.states.begin() + static_cast<long>(t * C * G));
  }
  return out;
}

// The chain-multinomial process with the draws of each step in lockstep rounds: every source's
// rates and each group's conditional probabilities first (compartment order), then round r draws,
// for every source with an r-th target (its distinct targets in ascending order) and every group
// with trials left and a non-zero probability, Binomial(trials left, r-th conditional probability),
// all of a round in one binomial_lanes call in (source, group) order.
SimulationCounts lockstep_run(std::size_t T, const std::vector<const LayerMap*>& layers, const EpiModel& m,
                              const Definitions& definitions, const core::Array2D& initial, double dt, bool linear,
                              core::Rng& rng) {
  const std::size_t C = m.compartments.size(), G = m.population.Nk.size(), names = m.transitions_idx.size();
  SimulationCounts out = zero_counts(T, C, G, names);
  std::vector<double> state = initial.data;
  const RunData run = run_data(T, m, definitions, dt);
  // one source and group of a step
  struct Chain {
    std::size_t source, group;
    double n;
    bool movable;
    std::vector<std::size_t> targets;
    std::vector<double> cond, counts;
    std::int64_t remaining;
  };
  for (std::size_t t = 0; t < T; ++t) {
    const StepData data = step_data(run, t, layers[t], state.data());
    std::vector<Chain> chains;
    for (const std::string& name : m.compartments) {
      const std::vector<Transition>& outgoing = m.transitions.at(name);
      if (outgoing.empty()) continue;
      const std::size_t c = m.compartments_idx.at(name);
      if (std::all_of(state.begin() + c * G, state.begin() + (c + 1) * G, [](double v) { return v == 0.0; })) continue;
      core::Array2D rates(G, C, 0.0);
      std::vector<std::size_t> targets;
      for (const Transition& tr : outgoing) {
        const RateValue value = m.transition_functions.at(tr.kind).call(tr.params, data);
        const std::size_t target = m.compartments_idx.at(tr.target);
        if (target != c) targets.push_back(target);
        for (std::size_t g = 0; g < G; ++g) {
          rates(g, target) +=
              std::holds_alternative<double>(value) ? std::get<double>(value) : std::get<std::vector<double>>(value)[g];
        }
      }
      std::sort(targets.begin(), targets.end());
      targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
      for (std::size_t g = 0; g < G; ++g) {
        Chain chain{c, g, state[c * G + g], false, targets, std::vector<double>(C, 0.0), std::vector<double>(C, 0.0),
                    0};
        std::vector<double> probs(C);
        if (chain.n > 0) {
          chain.movable =
              multinomial_probabilities(&rates(g, 0), targets, c, dt, linear, probs.data(), chain.cond.data());
          chain.remaining = static_cast<std::int64_t>(chain.n);
        }
        chains.push_back(std::move(chain));
      }
    }
    for (std::size_t r = 0;; ++r) {
      std::vector<Chain*> lanes;
      bool any = false;
      for (Chain& chain : chains) {
        if (r >= chain.targets.size()) continue;
        any = true;
        if (chain.movable && chain.remaining > 0 && chain.cond[chain.targets[r]] != 0.0) lanes.push_back(&chain);
      }
      if (!any) break;
      std::vector<std::int64_t> n, x(lanes.size());
      std::vector<double> p;
      for (const Chain* chain : lanes) {
        n.push_back(chain->remaining);
        p.push_back(chain->cond[chain->targets[r]]);
      }
      core::binomial_lanes(rng, n.data(), p.data(), x.data(), lanes.size());
      for (std::size_t l = 0; l < lanes.size(); ++l) {
        lanes[l]->counts[lanes[l]->targets[r]] = static_cast<double>(x[l]);
        lanes[l]->remaining -= x[l];
      }
    }
    std::vector<double> next = state;
    for (const Chain& chain : chains) {
      const std::size_t c = chain.source, g = chain.group;
      const double stay =
          chain.movable ? static_cast<double>(chain.remaining) : (chain.n > 0 ? std::trunc(chain.n) : chain.n);
      std::vector<std::string> counted;
      for (const Transition& tr : m.transitions.at(m.compartments[c])) {
        if (std::find(counted.begin(), counted.end(), tr.name()) != counted.end()) continue;
        counted.push_back(tr.name());
        out.transitions[(t * names + m.transitions_idx.at(tr.name())) * G + g] +=
            chain.counts[m.compartments_idx.at(tr.target)];
      }
      next[c * G + g] -= chain.n - stay;
      for (std::size_t k : chain.targets) next[k * G + g] += chain.counts[k];
    }
    state = next;
    std::copy(state.begin(), state.end(), out.states.begin() + static_cast<long>(t * C * G));
  }
  return out;
}

EpiModel vseiarh_like() {
  population::Population pop("p");
  core::Array2D contacts(3, 3);
  const double values[3][3] = {{4.0, 2.0, 1.0}, {2.0, 5.0, 1.5}, {1.0, 1.5, 3.0}};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) contacts(i, j) = values[i][j];
  pop.add_contact_matrix(contacts, "home");
  pop.add_population(std::vector<double>{4000, 9000, 3000}, std::nullopt, true);
  EpiModel m("vseiarh", {"V", "S", "E", "I", "A", "R", "H"});
  m.add_transition("S", "E", "mediated", TransitionParams{"beta", "I"});
  m.add_transition("S", "E", "mediated", TransitionParams{"beta*ra", "A"});
  m.add_transition("E", "I", "spontaneous", "1./latent_period*(1 - pa)");
  m.add_transition("E", "A", "spontaneous", "1./latent_period*pa");
  m.add_transition("I", "R", "spontaneous", "1./infectious_period*(1 - ph)");
  m.add_transition("I", "H", "spontaneous", "1./infectious_period*ph");
  m.add_transition("A", "R", "spontaneous", "1./infectious_period");
  m.add_transition("R", "S", "spontaneous", 0.01);  // waning, a constant rate
  core::Array2D ph(1, 3);
  ph(0, 0) = 0.01, ph(0, 1) = 0.03, ph(0, 2) = 0.2;
  m.add_parameter(core::ParameterMap{
      {"beta", 0.06}, {"latent_period", 2.5}, {"infectious_period", 3.5}, {"pa", 0.35}, {"ra", 0.6}, {"ph", ph}});
  m.override_parameter(std::string("2020-02-01"), std::string("2020-02-20"), "beta", 0.02);
  m.set_population(std::move(pop));
  return m;
}

// The forecast's model: one mediated transition with a seasonal rate, probabilities by group.
EpiModel seirh_like() {
  population::Population pop("p");
  core::Array2D contacts(3, 3);
  const double values[3][3] = {{3.0, 1.0, 0.5}, {1.0, 4.0, 1.0}, {0.5, 1.0, 2.0}};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) contacts(i, j) = values[i][j];
  pop.add_contact_matrix(contacts, "home");
  pop.add_population(std::vector<double>{6000, 12000, 5000}, std::nullopt, true);
  EpiModel m("seirh", {"S", "E", "I", "R", "H"});
  m.add_transition("S", "E", "mediated", TransitionParams{"beta", "I"});
  m.add_transition("E", "I", "spontaneous", "1./latent_period");
  m.add_transition("I", "R", "spontaneous", "1./infectious_period*(1 - ph)");
  m.add_transition("I", "H", "spontaneous", "1./infectious_period*ph");
  core::Array2D ph(1, 3);
  ph(0, 0) = 0.002, ph(0, 1) = 0.02, ph(0, 2) = 0.1;
  m.add_parameter(core::ParameterMap{{"latent_period", 2.5}, {"infectious_period", 3.5}, {"ph", ph}});
  m.set_population(std::move(pop));
  return m;
}

struct LoopRun {
  EpiModel model;
  std::size_t T = 0;
  std::vector<const LayerMap*> layers;
  Definitions definitions;
  core::Array2D initial;

  LoopRun(EpiModel m, double dt, const core::ParameterMap& run_values, const InitialConditions& state)
      : model(std::move(m)) {
    const auto dates = compute_simulation_dates(std::string("2020-01-01"), std::string("2020-04-01"), std::nullopt, dt);
    T = dates.size();
    model.compute_contact_reductions(dates);
    for (std::size_t i = 0; i < model.Cs.size(); ++i) layers.push_back(&model.Cs.at(i));
    core::ParameterMap parameters = model.parameters;
    for (const auto& [name, value] : run_values) parameters.insert_or_assign(name, value);
    definitions = create_definitions(parameters, T, model.population.Nk.size());
    apply_overrides(definitions, model.overrides, dates);
    initial = apply_initial_conditions(model, state);
  }
};

// Both models draw every source in a batched mode, so their steps draw in lockstep rounds.
TEST(EngineStepLoop, DrawsWhatTheLiteralProcessDraws) {
  for (bool seirh : {false, true}) {
    for (bool linear : {false, true}) {
      for (double dt : {1.0, 0.25}) {
        SCOPED_TRACE(std::string(seirh ? "seirh " : "vseiarh ") + (linear ? "linear" : "exact") + " dt " +
                     std::to_string(dt));
        core::ParameterMap run_values;
        if (seirh) {
          core::Series beta(static_cast<std::size_t>(91 / dt) + 1);
          for (std::size_t k = 0; k < beta.size(); ++k) beta[k] = 0.09 * (0.8 + 0.2 * std::cos(0.05 * k * dt));
          run_values.insert_or_assign("beta", beta);
        }
        LoopRun run(seirh ? seirh_like() : vseiarh_like(), dt, run_values,
                    seirh ? InitialConditions{{"S", {5990, 11990, 4990}}, {"I", {10.0}}}
                          : InitialConditions{{"V", {100.0}}, {"S", {3990, 8990, 2990}}, {"I", {10.0}}});
        const EpiModel& m = run.model;
        ASSERT_EQ(run.definitions.at("beta").rows, run.T);

        core::Rng a(99), b(99);
        const SimulationCounts engine =
            stochastic_simulation(run.T, run.layers, m, run.definitions, run.initial, dt, linear, &a);
        const SimulationCounts literal =
            lockstep_run(run.T, run.layers, m, run.definitions, run.initial, dt, linear, b);
        ASSERT_EQ(engine.states.size(), literal.states.size());
        EXPECT_EQ(engine.states, literal.states);
        EXPECT_EQ(engine.transitions, literal.transitions);
        EXPECT_EQ(a.state(), b.state()) << "both used the same random numbers";
        double infections = 0.0, admissions = 0.0;
        for (std::size_t t = 0; t < run.T; ++t) {
          infections += engine.moved(t, m.transitions_idx.at("S_to_E"), 1);
          admissions += engine.moved(t, m.transitions_idx.at("I_to_H"), 2);
        }
        EXPECT_GT(infections, 100.0);
        EXPECT_GT(admissions, 0.0);
      }
    }
  }
}

// The bits of counts, so that NaNs and signed zeros compare too.
std::vector<std::uint64_t> bits_of(const std::vector<double>& values) {
  std::vector<std::uint64_t> bits(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) bits[i] = std::bit_cast<std::uint64_t>(values[i]);
  return bits;
}

// Counts that no ordinary run holds, written into the initial state past its checks: signed zeros,
// fractions of one individual, an infinity and a NaN. The batched forms must leave in the states
// and moves the bits that the literal process leaves.
TEST(EngineStepLoop, OddCountsGiveWhatTheLiteralProcessGives) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Count {
    std::string compartment;
    std::size_t group;
    double value;
  };
  struct Case {
    std::string name;
    bool seirh;
    InitialConditions state;
    std::vector<Count> odd;
  };
  const Case cases[] = {
      {"signed zeros and fractions in sources of one target and of two",
       true,
       {{"S", {5990, 11990, 0.0}}, {"I", {10.0, 0.0, 0.0}}, {"H", {0.0, 1.0, 2.0}}},
       {{"I", 1, -0.0}, {"I", 2, 0.5}, {"E", 0, -0.0}, {"E", 1, 0.5}, {"E", 2, -0.0}, {"H", 0, -0.0}, {"R", 1, -0.0}}},
      {"a NaN and infinities in a source of steady rates",
       false,
       {{"V", {100.0}}, {"S", {3990, 8990, 2990}}, {"I", {10.0}}},
       {{"R", 0, nan}, {"R", 1, -inf}, {"R", 2, -0.0}, {"V", 2, inf}}},
  };
  for (const Case& c : cases) {
    for (bool linear : {false, true}) {
      SCOPED_TRACE(c.name + (linear ? " linear" : " exact"));
      LoopRun run(c.seirh ? seirh_like() : vseiarh_like(), 1.0, core::ParameterMap{{"beta", 0.09}}, c.state);
      for (const Count& count : c.odd)
        run.initial(run.model.compartments_idx.at(count.compartment), count.group) = count.value;
      core::Rng a(31), b(31);
      const SimulationCounts engine =
          stochastic_simulation(run.T, run.layers, run.model, run.definitions, run.initial, 1.0, linear, &a);
      const SimulationCounts literal =
          lockstep_run(run.T, run.layers, run.model, run.definitions, run.initial, 1.0, linear, b);
      EXPECT_EQ(bits_of(engine.states), bits_of(literal.states));
      EXPECT_EQ(bits_of(engine.transitions), bits_of(literal.transitions));
      EXPECT_EQ(a.state(), b.state()) << "both used the same random numbers";
    }
  }
}

// Rounds of more lanes than one block of binomial_lanes, with lanes that draw nothing among them:
// twelve groups give the first round 60 lanes, and a group that nobody is in, and groups that hold
// nobody infectious or exposed for a while, leave lanes without trials in the middle of it. Blocks are
// counted over the drawing lanes alone, as lockstep_run draws them.
TEST(EngineStepLoop, RoundsWiderThanALaneBlockDrawWhatTheLiteralProcessDraws) {
  constexpr std::size_t kGroups = 12;
  population::Population pop("p");
  core::Array2D contacts(kGroups, kGroups);
  for (std::size_t i = 0; i < kGroups; ++i)
    for (std::size_t j = 0; j < kGroups; ++j)
      contacts(i, j) = i == j ? 3.0 : 0.4 / (1.0 + std::fabs(1.0 * i - 1.0 * j));
  pop.add_contact_matrix(contacts, "home");
  std::vector<double> sizes(kGroups), susceptible(kGroups), infectious(kGroups, 0.0);
  core::Array2D ph(1, kGroups);
  for (std::size_t g = 0; g < kGroups; ++g) {
    sizes[g] = 1e5 + 5e4 * static_cast<double>(g);
    infectious[g] = g % 4 == 0 ? 500.0 : 0.0;  // draws of large means, which take a first proposal
    susceptible[g] = g == 5 ? 0.0 : sizes[g] - infectious[g];
    ph(0, g) = 0.01 + 0.01 * static_cast<double>(g);
  }
  pop.add_population(sizes, std::nullopt, true);
  for (bool linear : {false, true}) {
    SCOPED_TRACE(linear ? "linear" : "exact");
    EpiModel m = vseiarh_like();
    m.set_population(pop);
    LoopRun run(std::move(m), 1.0, core::ParameterMap{{"ph", ph}},
                InitialConditions{{"S", susceptible}, {"I", infectious}});
    ASSERT_GT(5 * kGroups, core::kBinomialLaneBlock) << "the first round needs more than one block";
    core::Rng a(2024), b(2024);
    const SimulationCounts engine =
        stochastic_simulation(run.T, run.layers, run.model, run.definitions, run.initial, 1.0, linear, &a);
    const SimulationCounts literal =
        lockstep_run(run.T, run.layers, run.model, run.definitions, run.initial, 1.0, linear, b);
    EXPECT_EQ(engine.states, literal.states);
    EXPECT_EQ(engine.transitions, literal.transitions);
    EXPECT_EQ(a.state(), b.state()) << "both used the same random numbers";
  }
}

// Models that the loop cannot draw in its batched forms, so that some source takes the general
// form: a source with two transitions into one target and a second target whose rates change from
// step to step, a source with a transition back into itself, and a source whose probabilities
// fail in a group nobody ever enters. States, moves and the generator's state must all match.
TEST(EngineStepLoop, GeneralFormDrawsWhatTheLiteralProcessDraws) {
  struct Case {
    std::string name;
    bool seirh;
    InitialConditions state;
  };
  const Case cases[] = {
      {"two transitions into one target and a changing second target",
       false,
       {{"V", {100.0}}, {"S", {3990, 8990, 2990}}, {"I", {10.0}}, {"A", {4.0}}}},
      {"probabilities that fail in a group nobody enters",
       true,
       {{"S", {5990, 11990, 4990}}, {"I", {10.0}}, {"Q", {50.0, 70.0, 0.0}}}},
  };
  for (const Case& c : cases) {
    for (bool linear : {false, true}) {
      for (double dt : {1.0, 0.25}) {
        SCOPED_TRACE(c.name + (linear ? " linear" : " exact") + " dt " + std::to_string(dt));
        EpiModel m = c.seirh ? seirh_like() : vseiarh_like();
        if (c.seirh) {
          m.add_compartments("Q");
          m.add_transition("Q", "R", "spontaneous",
                           std::vector<double>{0.1, 0.2, std::numeric_limits<double>::quiet_NaN()});
        } else {
          // S already has two mediated transitions into E; a vaccination whose rate changes with
          // the day gives it a second target
          m.add_transition("S", "V", "spontaneous", "vaccination");
          m.add_transition("A", "A", "spontaneous", 0.3);  // into its own source: moves nobody
        }
        core::ParameterMap run_values{{"beta", 0.09}};
        if (!c.seirh) {
          core::Series vaccination(static_cast<std::size_t>(91 / dt) + 1);
          for (std::size_t k = 0; k < vaccination.size(); ++k) vaccination[k] = 0.002 * static_cast<double>(k % 7);
          run_values.insert_or_assign("vaccination", vaccination);
        }
        LoopRun run(std::move(m), dt, run_values, c.state);
        core::Rng a(123), b(123);
        const SimulationCounts engine =
            stochastic_simulation(run.T, run.layers, run.model, run.definitions, run.initial, dt, linear, &a);
        const SimulationCounts literal =
            reference_run(run.T, run.layers, run.model, run.definitions, run.initial, dt, linear, b);
        ASSERT_EQ(engine.states.size(), literal.states.size());
        EXPECT_EQ(engine.states, literal.states);
        EXPECT_EQ(engine.transitions, literal.transitions);
        EXPECT_EQ(a.state(), b.state()) << "both used the same random numbers";
        // the general form's sources really moved people
        const std::string name = c.seirh ? "Q_to_R" : "S_to_V";
        double moved = 0.0;
        for (std::size_t t = 0; t < run.T; ++t) moved += engine.moved(t, run.model.transitions_idx.at(name), 1);
        EXPECT_GT(moved, 0.0);
      }
    }
  }
}

// A run fails where the literal process fails: a rate that gives no valid probability fails once
// its group holds individuals, never in a group nobody enters, and a group holding more
// individuals than one draw can take fails after the groups before it have drawn. (Probabilities
// are all worked out before a source draws, so a failing probability leaves the source's earlier
// groups undrawn, unlike the literal process.)
TEST(EngineStepLoop, FailsWhereTheLiteralProcessFails) {
  struct Case {
    std::string name;
    InitialConditions state;
    std::string message;  // empty: the run ends without failing
    bool same_draws;      // the generator ends where the literal process leaves it
  };
  const Case cases[] = {
      {"bad rate in a group nobody enters",
       {{"S", {5990, 11990, 4990}}, {"I", {10.0}}, {"Q", {5.0, 5.0, 0.0}}},
       "",
       true},
      {"bad rate in a group somebody enters",
       {{"S", {5990, 11990, 4990}}, {"I", {10.0}}, {"Q", {5.0, 5.0, 3.0}}},
       "Transition probabilities must be non-negative numbers, got -1 for compartment 3",
       false},
      {"too many individuals in the second group",
       {{"S", {5990, 11990, 4990}}, {"I", {10.0}}, {"Q", {5.0, 0.0, 0.0}}, {"E", {20.0, 1e19, 3.0}}},
       "Too many individuals for one draw: 1e+19",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EpiModel m = seirh_like();
    m.add_compartments("Q");
    m.add_transition("Q", "R", "spontaneous", std::vector<double>{0.1, 0.2, -1.0});
    LoopRun run(std::move(m), 1.0, core::ParameterMap{{"beta", 0.09}}, c.state);
    core::Rng a(7), b(7);
    std::string engine_error, literal_error;
    try {
      stochastic_simulation(run.T, run.layers, run.model, run.definitions, run.initial, 1.0, true, &a);
    } catch (const core::InvalidValueError& e) {
      engine_error = e.what();
    }
    try {
      reference_run(run.T, run.layers, run.model, run.definitions, run.initial, 1.0, true, b);
    } catch (const core::InvalidValueError& e) {
      literal_error = e.what();
    }
    EXPECT_EQ(engine_error, c.message);
    EXPECT_EQ(literal_error, c.message);
    if (c.same_draws) {
      EXPECT_EQ(a.state(), b.state()) << "both made the same draws";
    }
  }
}

}  // namespace
}  // namespace model
