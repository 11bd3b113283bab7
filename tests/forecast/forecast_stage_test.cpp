/*
 * Checks how the start date flexibility of a definition reaches a calibration, either as a fixed
 * entry in the base parameter map or as one more prior. The helper writes a small definition,
 * parses it and reads the run settings; each case passes these to base_parameter_map and
 * with_start_date_prior and compares the keys in order.
 */
#include "forecast/forecast_stage.hpp"

#include <gtest/gtest.h>

#include "definition/definition_support.hpp"

namespace forecast {
namespace {

definition::RunSettings settings_with_flexibility(const std::string& flexibility) {
  auto parser = definition::testing::parser_from(
      "sim_definition:\n  sim_settings:\n    sim_params: {start_date: 2024-10-05, end_date: 2024-12-28, dt: 1, "
      "start_date_flexibility: " +
      flexibility +
      "}\n  calibration:\n    truth_data: {frequency: W-SAT, horizon: 4}\n"
      "    algorithm: {type: smc, params: {distance_function: rmse}}\n");
  // These steps come before read_run_settings, which takes its values from what the parser holds
  // by then.
  parser.parse_simulation_dates();
  parser.parse_calibration_settings();
  parser.parse_data_frequency();
  parser.parse_forecast_horizon();
  return definition::read_run_settings(parser);
}

// A positive flexibility is calibrated (a uniform prior added last); otherwise it is fixed at 0 in
// the base map. Either way the priors handed in are left as they were.
TEST(ForecastStage, StartDateFlexibilityIsAPriorOrAFixedZero) {
  struct Case {
    std::string flexibility;
    std::vector<std::string> base_keys;
    std::vector<std::string> prior_names;
  };
  // With a flexibility of 6 the base map stops at these four keys, because the value then comes
  // from the prior.
  const std::vector<std::string> window{"start_date", "end_date", "resample_frequency", "dt"};
  const Case cases[] = {
      {"0", {"start_date", "end_date", "resample_frequency", "dt", "start_date_flexibility"}, {"R0"}},
      {"-2", {"start_date", "end_date", "resample_frequency", "dt", "start_date_flexibility"}, {"R0"}},
      {"6", window, {"R0", "start_date_flexibility"}},
  };
  calibration::PriorMap priors;
  // One prior map serves all the cases, so the size check in the loop would show an entry left
  // behind by an earlier one.
  priors.insert_or_assign("R0", calibration::Prior::uniform(1.0, 2.0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flexibility);
    const definition::RunSettings settings = settings_with_flexibility(c.flexibility);
    const core::RunParameterMap base = base_parameter_map(settings);
    EXPECT_EQ(base.keys(), c.base_keys);
    // The case "-2" also ends as 0.0 here; the negative number is not carried over.
    if (base.contains("start_date_flexibility")) {
      EXPECT_EQ(std::get<double>(base.at("start_date_flexibility")), 0.0);
    }
    const calibration::PriorMap with = with_start_date_prior(priors, settings);
    EXPECT_EQ(with.keys(), c.prior_names);
    EXPECT_EQ(priors.size(), 1u);
    if (with.contains("start_date_flexibility")) {
      EXPECT_EQ(with.at("start_date_flexibility")->describe(), "uniform(low=0, width=" + c.flexibility + ")");
    }
  }
}

}  // namespace
}  // namespace forecast
