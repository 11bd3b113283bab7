/*
 * Checks that simulation runs do not share arrays that one of them could change under another.
 * simulate puts new definitions and per-date contact layers into the model, and the returned
 * trajectory points to the same definitions. The tests keep hold of an earlier run's arrays,
 * change the model or a copy of it, run again, and compare both values and buffer addresses.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/random.hpp"
#include "model/epimodel.hpp"
#include "model/simulation.hpp"

namespace model {
namespace {

// Two groups, seirh-like, with the by-age and time-varying parameter shapes the forecast run uses.
EpiModel seirh_two_groups() {
  EpiModel m("seirh", {"S", "E", "I", "R", "H"});
  m.add_transition("S", "E", "mediated", {"beta", "I"});
  m.add_transition("E", "I", "spontaneous", "1./latent_period");
  m.add_transition("I", "R", "spontaneous", "1./infectious_period*(1 - ph)");
  m.add_transition("I", "H", "spontaneous", "1./infectious_period*ph");
  population::Population p("two");
  p.add_population({20000.0, 30000.0});
  core::Array2D home(2, 2);
  home.data = {3, 1, 1, 2};
  p.add_contact_matrix(home, "home");
  p.add_contact_matrix(core::Array2D(2, 2, 1.0), "work");
  m.set_population(p);
  // One row with two columns: a value per group that holds for the whole run.
  core::Array2D ph(1, 2);
  ph.data = {0.1, 0.3};
  m.add_parameter(core::ParameterMap{{"beta", 0.2}, {"latent_period", 3.0}, {"infectious_period", 5.0}, {"ph", ph}});
  return m;
}

// Collects the addresses of the arrays' storage. Distinct addresses prove separate buffers only
// while both owners are alive, since freed memory may be handed out again, so the caller must keep
// the earlier run's objects.
std::set<const double*> buffers(const Definitions& definitions) {
  std::set<const double*> out;
  for (const auto& [name, array] : definitions) out.insert(array.data.data());
  return out;
}

std::set<const double*> buffers(const ContactSchedule& schedule) {
  std::set<const double*> out;
  for (std::size_t i = 0; i < schedule.size(); ++i) {
    for (const auto& [layer, matrix] : schedule.at(i)) out.insert(matrix.data.data());
  }
  return out;
}

TEST(ModelPerRunFields, EachRunInstallsNewArraysAndLeavesEarlierOnesAlone) {
  EpiModel m = seirh_two_groups();
  const core::ParameterMap parameters_before = m.parameters;
  core::Rng rng(2024);
  SimulateOptions options;
  options.end_date = std::string("2020-01-31");
  // The options hold a pointer, so the generator must outlive them, and the second run carries on
  // from where the first left it.
  options.rng = &rng;
  // This value belongs to the run and takes precedence over the model's own beta of 0.2, which
  // stays in m.parameters.
  options.parameters.insert_or_assign("beta", core::RunValue(0.4));

  const Trajectory first = simulate(m, options);
  const std::shared_ptr<const Definitions> first_definitions = m.definitions;
  // The shared pointer above keeps the first run's arrays alive; this copy of their values reveals
  // a later change made in place.
  const Definitions first_values = *first_definitions;
  const ContactSchedule first_contacts = m.Cs;
  const std::vector<LayerMap> first_layers = first_contacts.to_list();
  ASSERT_EQ(first.parameters, first_definitions);
  EXPECT_EQ(first_values.at("beta")(0, 0), 0.4) << "the further named value is this run's beta";
  EXPECT_EQ(m.parameters, parameters_before) << "a run never changes the model's parameter map";

  // The second run differs in a named value, an override and an intervention.
  m.override_parameter("2020-01-10", "2020-01-20", "ph", 0.9);
  // The factor halves the home layer on 5 and 6 January, so index 4 goes from 3 to 1.5 at (0, 0).
  m.add_intervention("home", "2020-01-05", "2020-01-06", 0.5);
  options.parameters.insert_or_assign("beta", core::RunValue(0.1));
  const Trajectory second = simulate(m, options);

  // The first definitions are still held, so a new object cannot happen to get their address.
  ASSERT_NE(m.definitions, first_definitions);
  EXPECT_EQ(second.parameters, m.definitions);
  EXPECT_EQ(*first.parameters, first_values) << "the first run's arrays stay as they were";
  EXPECT_EQ(m.definitions->at("beta")(0, 0), 0.1);
  // Index 9 is 10 January, the first day of the override, and column 1 had 0.3 before it.
  EXPECT_EQ(m.definitions->at("ph")(9, 1), 0.9);
  for (const double* buffer : buffers(*m.definitions)) {
    EXPECT_EQ(buffers(*first_definitions).count(buffer), 0u) << "a run's arrays never reuse an earlier run's";
  }

  EXPECT_EQ(first_contacts.to_list(), first_layers) << "the first run's per-date layers stay as they were";
  EXPECT_EQ(m.Cs.at(4).at("home")(0, 0), 1.5);
  EXPECT_EQ(first_contacts.at(4).at("home")(0, 0), 3.0);
  for (const double* buffer : buffers(m.Cs)) {
    EXPECT_EQ(buffers(first_contacts).count(buffer), 0u) << "a run's layers never reuse an earlier run's";
  }
  // The intervention works on the run's layers; the population's own matrix keeps its 3.
  EXPECT_EQ(m.population.contact_matrices.at("home")(0, 0), 3.0);
  EXPECT_EQ(m.parameters, parameters_before);
}

TEST(ModelPerRunFields, ACopiedModelRunsOnItsOwn) {
  EpiModel original = seirh_two_groups();
  core::Rng rng(7);
  SimulateOptions options;
  options.end_date = std::string("2020-01-15");
  options.rng = &rng;
  simulate(original, options);
  const std::shared_ptr<const Definitions> original_definitions = original.definitions;
  const Definitions original_values = *original_definitions;
  const std::vector<LayerMap> original_layers = original.Cs.to_list();

  // The copy is taken after a run, so the original already has definitions and layers that the
  // copy's run must leave alone.
  EpiModel copy = original;
  copy.add_parameter("beta", 0.05);
  // A factor of 0 over the whole run turns the copy's work layer into zeros, while the original
  // must not gain an intervention.
  copy.add_intervention("work", "2020-01-01", "2020-01-15", 0.0);
  simulate(copy, options);

  EXPECT_EQ(original.definitions, original_definitions);
  EXPECT_EQ(*original.definitions, original_values);
  EXPECT_EQ(original.Cs.to_list(), original_layers);
  EXPECT_EQ(std::get<double>(original.get_parameter("beta")), 0.2);
  EXPECT_TRUE(original.interventions.empty());
  // No beta is named in the options here, so the value comes from the copy's own parameter map.
  EXPECT_EQ(copy.definitions->at("beta")(0, 0), 0.05);
  EXPECT_EQ(copy.Cs.at(0).at("work"), core::Array2D(2, 2, 0.0));
}

}  // namespace
}  // namespace model
