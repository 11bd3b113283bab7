/*
 * Turns a definition's settings into one `RunSettings` record and checks each value, default and
 * error that comes out. The path is the same in most tests: the flow maps of a `Sections` are
 * pasted into a YAML text, four parse steps store the raw values in the parser, and
 * `read_run_settings` converts them. Most settings are then read by dereferencing, and a bad or
 * missing one raises its error at that point, not during the conversion. The parse steps must run
 * before the conversion, which sees only what they stored.
 */
#include "definition/run_settings.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "calibration/simulation_output.hpp"
#include "core/errors.hpp"
#include "definition_support.hpp"

namespace definition {
namespace {

using testing::parser_from;

// A definition with every run setting; `sim_params`, `truth_data`, `algorithm` and `parallel`
// replace their sections' flow maps.
struct Sections {
  std::string sim_params = "{start_date: 2024-10-05, end_date: '2024-12-28 13:30', start_date_flexibility: 7, dt: 0.5}";
  std::string truth_data = "{frequency: W-SAT, horizon: 4}";
  // `top_fraction` is written as a percentage here, and `distance_function` sits among the
  // strategy's own options; the conversion changes the first and takes out the second.
  std::string algorithm = "{type: top_fraction, params: {distance_function: MAE, top_fraction: 5, Nsim: 100}}";
  std::string parallel = "{enabled: true, num_processes: 3}";
};

// Builds the YAML by plain concatenation, so each replacement must be a one-line flow value such
// as `{...}` or `null`; a block map would break the indentation. It must not throw for a bad
// setting value, because the failure table calls it outside any expectation.
RunSettings settings_of(const Sections& s) {
  auto parser = parser_from("sim_definition:\n  sim_settings:\n    sim_params: " + s.sim_params +
                            "\n  calibration:\n    truth_data: " + s.truth_data + "\n    algorithm: " + s.algorithm +
                            "\n    parallelization: " + s.parallel + "\n");
  // Each step stores one group of raw values in the parser, without judging them. The dates and
  // `dt` come from `sim_params`, the algorithm and parallel parts from `calibration`, the last two
  // from `truth_data`.
  parser.parse_simulation_dates();
  parser.parse_calibration_settings();
  parser.parse_data_frequency();
  parser.parse_forecast_horizon();
  return read_run_settings(parser);
}

TEST(RunSettings, ConvertsEverySetting) {
  const RunSettings s = settings_of(Sections{});
  EXPECT_EQ(*s.start_date, core::parse_datetime_or_throw("2024-10-05"));
  EXPECT_EQ(*s.end_date, core::parse_datetime_or_throw("2024-12-28"));  // at midnight
  // Two layers: the outer dereference reads the setting and may throw, and the inner optional says
  // whether a `dt` was given at all.
  EXPECT_EQ(*s.dt, std::optional<double>(0.5));
  EXPECT_EQ(*s.start_date_flexibility, 7.0);
  EXPECT_EQ(*s.frequency, "W-SAT");
  // Four periods of the weekly code W-SAT are 4 * 7 = 28 days.
  EXPECT_EQ(*s.horizon_days, 28.0);
  EXPECT_EQ(s.strategy, "top_fraction");
  // `distance_function` is gone from the options because it became `s.distance`; the other keys
  // keep their order in the file.
  EXPECT_EQ(s.strategy_options->keys(), (std::vector<std::string>{"top_fraction", "Nsim"}));
  EXPECT_EQ(std::get<double>(s.strategy_options->at("top_fraction")), 0.05);
  // A whole number stays an integer in the variant; had it been widened to double, `std::get`
  // would throw here.
  EXPECT_EQ(std::get<std::int64_t>(s.strategy_options->at("Nsim")), 100);
  EXPECT_TRUE(s.parallel->enabled);
  EXPECT_EQ(s.parallel->num_processes, 3);
  EXPECT_EQ(s.parallel->mode, ParallelSetting::Mode::independent);

  // the distance is the one named, in any letter case: mean absolute error
  const core::Table observed = core::Table::from_csv("date,value\n2024-10-05,10\n", "observed");
  const core::Table simulated = core::Table::from_csv("date,value\n2024-10-05,13\n", "simulated");
  calibration::SimulationOutput a, b;
  a.insert_or_assign(calibration::kDataKey, observed);
  // Both outputs must hold their table under the same key, since the distance looks up the data of
  // each side by it.
  b.insert_or_assign(calibration::kDataKey, simulated);
  // One date is shared by the two tables, so the mean absolute error is |10 - 13| / 1 = 3.
  EXPECT_EQ((*s.distance)(a, b), 3.0);
}

TEST(RunSettings, HorizonCountsDataPeriodsAndOptionalPartsMayBeAbsent) {
  struct Case {
    std::string truth_data;
    double days;
  };
  // The horizon is a count of data periods times the days in one period: 2 * 7 = 14, 10 * 1 = 10
  // and 1.5 * 30 = 45. A month counts as 30 days whatever the calendar says, and a fraction of a
  // period is allowed.
  const Case cases[] = {{"{frequency: W-SUN, horizon: 2}", 14.0},
                        {"{frequency: D, horizon: 10}", 10.0},
                        {"{frequency: M, horizon: 1.5}", 45.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.truth_data);
    Sections sections;
    sections.truth_data = c.truth_data;
    sections.sim_params = "{start_date: 2024-10-05, end_date: 2024-12-28, start_date_flexibility: 0}";
    sections.parallel = "{enabled: false, num_processes: many}";  // not read when disabled
    const RunSettings s = settings_of(sections);
    EXPECT_EQ(*s.horizon_days, c.days);
    // An absent `dt` is a valid setting with no value, so the read succeeds and gives an empty
    // optional.
    EXPECT_EQ(*s.dt, std::nullopt);
    EXPECT_FALSE(s.parallel->enabled);
  }
}

TEST(RunSettings, ParallelModeDefaultsToIndependentOverForkedWorkers) {
  using Mode = ParallelSetting::Mode;
  using Backend = ParallelSetting::Backend;
  struct Case {
    std::string parallel;
    Mode mode;
    Backend backend;
  };
  // An explicit null mode counts as an absent one and gives the default. In the last row, `mode:
  // anything` would be an error if it were read, so the defaults there show that `enabled: false`
  // ends the reading early.
  const Case cases[] = {
      {"{enabled: true, num_processes: 2}", Mode::independent, Backend::fork},
      {"{enabled: true, num_processes: 2, mode: null}", Mode::independent, Backend::fork},
      {"{enabled: true, num_processes: 2, mode: independent}", Mode::independent, Backend::fork},
      {"{enabled: true, num_processes: 2, mode: shared}", Mode::shared, Backend::fork},
      {"{enabled: true, num_processes: 2, mode: shared, backend: fork}", Mode::shared, Backend::fork},
      {"{enabled: true, num_processes: 2, mode: shared, backend: mpi}", Mode::shared, Backend::mpi},
      // not read when disabled
      {"{enabled: false, num_processes: 2, mode: anything, backend: mpi}", Mode::independent, Backend::fork},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parallel);
    Sections sections;
    sections.parallel = c.parallel;
    const RunSettings s = settings_of(sections);
    EXPECT_EQ(s.parallel->mode, c.mode);
    EXPECT_EQ(s.parallel->backend, c.backend);
  }
}

// Each bad value raises its error, with the run's own kind and text, when its setting is read;
// the other settings stay readable, so the run fails where it reads the bad one.
TEST(RunSettings, EachBadValueFailsWhereItsSettingIsRead) {
  using Read = std::function<void(const RunSettings&)>;
  // One row pairs a change to the good definition with the single setting that must fail from it,
  // so a failure points at one value.
  struct Case {
    std::string name;
    std::function<void(Sections&)> change;
    Read read;
    bool missing_key;  // MissingKeyError, else InvalidValueError
    std::string message;
  };
  // Dereferencing is what raises the stored error; the value itself is dropped.
  const Read start = [](const RunSettings& s) { (void)*s.start_date; };
  const Read end = [](const RunSettings& s) { (void)*s.end_date; };
  const Read dt = [](const RunSettings& s) { (void)*s.dt; };
  const Read flexibility = [](const RunSettings& s) { (void)*s.start_date_flexibility; };
  const Read frequency = [](const RunSettings& s) { (void)*s.frequency; };
  const Read horizon = [](const RunSettings& s) { (void)*s.horizon_days; };
  const Read distance = [](const RunSettings& s) { (void)*s.distance; };
  const Read parallel = [](const RunSettings& s) { (void)*s.parallel; };
  // These helpers return the change to apply later. The text is captured by value because the
  // argument is gone by the time the loop runs the change.
  const auto sim = [](std::string text) { return [text](Sections& s) { s.sim_params = text; }; };
  const auto truth = [](std::string text) { return [text](Sections& s) { s.truth_data = text; }; };
  const auto par = [](std::string text) { return [text](Sections& s) { s.parallel = text; }; };
  // A missing key is reported by its quoted name alone, while an invalid value gets a sentence
  // with what was expected and what was found. Some rows leave out further settings too, such as
  // `dt` with no end date, which does no harm because only the named setting is read. The process
  // count must be whole and fit the integer type, so both 1.5 and 1e+300 are refused with the same
  // wording.
  const Case cases[] = {
      {"no start", sim("{end_date: 2024-12-28, start_date_flexibility: 0}"), start, true, "'start_date'"},
      {"start a number", sim("{start_date: 5, end_date: 2024-12-28}"), start, false,
       "start_date must be a date, got integer"},
      {"end a list", sim("{start_date: 2024-10-05, end_date: [1]}"), end, false, "end_date must be a date, got list"},
      {"dt a text", sim("{start_date: 2024-10-05, dt: fast}"), dt, false, "dt must be a number, got text fast"},
      {"no flexibility", sim("{start_date: 2024-10-05}"), flexibility, true, "'start_date_flexibility'"},
      {"no frequency", truth("{horizon: 4}"), frequency, true, "'frequency'"},
      {"frequency a number", truth("{frequency: 7, horizon: 4}"), frequency, false,
       "frequency must be a frequency code, got 7"},
      {"horizon a text", truth("{frequency: W-SAT, horizon: four}"), horizon, false,
       "horizon must be a number, got text four"},
      {"no horizon", truth("{frequency: W-SAT}"), horizon, true, "'horizon'"},
      {"yearly horizon", truth("{frequency: Y, horizon: 1}"), horizon, false, "Unsupported data frequency: Y"},
      {"unknown distance", [](Sections& s) { s.algorithm = "{type: smc, params: {distance_function: Chebyshev}}"; },
       distance, false, "Unsupported distance function: chebyshev"},
      {"no parallelisation", par("null"), parallel, true, "'parallelization'"},
      {"no enabled", par("{num_processes: 2}"), parallel, true, "'enabled'"},
      {"no processes", par("{enabled: true}"), parallel, true, "'num_processes'"},
      {"processes a text", par("{enabled: true, num_processes: two}"), parallel, false,
       "num_processes must be a number, got text two"},
      {"fractional processes", par("{enabled: true, num_processes: 1.5}"), parallel, false,
       "num_processes must be a whole number, got 1.5"},
      {"processes beyond a long", par("{enabled: true, num_processes: 1.0e+300}"), parallel, false,
       "num_processes must be a whole number, got 1e+300"},
      {"mode misspelt", par("{enabled: true, num_processes: 2, mode: shard}"), parallel, false,
       "calibration.parallelization.mode must be independent or shared, got text shard"},
      {"mode a number", par("{enabled: true, num_processes: 2, mode: 1}"), parallel, false,
       "calibration.parallelization.mode must be independent or shared, got integer 1"},
      {"backend misspelt", par("{enabled: true, num_processes: 2, mode: shared, backend: mpich}"), parallel, false,
       "calibration.parallelization.backend must be fork or mpi, got text mpich"},
      {"mpi without the shared mode", par("{enabled: true, num_processes: 2, backend: mpi}"), parallel, false,
       "calibration.parallelization.backend mpi serves the shared mode only: set mode to shared"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sections sections;
    c.change(sections);
    // Must succeed even with the bad value in place; a throw here would mean the error came too
    // early.
    const RunSettings s = settings_of(sections);
    // The second pass shows that the error stays with the setting: a repeated read throws again
    // and does not return a half-made value.
    for (int twice = 0; twice < 2; ++twice) {
      if (c.missing_key) {
        EXPECT_THROW_MSG(c.read(s), core::MissingKeyError, c.message);
      } else {
        EXPECT_THROW_MSG(c.read(s), core::InvalidValueError, c.message);
      }
    }
    EXPECT_NO_THROW((void)*s.strategy_options);  // untouched by the others' errors
  }
}

TEST(RunSettings, StagesNotRun) {
  auto parser = parser_from("sim_definition: {}\n");
  // The algorithm is the exception to late errors: without stored calibration settings, the
  // conversion itself throws.
  EXPECT_THROW_MSG(read_run_settings(parser), core::MissingKeyError, "'algorithm'");
  parser =
      parser_from("sim_definition:\n  calibration:\n    algorithm: {type: smc, params: {distance_function: rmse}}\n");
  parser.parse_calibration_settings();
  const RunSettings s = read_run_settings(parser);
  // No date step has run and the definition has no `sim_params`, so both dates name the missing
  // section and not their own key.
  EXPECT_THROW_MSG(*s.start_date, core::MissingKeyError, "'sim_params'");
  EXPECT_THROW_MSG(*s.end_date, core::MissingKeyError, "'sim_params'");
  // Location and initial conditions are plain members, read without a dereference, and are empty
  // when nothing was stored for them.
  EXPECT_TRUE(s.location.empty());
  EXPECT_TRUE(s.initial_conditions.empty());
}

}  // namespace
}  // namespace definition
