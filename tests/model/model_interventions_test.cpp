/*
 * Checks how EpiModel turns contact interventions into a schedule of layer matrices, one entry per
 * simulation date, each with an "overall" layer that sums the others. The tests build a model with
 * two groups, add interventions, call compute_contact_reductions and read the result from Cs. They
 * also fix what must stay untouched: the population's matrices, stored interventions, copies of
 * the model and earlier schedules. Recomputing may reuse the last schedule, and its stamp shows
 * when it did.
 */
#include <gtest/gtest.h>

#include "support/error_expectations.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "model/epimodel.hpp"

namespace model {
namespace {

core::Array2D matrix(double a, double b, double c, double d) {
  core::Array2D m(2, 2);
  m.data = {a, b, c, d};
  return m;
}

// Works on a copy, so the shared constants stay intact. Factors such as 0.5 and 0.25 are exact in
// doubles, so halving twice equals one scaling by 0.25 and exact comparison is possible.
core::Array2D scaled(const core::Array2D& m, double factor) {
  core::Array2D out = m;
  for (double& x : out.data) x *= factor;
  return out;
}

// Daily midnights from 2020-01-01, so position k stands for January k + 1. The expected positions
// in the cases below rely on this.
std::vector<core::DateTime> days(int n) {
  std::vector<core::DateTime> dates;
  for (int k = 0; k < n; ++k) dates.push_back(core::add_days(core::make_datetime(2020, 1, 1), k));
  return dates;
}

// Two groups, layers home and work.
EpiModel two_layer_model() {
  EpiModel m("m", {"S", "I"});
  population::Population p("two");
  p.add_population({100.0, 200.0});
  p.add_contact_matrix(matrix(1, 2, 3, 4), "home");
  p.add_contact_matrix(matrix(10, 0, 0, 10), "work");
  m.set_population(p);
  return m;
}

// kHome and kWork repeat the matrices that two_layer_model puts in the population and must change
// together with them. Each entry of kNew differs from both, so a replacement cannot be mistaken
// for an untouched layer.
const core::Array2D kHome = matrix(1, 2, 3, 4);
const core::Array2D kWork = matrix(10, 0, 0, 10);
const core::Array2D kNew = matrix(5, 5, 5, 5);

// Positions count from 0: position 2 is 2020-01-03.
struct Expected {
  std::vector<std::size_t> dates;  // positions among 10 daily dates
  core::Array2D work;
};

// Windows include both end dates. The two reductions cover positions 2 to 4 and 3 to 5, so 3 and 4
// get 0.5 * 0.5 = 0.25 and the outer two get 0.5. Order matters with a replacement: a reduction
// added after it halves kNew at position 3, while a reduction added before it is lost at position
// 2.
TEST(ContactReductions, InterventionsCompoundPerDateInTheOrderAdded) {
  struct Case {
    std::string label;
    std::function<void(EpiModel&)> add;
    std::vector<Expected> expected;  // dates not listed keep the population's work layer
  };
  const std::vector<Case> cases{
      {"window without dates", [](EpiModel& m) { m.add_intervention("work", "2021-01-01", "2021-02-01", 0.5); }, {}},
      {"two reductions multiply",
       [](EpiModel& m) {
         m.add_intervention("work", "2020-01-03", "2020-01-05", 0.5);
         m.add_intervention("work", "2020-01-04", "2020-01-06", 0.5);
       },
       {{{2}, scaled(kWork, 0.5)}, {{3, 4}, scaled(kWork, 0.25)}, {{5}, scaled(kWork, 0.5)}}},
      {"replacement then reduction",
       [](EpiModel& m) {
         m.add_intervention("work", "2020-01-02", "2020-01-04", std::nullopt, kNew, "replace");
         m.add_intervention("work", "2020-01-04", "2020-01-05", 0.5);
       },
       {{{1, 2}, kNew}, {{3}, scaled(kNew, 0.5)}, {{4}, scaled(kWork, 0.5)}}},
      {"replacement discards earlier reductions",
       [](EpiModel& m) {
         m.add_intervention("work", "2020-01-01", "2020-01-03", 0.1);
         m.add_intervention("work", "2020-01-03", "2020-01-03", std::nullopt, kNew);
       },
       {{{0, 1}, scaled(kWork, 0.1)}, {{2}, kNew}}},
      {"both given: only the reduction applies",
       [](EpiModel& m) { m.add_intervention("work", "2020-01-10", "2020-01-10", 0.5, kNew); },
       {{{9}, scaled(kWork, 0.5)}}},
  };
  const std::vector<core::DateTime> dates = days(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EpiModel m = two_layer_model();
    c.add(m);
    m.compute_contact_reductions(dates);
    ASSERT_EQ(m.Cs.size(), 10u);
    EXPECT_EQ(m.Cs.dates(), dates);
    for (std::size_t i = 0; i < dates.size(); ++i) {
      SCOPED_TRACE("date " + std::to_string(i));
      // Starts from the population's layer, so a date that no case entry lists must come out
      // unchanged.
      core::Array2D work = kWork;
      for (const Expected& e : c.expected) {
        if (std::find(e.dates.begin(), e.dates.end(), i) != e.dates.end()) work = e.work;
      }
      const LayerMap& layers = m.Cs.at(i);
      EXPECT_EQ(layers.keys(), (std::vector<std::string>{"home", "work", "overall"}));
      EXPECT_EQ(layers.at("home"), kHome);
      EXPECT_EQ(layers.at("work"), work);
      // The sum is taken over the layers after the interventions, so an overall matrix computed
      // too early would fail here.
      EXPECT_EQ(layers.at("overall"), sum_layers(LayerMap{{"home", kHome}, {"work", work}}));
    }
    EXPECT_EQ(m.population.contact_matrices.at("work"), kWork) << "the population's matrices stay as they were";
    for (const Intervention& record : m.interventions) {
      if (record.new_matrix) {
        EXPECT_EQ(*record.new_matrix, kNew) << "the stored replacement stays as it was";
      }
    }
  }
}

TEST(ContactReductions, ANewLayerAndHalfDaySteps) {
  EpiModel m = two_layer_model();
  // A replacement may introduce a layer the population lacks. It then exists only on dates inside
  // the window, and the overall sum includes it only there.
  m.add_intervention("school", "2020-01-01", "2020-01-02", std::nullopt, kNew);
  std::vector<core::DateTime> dates;
  for (int k = 0; k < 6; ++k) dates.push_back(core::add_days(core::make_datetime(2020, 1, 1), 0.5 * k));
  m.compute_contact_reductions(dates);
  for (std::size_t i = 0; i < dates.size(); ++i) {
    SCOPED_TRACE(i);
    // Looks the entry up by date instead of position, which must also tell midnight from noon of
    // the same day.
    const LayerMap& layers = m.Cs.at(dates[i]);
    // The window ends at midnight of 2020-01-02, so its noon step falls outside.
    const bool inside = i <= 2;
    EXPECT_EQ(layers.contains("school"), inside);
    EXPECT_EQ(layers.keys().back(), "overall");
    EXPECT_EQ(layers.at("overall"), inside ? sum_layers(LayerMap{{"home", kHome}, {"work", kWork}, {"school", kNew}})
                                           : sum_layers(LayerMap{{"home", kHome}, {"work", kWork}}));
  }
}

TEST(ContactReductions, DatesNeverShareChanges) {
  EpiModel m = two_layer_model();
  const std::vector<core::DateTime> dates = days(4);
  m.compute_contact_reductions(dates);
  // Taken before the change, so it shows whether a copied schedule still shares matrices with the
  // model's own.
  const ContactSchedule before = m.Cs;
  EpiModel copy = m;

  // One date changed through the model reaches neither the other dates, the earlier schedule, nor a copy.
  Intervention record{"home", dates[1], dates[1], 0.0, std::nullopt, ""};
  m.apply_intervention(record, dates);
  EXPECT_EQ(m.Cs.at(1).at("home"), core::Array2D(2, 2, 0.0));
  for (std::size_t i : {0u, 2u, 3u}) EXPECT_EQ(m.Cs.at(i).at("home"), kHome) << i;
  EXPECT_EQ(before.at(1).at("home"), kHome);
  EXPECT_EQ(copy.Cs.at(1).at("home"), kHome);

  // A later computation replaces the schedule and leaves copies of the earlier one alone.
  m.add_intervention("home", "2020-01-01", "2020-01-04", 2.0);
  m.compute_contact_reductions(dates);
  EXPECT_EQ(m.Cs.at(0).at("home"), scaled(kHome, 2.0));
  EXPECT_EQ(before.at(0).at("home"), kHome);
  // The list must own its matrices: writing -1 into it may not reach the schedule it was made
  // from.
  std::vector<LayerMap> list = m.Cs.to_list();
  list[0].at("home")(0, 0) = -1.0;
  EXPECT_EQ(m.Cs.at(0).at("home"), scaled(kHome, 2.0));
}

// Working the layers out again for the same dates may give back the last schedule, but only while
// the population's layers, the interventions and the schedule itself are those it was made from.
TEST(ContactReductions, AScheduleIsReusedOnlyWhileItsBasisHolds) {
  EpiModel m = two_layer_model();
  const auto dates = days(6);
  auto overall_on = [&](std::size_t day) { return m.Cs.at(day).at("overall"); };
  m.compute_contact_reductions(dates);
  const std::uint64_t first = m.Cs.stamp();
  m.compute_contact_reductions(dates);
  EXPECT_EQ(m.Cs.stamp(), first) << "nothing changed: the same schedule";
  // Home plus work: 1 + 10, 2 + 0, 3 + 0 and 4 + 10.
  EXPECT_EQ(overall_on(2), matrix(11, 2, 3, 14));

  struct Change {
    std::string name;
    std::function<void()> apply;
    core::Array2D work_day2;
    core::Array2D overall_day2;
  };
  // The changes run in order on the same model, so each starts from what the one before left.
  // Halving work gives 5 on its diagonal and 6, 2, 3, 9 overall. Applying the same record by hand
  // halves it again to 2.5, and recomputing must bring back 5 instead of reusing the altered
  // schedule. The last change writes to the population's public map directly, so it has to be
  // noticed without a call on the model.
  const Change changes[] = {
      {"an intervention added",
       [&] { m.add_intervention("work", std::string("2020-01-02"), std::string("2020-01-04"), 0.5); },
       matrix(5, 0, 0, 5), matrix(6, 2, 3, 9)},
      {"the schedule changed by hand", [&] { m.apply_intervention(m.interventions.front(), dates); },
       matrix(5, 0, 0, 5), matrix(6, 2, 3, 9)},
      {"the interventions cleared", [&] { m.clear_interventions(); }, kWork, matrix(11, 2, 3, 14)},
      {"a layer of the population changed",
       [&] { m.population.contact_matrices.insert_or_assign("home", matrix(2, 2, 3, 4)); }, kWork,
       matrix(12, 2, 3, 14)},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    c.apply();
    m.compute_contact_reductions(dates);
    EXPECT_EQ(m.Cs.at(2).at("work"), c.work_day2);
    EXPECT_EQ(overall_on(2), c.overall_day2);
  }
  // No layer or intervention changed before this call, only the list of dates, so the dates must
  // count as part of what a schedule is reused for.
  m.compute_contact_reductions(days(5));
  EXPECT_EQ(m.Cs.size(), 5u) << "other dates: a schedule of their own";
}

TEST(ContactReductions, Failures) {
  EpiModel m = two_layer_model();
  expect_error<core::InvalidValueError>([&] { m.add_intervention("work", "2020-01-01", "2020-01-02"); },
                                        "Either reduction_factor or new_matrix must be provided");
  // The dates of an intervention are read when it is added, so a bad one is refused at once and
  // nothing is stored.
  EXPECT_THROW(m.add_intervention("work", "2020-01-01", "yesterday", 0.5), core::InvalidValueError);
  EXPECT_TRUE(m.interventions.empty());

  const std::vector<core::DateTime> dates = days(3);
  m.compute_contact_reductions(dates);
  // A record built by hand bypasses the check in add_intervention, so apply_intervention has to
  // make its own.
  expect_error<core::InvalidValueError>(
      [&] {
        m.apply_intervention(Intervention{"work", dates[0], dates[2], std::nullopt, std::nullopt, ""}, dates);
      },
      "Intervention must have either a reduction_factor or a new_matrix");

  // Adding a reduction for an unknown layer succeeds; the error comes when the schedule is
  // computed. Unlike a replacement, a reduction needs an existing matrix to scale.
  m.add_intervention("gym", "2020-01-01", "2020-01-02", 0.5);
  expect_error<core::MissingKeyError>([&] { m.compute_contact_reductions(dates); }, "'gym'");
  EXPECT_EQ(m.Cs.at(0).at("work"), kWork) << "a failed computation keeps the earlier schedule";

  // The gym record has to go first, or it would still be there to make the next computation fail
  // for the wrong reason.
  m.clear_interventions();
  // A 3 by 3 matrix does not fit two groups, but this too is only found during the computation.
  m.add_intervention("work", "2020-01-01", "2020-01-02", std::nullopt, core::Array2D(3, 3, 1.0));
  EXPECT_THROW(m.compute_contact_reductions(dates), core::InvalidValueError);
  // A date outside the schedule is a missing key, and for a midnight date the message shows the
  // day without a time.
  expect_error<core::MissingKeyError>([&] { (void)m.Cs.at(core::make_datetime(2021, 1, 1)); }, "'2021-01-01'");
}

}  // namespace
}  // namespace model
