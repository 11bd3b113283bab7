/*
 * Checks how a run's parameter map and a model become a simulation: initial counts per compartment
 * and age group, beta from R0, seasonal factors and by-age parameter rows, first each on its own
 * and then through ForecastSimulator. The models come mostly from seirh_with_groups;
 * weekly_simulator adds fixed parameters and a contact matrix, and run_map supplies the settings
 * of one call. The expected numbers are worked out by hand from the constants in these helpers, so
 * changing a helper shifts the tests that use it.
 */
#include "forecast/simulation_wrapper.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/errors.hpp"
#include "definition/model.hpp"

namespace forecast {
namespace {

// The five age labels are passed whatever the length of sizes, so a valid population needs five
// sizes; one test gives two on purpose.
model::EpiModel seirh_with_groups(std::vector<double> sizes, double contact = 2.0) {
  model::EpiModel m = definition::build_seirh_model("seirh");
  population::Population p;
  p.name = "test";
  p.add_population(sizes, std::vector<std::string>(age_group_labels().begin(), age_group_labels().end()));
  p.add_contact_matrix(core::Array2D(sizes.size(), sizes.size(), contact), "all");
  m.set_population(p);
  return m;
}

TEST(CreateCustomIc, PercentagesBecomeTruncatedCountsAndSTakesTheRest) {
  model::EpiModel m = seirh_with_groups({100000, 999, 100, 100, 100});
  core::RunParameterMap p{{"start_date", core::make_datetime(2024, 1, 1)}, {"E", 0.1}, {"I", 0.05}, {"R0", 2.0}};
  // The entries are percentages: 0.1 of 100000 gives E 100, 0.05 gives I 50, and S keeps 100000 -
  // 150 = 99850. What truncation drops stays in S, so a group still adds up to its size.
  // start_date and R0 name no compartment and must not appear among the keys.
  auto ic = create_custom_ic(p, m, {});
  EXPECT_EQ(ic.keys(), (std::vector<std::string>{"S", "E", "I", "R", "H"}));
  EXPECT_EQ(ic.at("E")[0], 100.0);
  EXPECT_EQ(ic.at("I")[0], 50.0);
  EXPECT_EQ(ic.at("S")[0], 99850.0);
  EXPECT_EQ(ic.at("E")[1], 0.0);  // 0.999 truncated
  EXPECT_EQ(ic.at("I")[1], 0.0);  // 0.4995 truncated
  EXPECT_EQ(ic.at("S")[1], 999.0);
}

TEST(CreateCustomIc, LaterCompartmentsGetOnlyWhatIsLeftAndByAgeUsesEveryLabel) {
  model::EpiModel m = seirh_with_groups({1000, 1000, 1000, 1000, 1000});
  core::RunParameterMap p{{"R", 70.0},       {"I-a0_4", 50.0},  {"I-a5_19", 1.0},
                          {"I-a20_49", 0.0}, {"I-a50_64", 0.0}, {"I-a65plus", 0.0}};
  auto ic = create_custom_ic(p, m, {"I"});
  EXPECT_EQ(ic.at("R")[0], 700.0);
  EXPECT_EQ(ic.at("I")[0], 300.0);  // 500 clipped to the 300 left
  EXPECT_EQ(ic.at("S")[0], 0.0);
  EXPECT_EQ(ic.at("I")[1], 10.0);
  EXPECT_EQ(ic.at("S")[1], 290.0);
  p.erase("I-a65plus");
  EXPECT_THROW(create_custom_ic(p, m, {"I"}), core::MissingKeyError);
  EXPECT_THROW(create_custom_ic(p, seirh_with_groups({10, 10}), {}), core::InvalidValueError);
}

TEST(ComputeBeta, FromR0TheInfectiousPeriodAndTheLeadingEigenvalue) {
  // a 5 x 5 matrix of 2s has the leading eigenvalue 10
  model::EpiModel m = definition::build_seirh_model("seirh");
  core::RunParameterMap p{{"infectious_period", 4.0}, {"pa", 0.4}, {"ra", 0.5}};
  core::Array2D C(5, 5, 2.0);
  // R0 / (infectious period x eigenvalue) = 2 / (4 x 10) = 0.05. For vseiarh this is also divided
  // by ra x pa + 1 - pa = 0.5 x 0.4 + 0.6 = 0.8, which gives 0.0625.
  EXPECT_NEAR(compute_beta(C, 2.0, "seirh", p, m), 0.05, 1e-12);
  EXPECT_NEAR(compute_beta(C, 2.0, "vseiarh", p, m), 0.0625, 1e-12);
  try {
    compute_beta(C, 2.0, "sir", p, m);
    ADD_FAILURE();
  } catch (const core::InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Model sir not found");
  }
  p.erase("infectious_period");
  EXPECT_THROW(compute_beta(C, 2.0, "seirh", p, m), core::MissingKeyError);
}

TEST(ApplySeasonality, OneOnFifteenJanuaryAndLowestHalfAYearLater) {
  // Both ends count, so the 181 days between the dates give 182 factors. With a minimum of 0.5 the
  // curve is 0.5 x (0.5 x cos + 1.5): 1 where the cosine is 1, and about 0.5 where it nears -1.
  auto f = apply_seasonality(core::make_datetime(2023, 1, 15), core::make_datetime(2023, 7, 15), 0.5);
  ASSERT_EQ(f.size(), 182u);
  EXPECT_DOUBLE_EQ(f.front(), 1.0);
  EXPECT_NEAR(f.back(), 0.5 * (0.5 * std::cos(2 * M_PI * 181 / 365) + 1.5), 1e-12);
  EXPECT_NEAR(f.back(), 0.5001, 1e-4);
  // the offset restarts every calendar year and rounds down: 31 December has 350 days
  auto g = apply_seasonality(core::make_datetime(2023, 12, 31), core::make_datetime(2024, 1, 1), 0.5);
  // A sine shifted by a quarter turn is the same cosine. 1 January is 14 days before that year's
  // 15 January, hence the negative offset.
  EXPECT_NEAR(g[0], 0.5 * (0.5 * std::sin(2 * M_PI / 365 * 350 + 0.5 * M_PI) + 1.5), 1e-12);
  EXPECT_NEAR(g[1], 0.5 * (0.5 * std::sin(2 * M_PI / 365 * -14 + 0.5 * M_PI) + 1.5), 1e-12);
  for (double v : apply_seasonality(core::make_datetime(2023, 1, 1), core::make_datetime(2023, 12, 31), 1.0)) {
    EXPECT_DOUBLE_EQ(v, 1.0);
  }
  // half-day steps line up with the simulation dates
  EXPECT_EQ(apply_seasonality(core::make_datetime(2023, 1, 1), core::make_datetime(2023, 1, 3), 0.5, 1.0, 0.5).size(),
            5u);
}

TEST(CreateParamByAge, TheModelsFixedValueWinsOverTheMap) {
  model::EpiModel m = definition::build_seirh_model("seirh");
  m.add_parameter("ph-a0_4", 0.1);
  core::RunParameterMap p{
      {"ph-a0_4", 0.9}, {"ph-a5_19", 0.2}, {"ph-a20_49", 0.3}, {"ph-a50_64", 0.4}, {"ph-a65plus", 0.5}};
  // 0.1 comes from the model although the map says 0.9; the other four labels are only in the map,
  // so erasing one leaves no source for it.
  core::Array2D row = create_param_by_age("ph", p, m);
  EXPECT_EQ(row.rows, 1u);
  EXPECT_EQ(row.data, (std::vector<double>{0.1, 0.2, 0.3, 0.4, 0.5}));
  p.erase("ph-a65plus");
  EXPECT_THROW(create_param_by_age("ph", p, m), core::MissingKeyError);
}

ForecastSimulator weekly_simulator(model::EpiModel m) {
  m.add_parameter(core::ParameterMap{
      {"latent_period", 2.0}, {"infectious_period", 4.0}, {"ph", 0.01}, {"alpha", 1.0}, {"pa", 1.3}});
  ParserState state;
  state.contact_matrix = core::Array2D(5, 5, 2.0);
  state.model_name = "seirh";
  return ForecastSimulator(std::move(m), state);
}

// The window is five whole weeks, so a Saturday start makes both ends W-SAT output dates. Any
// other weekday has no matching output row.
core::RunParameterMap run_map(core::DateTime start, double flexibility) {
  return core::RunParameterMap{{"start_date", start},
                               {"end_date", core::add_days(start, 35)},
                               {"resample_frequency", std::string("W-SAT")},
                               {"dt", 1.0},
                               {"I", 0.1},
                               {"start_date_flexibility", flexibility},
                               {"R0", 1.5}};
}

TEST(ForecastSimulator, OutputBeginsAtTheNominalStartWhateverTheFlexibility) {
  ForecastSimulator sim = weekly_simulator(seirh_with_groups({1e6, 1e6, 1e6, 1e6, 1e6}));
  const core::DateTime saturday = core::make_datetime(2024, 1, 6);
  for (double flexibility : {0.0, 10.9}) {
    SCOPED_TRACE(flexibility);
    auto out = sim(run_map(saturday, flexibility));
    const core::Table& t = std::get<core::Table>(out.at("data"));
    // 35 / 7 + 1 = 6 Saturdays, both ends included.
    ASSERT_EQ(t.num_rows(), 6u);
    EXPECT_EQ(t.dates("date").front(), saturday);
    EXPECT_EQ(t.dates("date").back(), core::add_days(saturday, 35));
  }
  // a fixed pa above 1 is capped in the model for the rest of the run
  EXPECT_DOUBLE_EQ(std::get<double>(sim.model().parameters.at("pa")), 1.0);
}

TEST(ForecastSimulator, SettingsAreReadBeforeTheMapGrows) {
  // A copied map holds no spare room, so adding beta and the by-age rows moves its entries: a
  // setting read through a pointer into the map after that reads freed memory (reported by the
  // sanitizer build). Daily and half-day steps, with by-age parameters, as calibration calls it.
  model::EpiModel m = seirh_with_groups({1e6, 1e6, 1e6, 1e6, 1e6});
  m.add_parameter(core::ParameterMap{{"latent_period", 2.0}, {"infectious_period", 4.0}, {"alpha", 1.0}});
  ParserState state;
  state.contact_matrix = core::Array2D(5, 5, 2.0);
  state.model_name = "seirh";
  state.params_by_age = {"ph"};
  ForecastSimulator sim(std::move(m), state);
  const core::DateTime start = core::make_datetime(2024, 1, 6);
  for (double dt : {1.0, 0.5}) {
    SCOPED_TRACE(dt);
    core::RunParameterMap parameters = run_map(start, 0.0);
    parameters.insert_or_assign("resample_frequency", std::string("D"));
    parameters.insert_or_assign("dt", dt);
    // ph is listed in params_by_age, so a value is needed for every age label.
    for (const std::string& label : age_group_labels()) parameters.insert_or_assign("ph-" + label, 0.01);
    const core::RunParameterMap copied = parameters;
    auto out = sim(copied);
    const core::Table& t = std::get<core::Table>(out.at("data"));
    // Output is resampled to days, so both step sizes give 35 + 1 rows.
    ASSERT_EQ(t.num_rows(), 36u);
    EXPECT_EQ(t.dates("date").front(), start);
    EXPECT_EQ(t.dates("date").back(), core::add_days(start, 35));
  }
}

TEST(ForecastSimulator, ANominalStartThatIsNoOutputDateIsAnIndexError) {
  ForecastSimulator sim = weekly_simulator(seirh_with_groups({1e6, 1e6, 1e6, 1e6, 1e6}));
  EXPECT_THROW(sim(run_map(core::make_datetime(2024, 1, 3), 0.0)), core::IndexError);  // a Wednesday
  core::RunParameterMap no_r0 = run_map(core::make_datetime(2024, 1, 6), 0.0);
  no_r0.erase("R0");
  EXPECT_THROW(sim(no_r0), core::MissingKeyError);
}

}  // namespace
}  // namespace forecast
