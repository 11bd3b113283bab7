/*
 * Checks what the parse steps leave in the parser before any conversion to run settings.
 * Calibration settings become a record of their own, with the distance split from the other
 * parameters, while dates, frequency and horizon are kept as the tree values found in the YAML.
 * The calibration step throws at once when a needed part is absent; the date, frequency and
 * horizon steps store null and leave the complaint to a later reader.
 */
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "definition_support.hpp"

namespace definition {
namespace {

using core::TreeValue;
using testing::parser_from;

TEST(CalibrationSettings, RecordTakesDistanceOutAndTopFractionAsFraction) {
  auto parser = parser_from(R"(
sim_definition:
  calibration:
    algorithm:
      type: top_fraction
      params: {top_fraction: 5, distance_function: RMSE, Nsim: 1000}
)");
  parser.parse_calibration_settings();
  const CalibrationSettings& s = *parser._calibration_settings;
  EXPECT_EQ(s.algorithm, "top_fraction");
  EXPECT_EQ(s.distance_function, "RMSE");
  EXPECT_EQ(s.params.as_map().keys(), (std::vector<std::string>{"top_fraction", "Nsim"}));
  // The percentage 5 is stored as the fraction 0.05.
  EXPECT_DOUBLE_EQ(s.params.as_map().at("top_fraction").as_float(), 0.05);
  EXPECT_EQ(s.params.as_map().at("Nsim"), TreeValue(1000));
  // An absent `parallelization` section is stored as null and is no error at this stage.
  EXPECT_TRUE(s.parallelization.is_null());

  // The tree is untouched, so a second reading gives the same record.
  EXPECT_EQ(parser.get({"calibration", "algorithm", "params", "distance_function"}), TreeValue("RMSE"));
  // The division by 100 is made on the record's copy. Written back to the tree, a second parse
  // would turn 0.05 into 0.0005.
  EXPECT_EQ(parser.get({"calibration", "algorithm", "params", "top_fraction"}), TreeValue(5));
  parser.parse_calibration_settings();
  EXPECT_EQ(parser._calibration_settings->params, s.params);
}

TEST(CalibrationSettings, ParallelisationIsCopied) {
  auto parser = parser_from(R"(
sim_definition:
  calibration:
    algorithm: {type: smc, params: {distance_function: mae, num_particles: 10}}
    parallelization: {enabled: yes, num_processes: 4}
)");
  parser.parse_calibration_settings();
  // The bare word `yes` is read as a boolean, so it equals true and not the text "yes".
  EXPECT_EQ(parser._calibration_settings->parallelization.as_map().at("enabled"), TreeValue(true));
  EXPECT_EQ(parser._calibration_settings->parallelization.as_map().at("num_processes"), TreeValue(4));
}

TEST(CalibrationSettings, AbsentPartsFailHere) {
  struct Case {
    std::string calibration;
    std::string message;
  };
  // A key with nothing after it counts as missing, as the last row shows for `distance_function`.
  // Each message gives the path of the map that lacks the key, so the reader knows where to add
  // it.
  const Case cases[] = {
      {"{}", "definition.yaml: sim_definition.calibration.algorithm is missing"},
      {"{algorithm: {params: {distance_function: rmse}}}",
       "definition.yaml: line 3: sim_definition.calibration.algorithm has no key 'type'"},
      {"{algorithm: {type: smc}}", "definition.yaml: line 3: sim_definition.calibration.algorithm has no key 'params'"},
      {"{algorithm: {type: smc, params: {num_particles: 3}}}",
       "definition.yaml: line 3: sim_definition.calibration.algorithm.params has no key 'distance_function'"},
      {"{algorithm: {type: smc, params: {distance_function: }}}",
       "definition.yaml: line 3: sim_definition.calibration.algorithm.params has no key 'distance_function'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calibration);
    auto parser = parser_from("sim_definition:\n  calibration:\n    " + c.calibration + "\n");
    // An absent calibration section is a missing map; its line is unknown.
    EXPECT_THROW_MSG(parser.parse_calibration_settings(), core::MissingKeyError, c.message);
  }
}

TEST(Dates, StoredUnchangedAndQuotedDatesReadAlike) {
  auto parser = parser_from(R"(
sim_definition:
  sim_settings:
    sim_params:
      start_date: 2024-10-05
      end_date: '2024-12-28'
      start_date_flexibility: 7
      dt:
  calibration:
    truth_data: {start_date: '2024-10-05', end_date: 2024-12-28, frequency: W-SAT, horizon: 4}
)");
  parser.parse_simulation_dates();
  parser.parse_calibration_dates();
  parser.parse_data_frequency();
  parser.parse_forecast_horizon();
  // A bare date arrives from YAML as a date value and a quoted one as text. The step keeps
  // whichever it got, so the types differ until `require_datetime` makes them alike.
  EXPECT_TRUE(parser._simulation_dates->start.is_date());
  EXPECT_EQ(parser._simulation_dates->end, TreeValue("2024-12-28"));
  EXPECT_EQ(parser._start_date_flexibility, TreeValue(7));
  // `dt:` with no value is stored as null, the same as a missing key.
  EXPECT_TRUE(parser._dt.is_null());
  EXPECT_EQ(parser._data_frequency, TreeValue("W-SAT"));
  EXPECT_EQ(parser._forecast_horizon, TreeValue(4));
  const TreePlace p = parser.place({"x"});
  // The quoting is crossed between the two sections: the start is bare in one and quoted in the
  // other, and the end the other way round. Both comparisons therefore set a date value against a
  // text.
  EXPECT_EQ(require_datetime(parser._simulation_dates->start, p),
            require_datetime(parser._calibration_dates->start, p));
  EXPECT_EQ(require_datetime(parser._simulation_dates->end, p), require_datetime(parser._calibration_dates->end, p));
}

TEST(Dates, AbsentValuesAreStoredAsAbsent) {
  auto parser = parser_from("sim_definition: {}\n");
  parser.parse_simulation_dates();
  parser.parse_calibration_dates();
  parser.parse_data_frequency();
  parser.parse_forecast_horizon();
  // The records themselves exist after the steps even for an empty definition; only the values in
  // them are null. Dereferencing them is therefore valid once the step has run.
  EXPECT_TRUE(parser._simulation_dates->start.is_null());
  EXPECT_TRUE(parser._calibration_dates->end.is_null());
  EXPECT_TRUE(parser._data_frequency.is_null());
  EXPECT_TRUE(parser._forecast_horizon.is_null());
}

}  // namespace
}  // namespace definition
