#include "model/simulation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "model/epimodel.hpp"
#include "model/simulation_results.hpp"

namespace model {
namespace {

// A three-group population with one dense contact layer whose leading eigenvalue is near 10.
population::Population three_groups(std::vector<double> sizes) {
  population::Population pop("test");
  core::Array2D contacts(3, 3);
  const double values[3][3] = {{4.0, 2.0, 1.0}, {2.0, 5.0, 1.5}, {1.0, 1.5, 3.0}};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) contacts(i, j) = values[i][j];
  pop.add_contact_matrix(contacts, "all");
  pop.add_population(std::move(sizes), std::vector<std::string>{"young", "adult", "old"}, true);
  return pop;
}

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
  const std::vector<double> sizes = {30000, 50000, 20000};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EpiModel model = c.vseiarh ? vseiarh(three_groups(sizes)) : seirh(three_groups(sizes));
    core::Rng rng(12345);
    SimulateOptions options;
    options.end_date = std::string("2020-07-01");
    options.dt = c.dt;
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
          ASSERT_GE(v, 0.0) << compartment << " at " << k;
          ASSERT_EQ(v, std::trunc(v));
          sum += v;
        }
        ASSERT_EQ(sum, sizes[g]) << "group " << groups[g] << " at date " << k;
      }
      infected_total += trajectory.transitions.at("S_to_E_total")[k];
    }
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
  const InitialConditions initial = model.create_default_initial_conditions(0.002);
  double previous = 0.0;
  for (double v : initial.at("S")) previous += v;
  double moved = 0.0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    ASSERT_EQ(previous - s[k], infections[k]) << "date " << k;
    previous = s[k];
    moved += infections[k];
  }
  EXPECT_GT(moved, 0.0);
}

}  // namespace
}  // namespace model
