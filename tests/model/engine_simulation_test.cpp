/*
 * Builds two small compartment models over three age groups, runs them through the simulator with
 * fixed seeds, and checks the resulting trajectories. Small populations give exact comparisons of
 * counts, very large ones a comparison with a deterministic recursion. Many tests run the same
 * setup twice, by another route or in another order, and demand equal results; this works only
 * because the generator is rebuilt or reseeded before each of the two runs. The later tests reuse
 * workspaces and nest runs inside rate functions, so state carried from one run to the next would
 * show up as a difference.
 */
#include "model/simulation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "model/epimodel.hpp"
#include "model/multinomial.hpp"
#include "model/simulation_results.hpp"
#include "model/workspace.hpp"

namespace model {
namespace {

// A three-group population with one dense contact layer whose leading eigenvalue is near 10.
population::Population three_groups(std::vector<double> sizes,
                                    std::vector<std::string> names = {"young", "adult", "old"}) {
  // The contact matrix is fixed at 3 x 3, so both sizes and names must hold three entries. Callers
  // change the names only where the naming of the output series is under test.
  population::Population pop("test");
  core::Array2D contacts(3, 3);
  const double values[3][3] = {{4.0, 2.0, 1.0}, {2.0, 5.0, 1.5}, {1.0, 1.5, 3.0}};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) contacts(i, j) = values[i][j];
  pop.add_contact_matrix(contacts, "all");
  pop.add_population(std::move(sizes), std::move(names), true);
  return pop;
}

// Nothing flows back into S and nothing leaves R or H, so S can only fall while R and H can only
// grow. The large-population test writes this flow out by hand with the same four parameter
// values, so a change here must be repeated there.
EpiModel seirh(population::Population pop) {
  EpiModel model("seirh", {"S", "E", "I", "R", "H"},
                 {{"beta", 0.05}, {"latent_period", 3.0}, {"infectious_period", 4.0}, {"ph", 0.02}});
  model.add_transition("S", "E", "mediated", TransitionParams{"beta", "I"});
  model.add_transition("E", "I", "spontaneous", "1./latent_period");
  model.add_transition("I", "R", "spontaneous", "1./infectious_period*(1 - ph)");
  model.add_transition("I", "H", "spontaneous", "1./infectious_period*ph");
  model.set_population(std::move(pop));
  return model;
}

EpiModel vseiarh(population::Population pop) {
  EpiModel model(
      "vseiarh", {"V", "S", "E", "I", "A", "R", "H"},
      {{"beta", 0.05}, {"latent_period", 3.0}, {"infectious_period", 4.0}, {"ph", 0.02}, {"pa", 0.4}, {"ra", 0.5}});
  model.add_transition("S", "E", "mediated", TransitionParams{"beta", "I"});
  model.add_transition("S", "E", "mediated", TransitionParams{"beta*ra", "A"});
  model.add_transition("E", "I", "spontaneous", "1./latent_period*(1 - pa)");
  model.add_transition("E", "A", "spontaneous", "1./latent_period*pa");
  model.add_transition("I", "R", "spontaneous", "1./infectious_period*(1 - ph)");
  model.add_transition("I", "H", "spontaneous", "1./infectious_period*ph");
  model.add_transition("A", "R", "spontaneous", "1./infectious_period");
  model.set_population(std::move(pop));
  return model;
}

// Runs the action and compares the whole message, not a part of it. The handler for Error has to
// stand before the one for std::exception, which would otherwise catch the expected error as well.
// Classes derived from Error are accepted too, since the catch is by reference to the base.
template <typename Error>
void expect_error(const std::function<void()>& action, const std::string& message) {
  try {
    action();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), message);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "other error: " << e.what() << ", expected: " << message;
  }
}

// People only move between compartments, so in each group the compartments must add up to the
// group's size on each date. The cases cover both ways of turning a rate into a probability, and a
// step shorter than a day.
TEST(EngineSimulation, GroupsKeepTheirSizeAndCountsStayWholeAndNonNegative) {
  struct Case {
    std::string name;
    bool vseiarh;
    bool linear;
    double dt;
  };
  const Case cases[] = {
      {"seirh exact daily", false, false, 1.0},
      {"seirh linear daily", false, true, 1.0},
      {"vseiarh exact daily", true, false, 1.0},
      {"vseiarh linear half-day", true, true, 0.5},
  };
  // Whole numbers of this size are exact in a double, and so are their sums, which is why the
  // totals below can be compared with ASSERT_EQ instead of a tolerance.
  const std::vector<double> sizes = {30000, 50000, 20000};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EpiModel model = c.vseiarh ? vseiarh(three_groups(sizes)) : seirh(three_groups(sizes));
    core::Rng rng(12345);
    SimulateOptions options;
    options.end_date = std::string("2020-07-01");
    options.dt = c.dt;
    // Without resampling the trajectory keeps one entry per step, so the half-day case is checked
    // at each half day and the infections summed below are not merged into longer periods.
    options.resample_frequency = std::nullopt;
    options.apply_linear_approximation = c.linear;
    options.rng = &rng;
    options.percentage_in_agents = 0.002;
    const Trajectory trajectory = simulate(model, options);
    const std::vector<std::string> groups = {"young", "adult", "old"};
    double infected_total = 0.0;
    for (std::size_t k = 0; k < trajectory.dates.size(); ++k) {
      for (std::size_t g = 0; g < groups.size(); ++g) {
        double sum = 0.0;
        for (const std::string& compartment : model.compartments) {
          const double v = trajectory.compartments.at(compartment + "_" + groups[g])[k];
          // ASSERT rather than EXPECT stops at the first bad count. One wrong step usually spoils
          // the dates after it, and the loops would otherwise print a failure for each of them.
          ASSERT_GE(v, 0.0) << compartment << " at " << k;
          ASSERT_EQ(v, std::trunc(v));
          sum += v;
        }
        ASSERT_EQ(sum, sizes[g]) << "group " << groups[g] << " at date " << k;
      }
      infected_total += trajectory.transitions.at("S_to_E_total")[k];
    }
    // A run in which nobody was infected would pass the checks above without testing much. More
    // than 1000 infections among 100000 people shows that the flows were really exercised.
    EXPECT_GT(infected_total, 1000.0) << "the epidemic should take off";
  }
}

// S has no inflow, so what leaves S in a step is what the step's S_to_E counts, once, even though
// two transitions (through I and through A) share that name.
TEST(EngineSimulation, SharedTransitionNameCountsEachMoveOnce) {
  EpiModel model = vseiarh(three_groups({30000, 50000, 20000}));
  core::Rng rng(777);
  SimulateOptions options;
  options.end_date = std::string("2020-04-30");
  options.rng = &rng;
  options.percentage_in_agents = 0.002;
  const Trajectory trajectory = simulate(model, options);
  const std::vector<double>& s = trajectory.compartments.at("S_total");
  const std::vector<double>& infections = trajectory.transitions.at("S_to_E_total");
  // The starting state is not part of the trajectory: its first entry is already the state after
  // the first step. It is therefore rebuilt here from the same 0.002 the run was given, so that
  // the first difference has something to start from.
  const InitialConditions initial = model.create_default_initial_conditions(0.002);
  double previous = 0.0;
  for (double v : initial.at("S")) previous += v;
  double moved = 0.0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    // If both S_to_E transitions reported the combined flow, the recorded infections would exceed
    // the fall in S; if one replaced the other, they would fall short. Exact equality on each date
    // rules out both.
    ASSERT_EQ(previous - s[k], infections[k]) << "date " << k;
    previous = s[k];
    moved += infections[k];
  }
  EXPECT_GT(moved, 0.0);
}

// With groups of 10^8 the chain-multinomial run follows the recursion of its own exact-mode
// step probabilities closely: the relative noise of a count of N is about 1/sqrt(N).
TEST(EngineSimulation, LargePopulationFollowsTheDeterministicRecursion) {
  const std::vector<double> sizes = {1e8, 2e8, 1.5e8};
  EpiModel model = seirh(three_groups(sizes));
  // These repeat the defaults set in seirh. The recursion does not read them from the model, so
  // the two places must agree.
  const double beta = 0.05, latent = 3.0, infectious = 4.0, ph = 0.02;
  const std::size_t G = 3, T = 240;
  const core::Array2D& contacts = model.population.contact_matrices.at("all");

  InitialConditions initial;
  initial.insert_or_assign("S", std::vector<double>{sizes[0] - 1e6, sizes[1] - 1e6, sizes[2] - 1e6});
  initial.insert_or_assign("I", std::vector<double>{1e6});
  core::Rng rng(31337);
  SimulateOptions options;
  options.start_date = std::string("2021-01-01");
  // Both end dates are simulated, so 240 entries need an end date only 239 days after the start.
  options.end_date = core::add_days(core::make_datetime(2021, 1, 1), static_cast<double>(T - 1));
  options.initial_conditions_dict = initial;
  options.resample_frequency = std::nullopt;
  options.rng = &rng;
  const Trajectory run = simulate(model, options);
  ASSERT_EQ(run.dates.size(), T);

  // The same step, in expectation: every flow is its source count times its exact-mode probability.
  std::vector<double> S(G), E(G, 0.0), I(G, 1e6), R(G, 0.0), H(G, 0.0);
  for (std::size_t g = 0; g < G; ++g) S[g] = sizes[g] - 1e6;
  // A rate r held over one day moves a share 1 - exp(-r): about 0.283 for E and 0.221 for I. Using
  // expm1 keeps the digits that 1 - exp(-r) would lose for a small r.
  const double leave_E = -std::expm1(-1.0 / latent), leave_I = -std::expm1(-1.0 / infectious);
  double worst = 0.0, peak_I = 0.0;
  for (std::size_t t = 0; t < T; ++t) {
    std::vector<double> infections(G);
    for (std::size_t g = 0; g < G; ++g) {
      double force = 0.0;
      for (std::size_t j = 0; j < G; ++j) force += contacts(g, j) * I[j] / sizes[j];
      // In the first step the young group has force 4 * 0.01 + 2 * 0.005 + 1 * 0.00667 = 0.0567.
      // Times beta this is 0.00283, which moves about 280000 of its 9.9e7 susceptibles.
      infections[g] = S[g] * -std::expm1(-beta * force);
    }
    double totals[5] = {0, 0, 0, 0, 0};
    for (std::size_t g = 0; g < G; ++g) {
      // Both flows are taken from the counts at the start of the step, before the lines below
      // change E and I. Otherwise somebody infected in this step could also fall ill in it, which
      // the simulated step does not allow.
      const double onset = E[g] * leave_E, ending = I[g] * leave_I;
      S[g] -= infections[g];
      E[g] += infections[g] - onset;
      I[g] += onset - ending;
      R[g] += ending * (1 - ph);
      H[g] += ending * ph;
      totals[0] += S[g], totals[1] += E[g], totals[2] += I[g], totals[3] += R[g], totals[4] += H[g];
    }
    peak_I = std::max(peak_I, totals[2]);
    const char* names[5] = {"S_total", "E_total", "I_total", "R_total", "H_total"};
    for (int c = 0; c < 5; ++c) {
      // At 1e6 people the relative noise is about 0.001, so the limit of 0.01 below leaves roughly
      // ten times that. Compartments such as E and H start at zero, where dividing by the expected
      // count would be meaningless.
      if (totals[c] < 1e6) continue;  // small counts carry a larger relative noise
      const double relative = std::fabs(run.compartments.at(names[c])[t] / totals[c] - 1.0);
      worst = std::max(worst, relative);
      ASSERT_LT(relative, 0.01) << names[c] << " at step " << t;
    }
  }
  // The last two checks keep the comparison honest: if the epidemic died out early, most
  // compartments would barely move and agreement would say little.
  EXPECT_GT(peak_I, 1e7) << "the recursion should describe a whole epidemic";
  EXPECT_LT(S[0] / sizes[0], 0.5) << "the epidemic should have run its course";
  RecordProperty("worst_relative_deviation", std::to_string(worst));
}

// Each case alters one thing in an otherwise valid run and compares the full text of the error, so
// rewording a message in the simulator means changing it here as well.
TEST(EngineSimulation, FailuresCarryTheirMessages) {
  const std::vector<double> sizes = {3000, 5000, 2000};
  struct Case {
    std::string name;
    std::function<void()> run;
    std::string message;
  };
  // The options hold a pointer to the caller's generator. It is passed by reference so that the
  // pointer refers to an object that outlives the returned options.
  auto options_for = [](core::Rng& rng) {
    SimulateOptions options;
    options.end_date = std::string("2020-02-01");
    options.rng = &rng;
    return options;
  };
  core::Rng rng(9);
  const Case invalid[] = {
      {"no transitions",
       [&] {
         EpiModel empty("empty", {"S", "I"});
         simulate(empty, options_for(rng));
       },
       "The model has no transitions defined. Please add transitions before running simulations."},
      {"a text as a further named value",
       [&] {
         EpiModel model = seirh(three_groups(sizes));
         SimulateOptions options = options_for(rng);
         options.parameters.insert_or_assign("beta", std::string("high"));
         simulate(model, options);
       },
       "Unsupported type for parameter 'beta': str"},
      {"initial condition of the wrong length",
       [&] {
         EpiModel model = seirh(three_groups(sizes));
         SimulateOptions options = options_for(rng);
         // Two values fit neither accepted form, which is one value for the whole model or one for
         // each of the three groups.
         options.initial_conditions_dict = InitialConditions{{"S", {1.0, 2.0}}};
         simulate(model, options);
       },
       "The initial condition of compartment 'S' has 2 values, expected 1 or 3 (one per group)"},
      {"linear probabilities above 1",
       [&] {
         EpiModel model = seirh(three_groups(sizes));
         SimulateOptions options = options_for(rng);
         options.apply_linear_approximation = true;
         // A latent period of 0.5 days gives a rate of 2 per day. The linear approximation uses
         // rate times step as the probability, so a one-day step yields 2, the number in the
         // message. The next line puts people into E so that there is somebody to draw for.
         options.parameters.insert_or_assign("latent_period", 0.5);
         options.initial_conditions_dict = InitialConditions{{"E", {10.0}}};
         simulate(model, options);
       },
       "Transition probabilities must not add up to more than 1, got 2"},
      {"too few dates to tell their frequency",
       [&] {
         EpiModel model = seirh(three_groups(sizes));
         SimulateOptions options = options_for(rng);
         // The default start is 2020-01-01, so this leaves two daily dates, one fewer than the
         // frequency check needs.
         options.end_date = std::string("2020-01-02");
         simulate(model, options);
       },
       "Need at least 3 dates to infer frequency"},
      {"a step that is not positive",
       [&] {
         EpiModel model = seirh(three_groups(sizes));
         SimulateOptions options = options_for(rng);
         options.dt = 0.0;
         simulate(model, options);
       },
       "dt must be a positive number of days, got 0"},
  };
  for (const Case& c : invalid) {
    SCOPED_TRACE(c.name);
    expect_error<core::InvalidValueError>(c.run, c.message);
  }
  // A kind without a rate function fails only once its source holds individuals.
  EpiModel model = seirh(three_groups(sizes));
  // Adding the transition is accepted although no function is registered under the name
  // quarantine. With the default starting state Q is empty, so the lookup is not reached and the
  // run succeeds.
  model.add_compartments("Q");
  model.add_transition("Q", "R", "quarantine", 0.1);
  SimulateOptions options = options_for(rng);
  EXPECT_NO_THROW(simulate(model, options));
  // Five people in Q of the last group alone are enough to make the run look up the rate function.
  // The error text is the bare missing key in quotes.
  options.initial_conditions_dict = InitialConditions{{"S", {1000.0}}, {"I", {10.0}}, {"Q", {0.0, 0.0, 5.0}}};
  expect_error<core::MissingKeyError>([&] { simulate(model, options); }, "'quarantine'");
}

// Covers a request for zero runs, a weekly collection of three runs, and a run that fails. One
// generator serves them all and moves on from run to run.
TEST(EngineSimulation, RunSimulationsCollectsRunsAndWrapsFailures) {
  EpiModel model = seirh(three_groups({3000, 5000, 2000}));
  core::Rng rng(4);
  const SimulationResults none =
      model.run_simulations(std::string("2020-01-01"), std::string("2020-02-01"), std::nullopt, 0, 0.01, 1.0,
                            std::string("D"), "last", "sum", "ffill", false, &rng);
  EXPECT_EQ(none.Nsim(), 0u);
  EXPECT_TRUE(none.get_stacked_compartments().empty());

  const SimulationResults three =
      model.run_simulations(std::string("2020-01-01"), std::string("2020-02-29"), std::nullopt, 3, 0.01, 1.0,
                            std::string("W-SAT"), "last", "sum", "ffill", false, &rng);
  ASSERT_EQ(three.Nsim(), 3u);
  // The run starts on a Wednesday, so its first week is a short one that ends on Saturday 4
  // January. The last date, 29 February, is a Saturday itself and closes its own week.
  EXPECT_EQ(three.dates().front(), core::make_datetime(2020, 1, 4));
  EXPECT_EQ(three.dates().back(), core::make_datetime(2020, 2, 29));
  EXPECT_EQ(three.parameters, model.parameters);
  // The runs continue one stream of random numbers. If the generator were reset for each run, the
  // trajectories would be identical and the collection would hold a single sample three times.
  EXPECT_NE(three.trajectories[0].compartments, three.trajectories[1].compartments) << "runs differ";

  // Two values cannot cover the 32 days from 1 January to 1 February, both included, which is the
  // length the message reports.
  model.add_parameter("beta", core::ParamValue(core::Series{1.0, 2.0}));
  try {
    model.run_simulations(std::string("2020-01-01"), std::string("2020-02-01"), std::nullopt, 2, 0.01, 1.0,
                          std::string("D"), "last", "sum", "ffill", false, &rng);
    ADD_FAILURE() << "no error";
  } catch (const core::RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Simulation failed: The length of the 1D iterable for parameter 'beta' is smaller than simulation "
              "length (32).");
    try {
      // The call rethrows the error stored inside e, and simply returns if there is none. The
      // failure on the next line is therefore reached just when the original cause was lost.
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "the failure is not attached";
    } catch (const core::InvalidValueError& cause) {
      EXPECT_EQ(std::string(cause.what()).substr(0, 20), "The length of the 1D");
    }
  }
}

// Dates, resampling decisions and the per-run parameter arrays.
TEST(EngineSimulation, DatesResamplingAndRunParameters) {
  EXPECT_EQ(compute_simulation_dates(std::string("2020-01-01"), std::string("2020-12-31")).size(), 366u);
  // Three-day steps give 1, 4, 7 and 10 January. The next would be the 13th, past the end, so the
  // last date can lie before the requested one.
  const auto thirds = compute_simulation_dates(std::string("2020-01-01"), std::string("2020-01-11"), std::nullopt, 3.0);
  ASSERT_EQ(thirds.size(), 4u);
  EXPECT_EQ(thirds.back(), core::make_datetime(2020, 1, 10));

  EpiModel model = seirh(three_groups({3000, 5000, 2000}));
  core::Rng rng(21);
  SimulateOptions options;
  options.rng = &rng;
  options.percentage_in_agents = 0.01;
  const Trajectory year = simulate(model, options);
  EXPECT_EQ(year.dates.size(), 366u);
  EXPECT_EQ(year.compartments.at("S_total").size(), 366u);
  // Series are ordered by compartment or transition, and within each by group with the total last.
  // The first key is thus the first compartment's first group, and the last key is the total of
  // the transition added last.
  EXPECT_EQ(year.compartments.keys().front(), "S_young");
  EXPECT_EQ(year.transitions.keys().back(), "I_to_H_total");

  options.end_date = std::string("2020-01-11");
  options.dt = 0.5;
  const Trajectory halves = simulate(model, options);  // 21 half-day dates, resampled to 11 days
  EXPECT_EQ(halves.dates.size(), 11u);
  // Resampling shortens the output series but not the parameter arrays, which keep one row per
  // step: 10 days of two steps plus the starting date make 21.
  EXPECT_EQ(halves.parameters->at("beta").rows, 21u);

  // A further named value is a parameter of that run only; each run installs new arrays.
  options.dt = 1.0;
  options.parameters.insert_or_assign("beta", 0.5);
  const Trajectory boosted = simulate(model, options);
  EXPECT_EQ(std::get<double>(model.parameters.at("beta")), 0.05);
  EXPECT_EQ(boosted.parameters->at("beta")(0, 0), 0.5);
  // Both sides are pointers, so this checks that the model and the latest trajectory share one set
  // of arrays, not that two sets look alike. The next two lines show that the first trajectory
  // still has its own, with the old value and length.
  EXPECT_EQ(model.definitions, boosted.parameters);
  EXPECT_EQ(year.parameters->at("beta")(0, 0), 0.05);
  EXPECT_EQ(year.parameters->at("beta").rows, 366u);
}

// Runs on one thread share their count arrays; a run must owe nothing to the runs before it, however
// different they were: the same runs in the reverse order give the same trajectories.
TEST(EngineSimulation, ARunOwesNothingToEarlierRuns) {
  struct Run {
    bool seirh;
    std::uint64_t seed;
    double beta;
    std::optional<InitialConditions> state;
  };
  // The list mixes the two models, several strengths of infection and given or default starting
  // states, so neighbouring runs leave very different counts behind. With beta at 0 nobody is
  // infected, and leftovers in the counts would stand out.
  const std::vector<Run> runs = {
      {true, 5, 0.05, std::nullopt},
      {true, 6, 0.5, std::nullopt},
      {false, 7, 0.3, std::nullopt},
      {true, 8, 0.0, InitialConditions{{"S", {2990, 5000, 2000}}, {"E", {10.0, 0.0, 0.0}}, {"I", {0.0, 0.0, 4.0}}}},
      {true, 9, 0.1, InitialConditions{{"S", {3000, 5000, 1990}}, {"I", {0.0, 0.0, 10.0}}}},
  };
  EpiModel seirh_model = seirh(three_groups({3000, 5000, 2000}));
  EpiModel vseiarh_model = vseiarh(three_groups({3000, 5000, 2000}));
  // A new generator per call makes the result depend on the run's own seed and not on its place in
  // the order. The two models are shared between calls, so they are part of what must not carry
  // anything over.
  auto simulate_run = [&](const Run& r) {
    core::Rng rng(r.seed);
    SimulateOptions options;
    options.rng = &rng;
    options.end_date = std::string("2020-05-01");
    options.parameters.insert_or_assign("beta", r.beta);
    options.initial_conditions_dict = r.state;
    return simulate(r.seirh ? seirh_model : vseiarh_model, options);
  };
  std::vector<Trajectory> first;
  for (const Run& r : runs) first.push_back(simulate_run(r));
  // The test compares i before lowering it, so the body sees 4 down to 0 and the unsigned index
  // never has to be negative. Run 4 is repeated right after itself, and the others follow a
  // different run than they did the first time.
  for (std::size_t i = runs.size(); i-- > 0;) {
    SCOPED_TRACE("run " + std::to_string(i));
    const Trajectory again = simulate_run(runs[i]);
    EXPECT_EQ(again.compartments, first[i].compartments);
    EXPECT_EQ(again.transitions, first[i].transitions);
  }
  EXPECT_GT(first[0].compartments.at("H_total").back(), 0.0);
}

// A parameter given as one number but overridden over some dates is read date by date: the run is the
// run whose parameter holds the overridden values as a series.
TEST(EngineSimulation, AnOverriddenNumberIsReadDateByDate) {
  const auto dates = compute_simulation_dates(std::string("2020-01-01"), std::string("2020-04-01"));
  EpiModel overridden = seirh(three_groups({3000, 5000, 2000}));
  overridden.override_parameter(std::string("2020-02-01"), std::string("2020-02-20"), "beta", 0.3);
  overridden.override_parameter(std::string("2020-01-10"), std::string("2020-03-01"), "latent_period", 1.5);
  EpiModel plain = seirh(three_groups({3000, 5000, 2000}));
  core::Series beta(dates.size()), latent(dates.size());
  for (std::size_t i = 0; i < dates.size(); ++i) {
    // An override covers both of its end dates, so the hand-made series must include 1 and 20
    // February. Being off by one day would change the probabilities there, and with them the
    // draws.
    const bool february = dates[i] >= core::make_datetime(2020, 2, 1) && dates[i] <= core::make_datetime(2020, 2, 20);
    const bool window = dates[i] >= core::make_datetime(2020, 1, 10) && dates[i] <= core::make_datetime(2020, 3, 1);
    beta[i] = february ? 0.3 : 0.05;
    latent[i] = window ? 1.5 : 3.0;
  }
  auto run = [&](EpiModel& model, bool series) {
    core::Rng rng(17);
    SimulateOptions options;
    options.rng = &rng;
    options.end_date = std::string("2020-04-01");
    if (series) {
      options.parameters.insert_or_assign("beta", beta);
      options.parameters.insert_or_assign("latent_period", latent);
    }
    return simulate(model, options);
  };
  // Equal seeds give equal counts only if both runs use the same probabilities on each date, so
  // exact equality is a strict check of the reading of the overrides.
  const Trajectory a = run(overridden, false);
  const Trajectory b = run(plain, true);
  EXPECT_EQ(a.compartments, b.compartments);
  EXPECT_EQ(a.transitions, b.transitions);
}

// Naming the output series builds those alone, each with the values it has among all of them, in
// output order, from the same draws; a name of no series is refused before anything is drawn.
TEST(EngineSimulation, OutputSeriesBuildsOnlyTheNamedSeries) {
  struct Case {
    std::string name;
    std::vector<std::string> groups;
    std::optional<std::string> frequency;
    std::vector<std::string> wanted;
    std::vector<std::string> compartments;  // expected keys, in order
    std::vector<std::string> transitions;
  };
  const Case cases[] = {
      {"forecast", {"young", "adult", "old"}, "W-SAT", {"I_to_H_total"}, {}, {"I_to_H_total"}},
      {"daily, mixed and out of order",
       {"young", "adult", "old"},
       std::nullopt,
       {"I_to_H_total", "E_total", "S_young", "E_total", "S_to_E_old"},
       {"S_young", "E_total"},
       {"S_to_E_old", "I_to_H_total"}},
      {"monthly compartments", {"young", "adult", "old"}, "M", {"H_adult", "R_total"}, {"R_total", "H_adult"}, {}},
      // "S_total" is made twice (group and total): it keeps its first place and its last value.
      {"a group named total",
       {"young", "total", "old"},
       "W-SAT",
       {"S_total", "E_to_I_total"},
       {"S_total"},
       {"E_to_I_total"}},
      {"nothing", {"young", "adult", "old"}, "W-SAT", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EpiModel model = seirh(three_groups({30000, 50000, 20000}, c.groups));
    core::Rng rng(5);
    SimulateOptions options;
    options.end_date = std::string("2020-04-30");
    options.rng = &rng;
    options.percentage_in_agents = 0.01;
    options.resample_frequency = c.frequency;
    const Trajectory all = simulate(model, options);
    // Taking one more number after the run serves as a fingerprint of the generator. If the run
    // with fewer series used more or fewer draws, the number compared below would differ.
    const auto after_all = rng();
    rng.reseed(5);
    options.output_series = c.wanted;
    const Trajectory some = simulate(model, options);
    EXPECT_EQ(rng(), after_all);
    EXPECT_EQ(some.compartments.keys(), c.compartments);
    EXPECT_EQ(some.transitions.keys(), c.transitions);
    for (const auto& [name, values] : some.compartments) EXPECT_EQ(values, all.compartments.at(name)) << name;
    for (const auto& [name, values] : some.transitions) EXPECT_EQ(values, all.transitions.at(name)) << name;
    EXPECT_EQ(some.dates, all.dates);
    EXPECT_EQ(some.compartment_idx, all.compartment_idx);
    EXPECT_EQ(some.transitions_idx, all.transitions_idx);
  }

  EpiModel model = seirh(three_groups({3000, 5000, 2000}));
  core::Rng rng(5);
  SimulateOptions options;
  options.end_date = std::string("2020-02-01");
  options.rng = &rng;
  // The names fail for different reasons: an unknown compartment, a compartment without a group, a
  // group number where the population has group names, and a transition without a group. A valid
  // name stands before each, so the check has to look past the first entry.
  for (const std::string bad : {"I_to_X_total", "S", "S_0", "I_to_H"}) {
    SCOPED_TRACE(bad);
    options.output_series = std::vector<std::string>{"I_to_H_total", bad};
    rng.reseed(5);
    expect_error<core::InvalidValueError>([&] { simulate(model, options); }, "Unknown output series '" + bad + "'");
    core::Rng fresh(5);
    EXPECT_EQ(rng(), fresh());  // nothing drawn
  }
}

// Runs one after another on a thread keep their dates and periods between them: each run must
// still get the dates and periods of its own options, and the checks of its own resampling.
TEST(EngineSimulation, EachRunGetsTheCalendarOfItsOwnOptions) {
  EpiModel model = seirh(three_groups({3000, 5000, 2000}));
  core::Rng rng(3);
  SimulateOptions options;
  options.start_date = std::string("2020-01-01");
  options.end_date = std::string("2020-03-01");
  options.rng = &rng;
  options.resample_frequency = std::string("W-SAT");
  const Trajectory weekly = simulate(model, options);
  // Nine Saturdays fall between 4 January and 29 February. Sunday 1 March opens a tenth week,
  // labelled 7 March, although the run ends before that date.
  ASSERT_EQ(weekly.dates.size(), 10u);
  EXPECT_EQ(weekly.dates.front(), core::make_datetime(2020, 1, 4));

  options.fill_method = "nearest";
  expect_error<core::InvalidValueError>([&] { simulate(model, options); },
                                        "fill_method must be one of ['ffill', 'bfill', 'interpolate']");
  options.resample_frequency = std::string("X");  // the fill method is refused first
  expect_error<core::InvalidValueError>([&] { simulate(model, options); },
                                        "fill_method must be one of ['ffill', 'bfill', 'interpolate']");
  options.resample_frequency = std::string("D");  // nothing resampled: the fill method is never read
  // Daily output of daily steps has nothing to merge, so the wrong fill method set above goes
  // unnoticed. The 61 dates are 31 + 29 + 1.
  EXPECT_EQ(simulate(model, options).dates.size(), 61u);
  options.fill_method = "ffill";
  options.resample_frequency = std::string("X");
  expect_error<core::InvalidValueError>([&] { simulate(model, options); }, "Invalid frequency: X");

  options.resample_frequency = std::string("M");
  const Trajectory monthly = simulate(model, options);
  EXPECT_EQ(monthly.dates,
            (std::vector<core::DateTime>{core::make_datetime(2020, 1, 31), core::make_datetime(2020, 2, 29),
                                         core::make_datetime(2020, 3, 31)}));
  // Shortening the run must drop March from the kept periods: with one day of February left, two
  // month ends remain.
  options.end_date = std::string("2020-02-01");
  EXPECT_EQ(simulate(model, options).dates.size(), 2u);
  options.resample_frequency = std::nullopt;
  options.dt = 0.5;
  EXPECT_EQ(simulate(model, options).dates,
            compute_simulation_dates(options.start_date, options.end_date, std::nullopt, 0.5));
  options.dt = 1.0;
  options.resample_frequency = std::string("W-SAT");
  // 1 February is a Saturday, so the shorter run ends exactly on the fifth weekly label and its
  // dates are the first five of the earlier run.
  EXPECT_EQ(simulate(model, options).dates,
            (std::vector<core::DateTime>(weekly.dates.begin(), weekly.dates.begin() + 5)));
}

// A rate function may run another model: the inner runs, with other dates, resampling and
// sizes, leave the outer run's buffers, dates and periods alone, and are themselves what they
// would be on their own.
TEST(EngineSimulation, ARunInsideARateFunctionLeavesTheOuterRunAlone) {
  // Builds the same outer model with or without a run inside its rate function. The function keeps
  // references to inner and last_inner, so both must outlive the returned model.
  auto outer_model = [](bool nested, EpiModel& inner, Trajectory& last_inner) {
    EpiModel model("seir", {"S", "E", "I", "R"}, {{"beta", 0.05}, {"infectious_period", 4.0}});
    model.add_transition("S", "E", "mediated", TransitionParams{"beta", "I"});
    model.add_transition("E", "I", "latency", 0.0);
    model.add_transition("I", "R", "spontaneous", "1./infectious_period");
    model.set_population(three_groups({30000, 50000, 20000}));
    model.register_transition_kind(
        "latency", make_rate_function([nested, &inner, &last_inner](const TransitionParams&, const StepData&) {
          // The inner run has its own generator, so it takes no numbers from the outer stream. Its
          // dates, weekly anchor and model differ from the outer run's, so buffers shared by
          // mistake would disturb the comparison.
          if (nested) {
            core::Rng rng(11);
            SimulateOptions options;
            options.start_date = std::string("2021-03-01");
            options.end_date = std::string("2021-05-20");
            options.rng = &rng;
            options.resample_frequency = std::string("W-SAT");
            options.output_series = std::vector<std::string>{"I_to_H_total"};
            last_inner = simulate(inner, options);
          }
          // Both variants return the same rate, so the inner run is the only difference between
          // them. The 0.0 given with the latency transition is not read by this function.
          return RateValue{1.0 / 3.0};
        }));
    return model;
  };
  EpiModel inner = seirh(three_groups({3000, 5000, 2000}));
  Trajectory last_inner;
  EpiModel plain = outer_model(false, inner, last_inner);
  EpiModel nested = outer_model(true, inner, last_inner);
  SimulateOptions options;
  options.end_date = std::string("2020-02-15");
  options.percentage_in_agents = 0.01;
  options.resample_frequency = std::string("W-SUN");
  core::Rng rng(4);
  options.rng = &rng;
  const Trajectory expected = simulate(plain, options);
  rng.reseed(4);
  const Trajectory got = simulate(nested, options);
  EXPECT_EQ(got.dates, expected.dates);
  EXPECT_EQ(got.compartments, expected.compartments);
  EXPECT_EQ(got.transitions, expected.transitions);

  core::Rng alone_rng(11);
  SimulateOptions alone;
  alone.start_date = std::string("2021-03-01");
  alone.end_date = std::string("2021-05-20");
  alone.rng = &alone_rng;
  alone.resample_frequency = std::string("W-SAT");
  alone.output_series = std::vector<std::string>{"I_to_H_total"};
  const Trajectory inner_alone = simulate(inner, alone);
  // Equality here also shows that the rate function was called at all, since otherwise last_inner
  // would still be empty. Each call starts from seed 11, so the last inner run stands for the
  // earlier ones.
  EXPECT_EQ(last_inner.dates, inner_alone.dates);
  EXPECT_EQ(last_inner.transitions, inner_alone.transitions);
}

// A workspace only saves work: one workspace serving runs of other models, sizes, dates,
// resampling, series and parameter values in turn gives each run what a fresh workspace gives.
TEST(EngineSimulation, AUsedWorkspaceGivesWhatAFreshOneGives) {
  struct Run {
    std::string name;
    bool vseiarh;
    std::vector<double> sizes;
    std::string end;
    std::optional<std::string> frequency;
    std::optional<std::vector<std::string>> series;
    double beta;
  };
  // Each entry changes something the one before it left in the workspace, such as the model, the
  // sizes, the dates or the value of beta. The last repeats the first, to show that the runs
  // between them left no trace.
  const Run runs[] = {
      {"seirh weekly admissions", false, {30000, 50000, 20000}, "2020-03-01", "W-SAT", {{"I_to_H_total"}}, 0.05},
      {"vseiarh daily, every series", true, {30000, 50000, 20000}, "2020-02-10", "D", std::nullopt, 0.05},
      {"seirh again, other beta", false, {30000, 50000, 20000}, "2020-03-01", "W-SAT", {{"I_to_H_total"}}, 0.07},
      {"seirh, other sizes and dates", false, {3000, 9000, 2000}, "2020-04-15", "W-SUN", {{"S_old", "H_total"}}, 0.05},
      {"seirh, not resampled", false, {3000, 9000, 2000}, "2020-01-20", std::nullopt, std::nullopt, 0.05},
      {"seirh weekly admissions once more",
       false,
       {30000, 50000, 20000},
       "2020-03-01",
       "W-SAT",
       {{"I_to_H_total"}},
       0.05},
  };
  Workspace workspace;
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    EpiModel model = r.vseiarh ? vseiarh(three_groups(r.sizes)) : seirh(three_groups(r.sizes));
    // The copy is taken before either run, because a run installs its parameter arrays in the
    // model it is given.
    EpiModel same = model;
    core::Rng rng(17);
    SimulateOptions options;
    options.end_date = r.end;
    options.percentage_in_agents = 0.01;
    options.resample_frequency = r.frequency;
    options.output_series = r.series;
    options.rng = &rng;
    options.parameters.insert_or_assign("beta", r.beta);
    const Trajectory used = simulate(model, workspace, options);
    rng.reseed(17);
    const Trajectory fresh = simulate(same, options);
    EXPECT_EQ(used.dates, fresh.dates);
    EXPECT_EQ(used.compartments, fresh.compartments);
    EXPECT_EQ(used.transitions, fresh.transitions);
  }
}

// Whether two maps hold the same names and arrays, bit for bit (0 and -0 differ).
bool same_bits(const Definitions& a, const Definitions& b) {
  // Comparing the sizes first is what lets the loop step through both maps while testing only one
  // iterator against its end.
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    if (x->first != y->first || x->second.rows != y->second.rows || x->second.cols != y->second.cols) return false;
    for (std::size_t i = 0; i < x->second.data.size(); ++i) {
      // The == below treats 0 and -0 as equal, so the sign is compared separately. A NaN equals
      // nothing, itself included, so arrays holding one are reported as different.
      if (std::signbit(x->second.data[i]) != std::signbit(y->second.data[i])) return false;
      if (!(x->second.data[i] == y->second.data[i])) return false;
    }
  }
  return true;
}

// A workspace writes a run's parameter arrays over those of an earlier run that nobody holds any
// more, and leaves an array as it is when its value is the one it was widened from: one model run
// again and again with other values (numbers, 0 and -0, a series and one differing in a single
// value, an override, a further name, a value of the wrong shape) leaves each run the arrays a
// fresh workspace gives, bit for bit, and never changes the arrays of a trajectory the caller kept
// nor, after a failed run, the model's.
TEST(EngineSimulation, AUsedWorkspaceWritesParameterArraysNobodyHolds) {
  struct Run {
    std::string name;
    core::RunValue beta;
    bool ph_override = false;
    bool further_name = false;
  };
  core::Series rising(31);
  for (std::size_t k = 0; k < rising.size(); ++k) rising[k] = 0.03 + 0.001 * static_cast<double>(k);
  core::Series rising_other = rising;
  rising_other[17] = 0.5;
  // The order matters: repeats test the case where an array is left as it is, and close neighbours
  // the case where it must be rewritten. Going from zero to minus zero is a change that a plain ==
  // would miss.
  const Run runs[] = {
      {"a number", 0.05},
      {"another number", 0.07},
      {"the first number again", 0.05},
      {"zero", 0.0},
      {"zero again", 0.0},
      {"minus zero", -0.0},
      {"minus zero again", -0.0},
      {"a series", rising},
      {"the series again", rising},
      {"the series with one value other", rising_other},
      {"an override of ph", 0.05, true},
      {"no override again", 0.05},
      {"no override, once more", 0.05},
      {"a further name", 0.05, false, true},
      {"a number once more", 0.06},
  };
  Workspace workspace;
  EpiModel model = seirh(three_groups({30000, 50000, 20000}));
  SimulateOptions options;
  options.end_date = std::string("2020-01-31");
  options.percentage_in_agents = 0.01;
  options.output_series = std::vector<std::string>{"I_to_H_total"};
  core::Rng rng(23);
  options.rng = &rng;
  options.parameters.insert_or_assign("beta", 0.04);
  {
    const Trajectory kept = simulate(model, workspace, options);
    // A deep copy, since the trajectory only points to its arrays. Comparing that pointer with
    // itself would hide an overwrite.
    const Definitions kept_values = *kept.parameters;
    for (double beta : {0.05, 0.04, 0.06}) {
      options.parameters.insert_or_assign("beta", beta);
      simulate(model, workspace, options);
    }
    EXPECT_TRUE(same_bits(*kept.parameters, kept_values)) << "a kept trajectory's arrays are never written over";
  }
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    EpiModel same = model;
    if (r.ph_override) {
      model.override_parameter("2020-01-10", "2020-01-20", "ph", 0.5);
      same.override_parameter("2020-01-10", "2020-01-20", "ph", 0.5);
    }
    options.parameters.insert_or_assign("beta", r.beta);
    if (r.further_name) options.parameters.insert_or_assign("unused", 2.0);
    rng.reseed(29);
    const Trajectory used = simulate(model, workspace, options);
    rng.reseed(29);
    const Trajectory fresh = simulate(same, options);
    ASSERT_TRUE(same_bits(*used.parameters, *fresh.parameters));
    EXPECT_EQ(used.transitions, fresh.transitions);
    // The override and the extra values are removed again, so the next entry starts from the plain
    // model while the workspace still remembers the altered run.
    if (r.ph_override) model.overrides = OverrideMap{};
    options.parameters = core::RunParameterMap{};
    const std::shared_ptr<const Definitions> before_failure = model.definitions;
    const Definitions values_before_failure = *before_failure;
    options.parameters.insert_or_assign("beta", core::Series{0.05, 0.05});  // shorter than the run
    EXPECT_THROW(simulate(model, workspace, options), core::InvalidValueError);
    // The pointer and the contents are checked separately: the first would miss arrays overwritten
    // in place, the second would miss arrays replaced by an equal set.
    EXPECT_EQ(model.definitions, before_failure);
    EXPECT_EQ(*model.definitions, values_before_failure) << "a failed run leaves the model's arrays alone";
    options.parameters = core::RunParameterMap{};
  }
}

// A rate expression over a definition whose rows are all alike is worked out over its first row
// only. Whatever way a definition is given, and whichever run came before through the same
// workspace, the run moves as it does when the definition's T x G values are given as they are
// (whose rows are compared): an override or a series must never be read as alike rows.
TEST(EngineSimulation, RatesReadEveryRowOfADefinitionThatChanges) {
  struct Way {
    std::string name;
    core::RunValue ph;
    bool ph_override = false;
  };
  core::Series rising(31);
  for (std::size_t k = 0; k < rising.size(); ++k) rising[k] = 0.01 + 0.01 * static_cast<double>(k);
  // One value per group, meant for each step. It differs between groups but not between dates, so
  // its rows are alike until an override changes some of them.
  core::Array2D one_row(1, 3);
  one_row.data = {0.02, 0.3, 0.05};
  const Way ways[] = {
      {"a number", 0.02},
      {"a number with an override", 0.02, true},
      {"the number again", 0.02},
      {"a series", rising},
      {"one row for every step", one_row},
      {"a series after alike rows", rising},
      {"one row with an override", one_row, true},
  };
  Workspace workspace;
  EpiModel model = seirh(three_groups({30000, 50000, 20000}));
  SimulateOptions options;
  options.end_date = std::string("2020-01-31");
  options.percentage_in_agents = 0.01;
  // These are the two transitions whose rates read ph, so a row wrongly taken as alike shows up
  // directly in the counts compared below.
  options.output_series = std::vector<std::string>{"I_to_H_total", "I_to_R_total"};
  core::Rng rng(31);
  options.rng = &rng;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    model.overrides = OverrideMap{};
    if (way.ph_override) model.override_parameter("2020-01-10", "2020-01-20", "ph", 0.5);
    options.parameters.insert_or_assign("ph", way.ph);
    rng.reseed(37);
    const Trajectory given = simulate(model, workspace, options);
    const core::Array2D& written = given.parameters->at("ph");
    ASSERT_EQ(written.rows, 31u);

    EpiModel plain = seirh(three_groups({30000, 50000, 20000}));
    // The copy keeps the pointer to the same generator, which the run above has already advanced.
    // That is why it is reseeded before the second run.
    SimulateOptions as_written = options;
    // The array the first run wrote out is given back as the parameter, with the override already
    // included in its values. The plain model therefore needs no override of its own.
    as_written.parameters.insert_or_assign("ph", written);
    rng.reseed(37);
    const Trajectory expected = simulate(plain, as_written);
    EXPECT_EQ(given.transitions, expected.transitions);
  }
}

// A run started inside another run needs a workspace of its own: handing it the outer run's is
// refused, and the workspace serves the next run once the outer run has ended.
TEST(EngineSimulation, AWorkspaceServesOneRunAtATime) {
  Workspace workspace;
  EpiModel inner = seirh(three_groups({3000, 5000, 2000}));
  EpiModel model("seir", {"S", "E", "I", "R"}, {{"beta", 0.05}, {"infectious_period", 4.0}});
  model.add_transition("S", "E", "mediated", TransitionParams{"beta", "I"});
  model.add_transition("E", "I", "latency", 0.0);
  model.add_transition("I", "R", "spontaneous", "1./infectious_period");
  model.set_population(three_groups({30000, 50000, 20000}));
  model.register_transition_kind("latency",
                                 make_rate_function([&](const TransitionParams&, const StepData&) -> RateValue {
                                   core::Rng rng(11);
                                   SimulateOptions options;
                                   options.end_date = std::string("2020-01-20");
                                   options.rng = &rng;
                                   // The outer run is still using this workspace when its rate
                                   // function asks for it again, so this call throws. The error
                                   // passes out through the outer run, and the return below is not
                                   // reached.
                                   simulate(inner, workspace, options);
                                   return 1.0 / 3.0;
                                 }));
  core::Rng rng(4);
  SimulateOptions options;
  options.end_date = std::string("2020-02-15");
  options.percentage_in_agents = 0.01;
  options.rng = &rng;
  expect_error<core::RuntimeError>([&] { simulate(model, workspace, options); },
                                   "A run was given a workspace that an unfinished run is using; a run started "
                                   "inside another needs a workspace of its own");
  options.end_date = std::string("2020-01-20");
  // The outer run ended by an error, not normally, and the workspace must be free again even so.
  // From 1 to 20 January gives 20 dates.
  EXPECT_EQ(simulate(inner, workspace, options).dates.size(), 20u);
}

// Exact mode: a source whose rates are all zero moves nobody and uses no random number.
TEST(EngineSimulation, ZeroRatesDrawNothing) {
  EpiModel model("still", {"S", "I"}, {{"rate", 0.0}});
  model.add_transition("S", "I", "spontaneous", "rate");
  core::Rng rng(5);
  // Comparing the whole state before and after would reveal a single draw, even one whose result
  // was zero and left the counts unchanged.
  const auto before = rng.state();
  SimulateOptions options;
  options.end_date = std::string("2020-01-10");
  options.rng = &rng;
  options.initial_conditions_dict = InitialConditions{{"S", {100.0}}};
  const Trajectory run = simulate(model, options);
  EXPECT_EQ(rng.state(), before);
  // The model was given no population, so it has one group, named 0. The starting value of 100
  // repeats over the 10 dates.
  EXPECT_EQ(run.compartments.at("S_0"), std::vector<double>(10, 100.0));
  EXPECT_EQ(run.transitions.at("S_to_I_total"), std::vector<double>(10, 0.0));
}

// The step loop's draw over a source's targets and the public draw over every compartment turn
// the same generator state into the same counts.
TEST(EngineSimulation, TargetDrawMatchesTheFullDraw) {
  const std::vector<double> rates = {0.3, 0.0, 0.0, 0.7, 0.2};
  // The source is compartment 2, and the targets are the compartments with a rate above zero. Half
  // a step of the summed rate 1.2 is 0.6, which stays below 1 and so is valid in linear mode too.
  const std::vector<std::size_t> targets = {0, 3, 4};
  for (bool linear : {false, true}) {
    core::Rng a(17), b(17);
    std::vector<double> probs_a(5), probs_b(5), counts_a(5), counts_b(5);
    // The generators run on from one n to the next, so a draw that used a different amount of
    // randomness would also upset the larger counts after it.
    for (double n : {1.0, 37.0, 5000.0, 1e7}) {
      multinomial_into(n, rates, 2, 0.5, linear, a, probs_a, counts_a);
      multinomial_targets(n, rates.data(), targets, 2, 0.5, linear, b, probs_b.data(), counts_b.data());
      // Compartment 1 is left out because it is neither the source nor a target. Compartment 2 is
      // included so that those who stay are compared as well.
      for (std::size_t k : {0, 2, 3, 4}) {
        EXPECT_EQ(counts_a[k], counts_b[k]) << "n " << n << " compartment " << k;
        EXPECT_EQ(probs_a[k], probs_b[k]);
      }
    }
  }
}

}  // namespace
}  // namespace model
