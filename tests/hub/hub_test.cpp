// The hub layer's pieces: the YAML written for each location reads back as the same tree, the
// windows worked out from a reference date, the submission rows, and the validator's rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/csv.hpp"
#include "core/errors.hpp"
#include "forecast/output_tables.hpp"
#include "hub/hub_config.hpp"
#include "hub/locations.hpp"
#include "hub/run_plan.hpp"
#include "hub/runner.hpp"
#include "hub/submission.hpp"
#include "hub/yaml_writer.hpp"
#include "platform/yaml_reader.hpp"
#include "support/error_expectations.hpp"

namespace hub {
namespace {

namespace fs = std::filesystem;

core::Date day(const std::string& text) { return core::floor_to_day(core::parse_datetime_or_throw(text)); }

// A scratch directory for one test, removed when the object goes out of scope. The path is built
// from the test's name and the process id, so test processes running side by side keep apart. Two
// Folder objects in one test would share the path, and the second would empty it, so create one
// per test.
class Folder {
 public:
  Folder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() / ("hub_test_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ec;
    // The overload with an error code does not throw; an exception leaving a destructor would end
    // the whole test program.
    fs::remove_all(path_, ec);
  }
  std::string write(const std::string& name, const std::string& text) const {
    // Parents are created first because an output stream makes no directories; this lets a test
    // write "sub/hub.yaml" directly.
    fs::create_directories((path_ / name).parent_path());
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the path is returned. Binary mode keeps line ends as given.
    std::ofstream(path_ / name, std::ios::binary) << text;
    return (path_ / name).string();
  }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

TEST(YamlWriter, ReadsBackAsTheSameTree) {
  // The quoted entries are the delicate ones: '06' and 'yes' are strings, and written without
  // quotes they could read back as a number or a truth value. The second document asks the same of
  // keys.
  const char* documents[] = {
      "a: 1\nb: 2.5\nc: 1.0e-300\nd: -.inf\ne: 2024-01-06\nf: 2024-01-06 12:30:00\ng: text\nh: '06'\ni: 'yes'\n"
      "j: null\nk: true\nl: [1, 'two', [3]]\nm: {}\nn: []\no: \"quote \\\" and \\\\ and \\n line\"\np: 1e3\n",
      "'yes': 1\n'06': x\n'a b': y\n'#k': z\nnested: {deep: {deeper: [{x: 1}, {y: [2, 3]}]}}\n",
      "- 1\n- 'x'\n- {a: 1}\n",
  };
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    const core::TreeValue tree = platform::read_yaml_text(document, "in");
    const std::string written = to_yaml(tree);
    // Trees are compared, not text, since the writer is free to choose another layout or quoting.
    EXPECT_EQ(platform::read_yaml_text(written, "out"), tree) << written;
  }
}

TEST(HubConfig, WindowsFromTheReferenceDate) {
  EXPECT_EQ(season_start_before(day("2024-01-06"), 10, 1), day("2023-10-01"));
  EXPECT_EQ(season_start_before(day("2023-10-01"), 10, 1), day("2022-10-01"));  // strictly before
  // 29 February exists only in leap years: from 2 March 2024 it is two days back, while from 1
  // March 2025 the search has to pass over 2025 and reach 2024.
  EXPECT_EQ(season_start_before(day("2024-03-02"), 2, 29), day("2024-02-29"));
  EXPECT_EQ(season_start_before(day("2025-03-01"), 2, 29), day("2024-02-29"));
  // 13 weeks are 91 days, counted back from the reference date.
  EXPECT_EQ(calibration_start_date({13, 0, 0}, day("2024-01-06")), day("2023-10-07"));
}

TEST(HubConfig, ReadsAndRefuses) {
  Folder folder;
  // The file sits in sub/ so that the paths show their base: t.csv resolves beside the config
  // file, ../store climbs out of sub/ and comes back normalised, and /abs/out stays as it is. The
  // quotes around 06 keep its leading zero.
  const std::string good = folder.write("sub/hub.yaml",
                                        "team: T\nmodel: m_1\nreference_date: 2024-01-06\nlocations: ['06', Texas]\n"
                                        "truth: t.csv\ndata_store: ../store\ndefinition: d.yaml\noutput: /abs/out\n"
                                        "output_types: [quantile, sample]\ndecimals: 2\n"
                                        "calibration_start: {season_start: 10-01}\n");
  const HubConfig config = read_hub_config(good);
  EXPECT_EQ(config.model_id(), "T-m_1");
  EXPECT_EQ(config.reference_date, day("2024-01-06"));
  // horizons is not in the file, so these are the defaults.
  EXPECT_EQ(config.horizons, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(config.locations, (std::vector<std::string>{"06", "Texas"}));
  EXPECT_EQ(config.truth, folder.path() + "/sub/t.csv");
  EXPECT_EQ(config.data_store, folder.path() + "/store");
  EXPECT_EQ(config.output, "/abs/out");
  EXPECT_TRUE(config.samples);
  EXPECT_EQ(config.decimals, 2);
  // The two ways to set the start exclude each other, so giving season_start must leave weeks_back
  // unset.
  EXPECT_FALSE(config.calibration_start.weeks_back);
  EXPECT_EQ(config.calibration_start.month, 10u);

  const std::string base = "team: T\nmodel: m\nlocations: all\ntruth: t\ndata_store: s\ndefinition: d\noutput: o\n";
  struct Case {
    std::string extra, message;
  };
  const std::string file = folder.path() + "/bad.yaml";
  const Case cases[] = {
      {"horizons: [0, 9x]\n", file + ": line 8: horizons must be a whole number from -1 to 52, got 9x"},
      {"decimals: -1\n", file + ": line 8: decimals must be a whole number from 0 to 6, got -1"},
      {"output_types: [quantile, pmf]\n", file + ": line 8: output_types may hold quantile and sample, got 'pmf'"},
      {"calibration_start: {season_start: 02-30}\n",
       file + ": line 8: calibration_start.season_start must be a month and day as MM-DD, got 02-30"},
      {"calibration_start: {}\n",
       file + ": line 8: calibration_start must hold one of weeks_back (a number of weeks) or season_start (MM-DD)"},
      {"reference_date: soon\n", file + ": line 8: reference_date must be a date (YYYY-MM-DD), got soon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    folder.write("bad.yaml", base + c.extra);
    EXPECT_THROW_MSG(read_hub_config(file), core::InvalidValueError, c.message);
  }
  // model_id puts a hyphen between team and model, and a hyphen within the team is refused.
  folder.write("bad.yaml", "team: T-1\nmodel: m\n");
  EXPECT_THROW_MSG(read_hub_config(file), core::InvalidValueError,
                   file + ": line 1: team must be 1 to 15 letters, digits or underscores, got 'T-1'");
}

TEST(Locations, CodesNamesAndShards) {
  Folder folder;
  folder.write("store/locations.csv",
               "location,primary_contact_source,fips\nUS,a,US\nCalifornia,b,6\nTexas,b,48\nVermont,b,50\n");
  const auto store = store_locations(folder.path() + "/store");
  ASSERT_EQ(store.size(), 4u);
  EXPECT_EQ(store[1].code, "06");
  // 06 and california name the same place, by code and by name in another case, so four requests
  // give three locations. The result follows the store's order, not the order asked for.
  const auto picked = select_locations(store, {"48", "06", "california", "US"});
  ASSERT_EQ(picked.size(), 3u);  // the store's order, each once
  EXPECT_EQ(picked[0].name, "US");
  EXPECT_EQ(picked[1].name, "California");
  EXPECT_EQ(picked[2].name, "Texas");
  EXPECT_EQ(select_locations(store, {"all"}).size(), 4u);
  EXPECT_THROW_MSG(select_locations(store, {"Georgia"}), core::InvalidValueError,
                   "location 'Georgia' is not in the data store; it has US (US), California (06), Texas (48), "
                   "Vermont (50)");
  std::vector<std::string> seen;
  // Shards count from 1 and deal the locations out in turn: of four, shard 1 of 3 gets the first
  // and fourth, shards 2 and 3 one each. Together they must cover each location once, or a split
  // run would skip or repeat one.
  for (int i = 1; i <= 3; ++i) {
    for (const auto& l : shard(store, i, 3)) seen.push_back(l.name);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"US", "Vermont", "California", "Texas"}));
}

TEST(RunPlan, WindowsAndDefinition) {
  Folder folder;
  // the last week of Vermont with a value on or before 2023-12-30 is 2023-12-23 (a late report)
  folder.write("truth.csv",
               "date,location,location_name,value\n2023-12-16,50,Vermont,3\n2023-12-23,50,Vermont,4\n"
               "2023-12-30,50,Vermont,\n2024-01-06,50,Vermont,9\n2023-12-30,US,US,100\n");
  HubConfig config;
  config.truth = folder.path() + "/truth.csv";
  config.output = folder.path() + "/out";
  const HubLocation vermont{"Vermont", "50"};
  // Data count up to a week before the reference date, 2023-12-30. Vermont's row for that day is
  // empty and the US value belongs to another location, so the end falls back to 2023-12-23. The
  // start is 13 weeks before the reference date, not before that end. The horizon counts weeks
  // from the end: 2023-12-23 plus 5 weeks is 2024-01-27, three weeks after the reference date.
  const LocationRun run = plan_location(config, day("2024-01-06"), vermont);
  EXPECT_EQ(run.end, day("2023-12-23"));
  EXPECT_EQ(run.start, day("2023-10-07"));
  EXPECT_EQ(run.horizon, 5);  // the last target ends 2024-01-27
  EXPECT_EQ(run.folder, folder.path() + "/out/runs/2024-01-06/Vermont");

  const core::TreeValue tree = platform::read_yaml_text(
      "sim_definition:\n  sim_settings:\n    sim_params: {location: {type: file, value: x.json}, dt: 0.5}\n"
      "  calibration:\n    truth_data: {file: old.csv, frequency: D}\n    algorithm: {type: smc}\n",
      "template");
  // The template's own location, truth file and frequency are there to be replaced; dt and the
  // algorithm must come through untouched.
  const core::TreeValue filled = location_definition(tree, run);
  // This is a reference into filled, so filled has to stay alive and unchanged while params is in
  // use.
  const core::TreeValue& params =
      *filled.as_map().get("sim_definition")->as_map().get("sim_settings")->as_map().get("sim_params");
  EXPECT_EQ(core::deep_get(params, {"location", "value"}), core::TreeValue("Vermont"));
  EXPECT_EQ(core::deep_get(params, {"dt"}), core::TreeValue(0.5));
  EXPECT_EQ(core::deep_get(params, {"start_date"}), core::TreeValue(day("2023-10-07")));
  const core::TreeValue truth = core::deep_get(filled, {"sim_definition", "calibration", "truth_data"});
  EXPECT_EQ(core::deep_get(truth, {"file"}), core::TreeValue(config.truth));
  EXPECT_EQ(core::deep_get(truth, {"frequency"}), core::TreeValue("W-SAT"));
  EXPECT_EQ(core::deep_get(truth, {"horizon"}), core::TreeValue(5));
  // The truth data are looked up by code, while sim_params above takes the location's name.
  EXPECT_EQ(core::deep_get(truth, {"location"}), core::TreeValue("50"));
  EXPECT_EQ(core::deep_get(filled, {"sim_definition", "calibration", "algorithm", "type"}), core::TreeValue("smc"));

  HubConfig one_week = config;
  one_week.calibration_start.weeks_back = 1;
  // One week before 2023-12-23 is 2023-12-16, which is also the last date with data. A start equal
  // to the end already counts as empty.
  EXPECT_THROW_MSG(plan_location(one_week, day("2023-12-23"), vermont), core::InvalidValueError,
                   "the calibration window for Vermont is empty: it starts 2023-12-16, the last data are of "
                   "2023-12-16");
  // The cut is now 2023-12-09, before Vermont's first value.
  EXPECT_THROW_MSG(plan_location(config, day("2023-12-16"), vermont), core::InvalidValueError,
                   config.truth + " has no value for Vermont on or before 2023-12-09");
  EXPECT_THROW_MSG(require_saturday(day("2024-01-07")), core::InvalidValueError,
                   "the reference date 2024-01-07 is a Sunday; hub weeks end on Saturdays");
}

// A forecast table as forecast.csv holds it: for each date, the 23 levels with value = base + level.
core::Table forecast_table(const std::vector<std::string>& dates, double base) {
  core::Table t;
  core::DateColumn when;
  core::NumberColumn value;
  core::TextColumn id;
  for (const auto& d : dates) {
    // Each date adds 23 rows in level order, so row 0 is level 0.01, row 11 is the median and row
    // 23 opens the second date. The tests below index rows on that basis.
    for (const auto& level : quantile_level_texts()) {
      when.push_back(core::parse_datetime_or_throw(d));
      value.push_back(base + 100 * std::stod(level));
      id.push_back(level == "0.1" ? "0.1" : level + "0");  // forecast.csv may write 0.010: read by value
    }
  }
  t.columns.insert_or_assign("target_end_date", when);
  t.columns.insert_or_assign("value", value);
  t.columns.insert_or_assign("output_type_id", id);
  return t;
}

TEST(Submission, RowsRoundedAndValid) {
  const core::Table forecast = forecast_table({"2023-12-30", "2024-01-06", "2024-01-13"}, -3.4);
  // The week of 2023-12-30 lies before the reference date and matches no requested horizon, so two
  // weeks of 23 levels give 46 rows. The empty table means that there are no samples to add.
  const core::Table rows = location_rows(forecast, core::Table{}, {"California", "06"}, day("2024-01-06"), {0, 1}, 0);
  ASSERT_EQ(rows.num_rows(), 46u);
  EXPECT_EQ(rows.columns.keys(), submission_columns());
  EXPECT_EQ(rows.texts("value")[0], "0");    // -3.4 + 1 below zero
  EXPECT_EQ(rows.texts("value")[11], "47");  // -3.4 + 50 = 46.6
  EXPECT_EQ(rows.texts("location")[0], "06");
  EXPECT_EQ(rows.texts("target_end_date")[23], "2024-01-13");
  // The table holds this level as 0.0250; the submission must carry the hub's own spelling.
  EXPECT_EQ(rows.texts("output_type_id")[1], "0.025");
  EXPECT_TRUE(validate_submission(rows.to_csv(), "2024-01-06-T-m.csv").empty());
  // With two decimals 46.6 keeps its trailing zero.
  const core::Table two = location_rows(forecast, core::Table{}, {"California", "06"}, day("2024-01-06"), {0}, 2);
  EXPECT_EQ(two.texts("value")[11], "46.60");
  // Horizon 2 is the week ending 2024-01-20, which the table lacks; it is refused rather than left
  // out.
  EXPECT_THROW_MSG(location_rows(forecast, core::Table{}, {"California", "06"}, day("2024-01-06"), {2}, 0),
                   core::InvalidValueError,
                   "the forecast of California has no quantile 0.01 for the week ending "
                   "2024-01-20");
}

// Sample rows: one per trajectory and target week, ids naming the location and the trajectory.
TEST(Submission, SampleRows) {
  std::vector<core::Table> series;
  // Trajectory i holds 10.4 + i in the first week and -0.2 in the second, so a first-week value
  // tells which trajectory it came from.
  for (int i = 0; i < 3; ++i) {
    core::Table t;
    t.columns.insert_or_assign("date", core::DateColumn{core::parse_datetime_or_throw("2024-01-06"),
                                                        core::parse_datetime_or_throw("2024-01-13")});
    t.columns.insert_or_assign("value", core::NumberColumn{10.4 + i, -0.2});
    series.push_back(t);
  }
  const core::Table samples = forecast::sample_table(series);
  // Trajectories are numbered from 1, and here the two weeks of one trajectory stand together.
  EXPECT_EQ(samples.numbers("sample"), (core::NumberColumn{1, 1, 2, 2, 3, 3}));
  const core::Table rows = location_rows(forecast_table({"2024-01-06", "2024-01-13"}, 10), samples, {"Vermont", "50"},
                                         day("2024-01-06"), {0, 1}, 0);
  // The 6 sample rows follow the 46 quantile rows and are ordered by week first, then by
  // trajectory. Row 47 is therefore trajectory 2 in the first week, and row 51 is trajectory 3 in
  // the second.
  ASSERT_EQ(rows.num_rows(), 46u + 6u);
  EXPECT_EQ(rows.texts("output_type")[46], "sample");
  EXPECT_EQ(rows.texts("output_type_id")[46], "50_1");
  EXPECT_EQ(rows.texts("value")[47], "11");  // 11.4
  EXPECT_EQ(rows.texts("value")[51], "0");   // -0.2 is no admission
  EXPECT_EQ(rows.texts("output_type_id")[51], "50_3");
  EXPECT_TRUE(validate_submission(rows.to_csv(), "x.csv").empty());
}

TEST(Submission, ValidatorRefusesBrokenFiles) {
  const core::Table forecast = forecast_table({"2024-01-06", "2024-01-13"}, 10);
  // With base 10 a value is 10 + 100 x level: 11 at 0.01, 55 at 0.45 and 60 at the median. The
  // edits below search for these texts.
  const std::string good =
      location_rows(forecast, core::Table{}, {"Vermont", "50"}, day("2024-01-06"), {0, 1}, 0).to_csv();
  ASSERT_TRUE(validate_submission(good, "x.csv").empty());
  // Only the first match changes, which is in horizon 0 unless the pattern names horizon 1. If the
  // pattern is not found, the position is npos and std::string throws out_of_range, so a stale
  // pattern cannot pass as an edit.
  const auto replace = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const auto drop_line = [&](const std::string& line) {
    std::string text = good;
    text.erase(text.find(line), line.size());
    return text;
  };
  struct Case {
    std::string name, csv, file;
    std::vector<std::string> problems;
  };
  // Each case makes one edit and lists the complete set of problems, in order. One edit can cause
  // several: location 5 is a bad code, opens a new group that lacks 22 levels, and leaves a gap in
  // the group of 50. Row numbers count data rows from 1, so row 46 is the last one, whereas the
  // CSV reader's record 2 is the first data row because the header is record 1.
  const Case cases[] = {
      {"a level missing",
       drop_line("2024-01-06,wk inc flu hosp,1,2024-01-13,50,quantile,0.5,60\n"),
       "x.csv",
       {"location 50, horizon 1: quantile level 0.5 is missing"}},
      {"a decreasing quantile",
       replace(",0,2024-01-06,50,quantile,0.5,60", ",0,2024-01-06,50,quantile,0.5,5"),
       "x.csv",
       {"location 50, horizon 0: the quantile at 0.5 (5) is below the one at 0.45 (55)"}},
      {"a wrong end date",
       replace(",1,2024-01-13,50,quantile,0.99,", ",1,2024-01-12,50,quantile,0.99,"),
       "x.csv",
       {"row 46: target_end_date 2024-01-12 is not reference_date + 7 x horizon (2024-01-13)"}},
      {"an extra column",
       replace("output_type_id,value\n", "output_type_id,value,note\n"),
       "x.csv",
       {"x.csv: record 2 has 8 fields, the header has 9"}},
      {"a location without its leading zero",
       replace(",0,2024-01-06,50,quantile,0.01,", ",0,2024-01-06,5,quantile,0.01,"),
       "x.csv",
       {"row 1: location '5' is not a hub code (two digits with the leading zero, or US)",
        "location 5, horizon 0: 22 quantile levels are missing (0.025, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, "
        "0.45, 0.5, 0.55, 0.6, 0.65, 0.7, 0.75, 0.8, 0.85, 0.9, 0.95, 0.975, 0.99)",
        "location 50, horizon 0: quantile level 0.01 is missing"}},
      {"a level as another text",
       replace(",quantile,0.1,", ",quantile,0.10,"),
       "x.csv",
       {"row 4: output_type_id '0.10' is not one of the 23 quantile levels as the hub writes them",
        "location 50, horizon 0: quantile level 0.1 is missing"}},
      {"a level twice",
       replace(",quantile,0.15,", ",quantile,0.1,"),
       "x.csv",
       {"row 5: location 50, horizon 0: level 0.1 occurs twice",
        "location 50, horizon 0: quantile level 0.15 is missing"}},
      {"a negative value", replace(",quantile,0.01,11", ",quantile,0.01,-1"), "x.csv", {"row 1: value -1 is negative"}},
      {"another target",
       replace("wk inc flu hosp,0,2024-01-06,50,quantile,0.01",
               "wk inc covid hosp,0,2024-01-06,50,"
               "quantile,0.01"),
       "x.csv",
       {"row 1: target 'wk inc covid hosp' is not 'wk inc flu hosp'"}},
      {"a file named for another date",
       good,
       "dir/2024-01-13-T-m.csv",
       {"the file name's date 2024-01-13 differs from the reference_date 2024-01-06"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_submission(c.csv, c.file), c.problems);
  }
  const std::string no_value = replace("output_type_id,value\n", "output_type_id\n");
  // Cuts after the first line end, leaving a header with no rows; the missing column is then the
  // one problem reported.
  std::string header_only = no_value.substr(0, no_value.find('\n') + 1);
  EXPECT_EQ(validate_submission(header_only + "", "x.csv"), (std::vector<std::string>{"column 'value' is missing"}));
  std::string many = good;
  // The loop ends because the replacement ",5," no longer contains ",50,".
  for (std::size_t at; (at = many.find(",50,")) != std::string::npos;) many.replace(at, 4, ",5,");
  // All 46 rows now have a bad code, but the limit of 3 lists three problems and then one closing
  // line that begins with "and ", four in all.
  const auto problems = validate_submission(many, "x.csv", 3);
  ASSERT_EQ(problems.size(), 4u);
  EXPECT_EQ(problems.back().rfind("and ", 0), 0u);
}

TEST(Submission, RefusesToWriteAnInvalidFile) {
  Folder folder;
  core::Table rows =
      location_rows(forecast_table({"2024-01-06"}, 10), core::Table{}, {"Vermont", "50"}, day("2024-01-06"), {0}, 0);
  // The first row, level 0.01, moves from horizon 0 to 7. That breaks three rules at once: an
  // unknown horizon, a gap at horizon 0, and a group at horizon 7 with one level of 23. The
  // message joins them with semicolons.
  std::get<core::TextColumn>(*rows.columns.get("horizon"))[0] = "7";
  const std::string path = submission_path(folder.path(), "T-m", day("2024-01-06"));
  EXPECT_EQ(path, folder.path() + "/model-output/T-m/2024-01-06-T-m.csv");
  EXPECT_THROW_MSG(
      write_submission(rows, path), core::InvalidValueError,
      "the submission " + path +
          " was not written, it breaks the hub's rules: row 1: horizon '7' is "
          "not one of -1, 0, 1, 2, 3; location 50, horizon 0: quantile level 0.01 is missing; location 50, "
          "horizon 7: 22 quantile levels are missing (0.025, 0.05, 0.1, 0.15, "
          "0.2, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.55, 0.6, 0.65, 0.7, 0.75, 0.8, "
          "0.85, 0.9, 0.95, 0.975, 0.99)");
  // The rows are checked before the file is put in place, so a refusal leaves nothing at the path.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_NE(write_metadata_stub(folder.path(), "T", "m"), "");
  EXPECT_EQ(write_metadata_stub(folder.path(), "T", "m"), "");  // never overwritten
}

TEST(Runner, AFailingJobLeavesTheOthersRunning) {
  Folder folder;
  std::vector<Job> jobs;
  for (const char* name : {"a", "b", "c", "d"}) {
    // The third job writes error.msg through a stream, which does not create directories, so the
    // folders must exist beforehand.
    fs::create_directories(fs::path(folder.path()) / name);
    jobs.push_back({name, folder.path() + "/" + name});
  }
  std::ostringstream progress;
  // At most two jobs run at once. The four cover the possible endings: success, an exception and a
  // nonzero return. Jobs leave their results in files and in the returned status, not in captured
  // variables.
  const auto outcomes = run_jobs(
      jobs, 2,
      [&](std::size_t i) -> int {
        if (i == 1) throw core::InvalidValueError("no data for b");
        if (i == 2) {
          std::ofstream(jobs[i].folder + "/error.msg") << "[ERROR]:first problem\n\n[ERROR]:second\n\n";
          return 1;
        }
        std::ofstream(jobs[i].folder + "/done") << "yes";
        return 0;
      },
      progress);
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(outcomes[0].status, 0);
  // An exception becomes status 3 with its text in error, while a returned status is passed on as
  // it is.
  EXPECT_EQ(outcomes[1].status, 3);
  EXPECT_EQ(outcomes[1].error, "run_forecast: invalid value: no data for b");
  EXPECT_EQ(outcomes[2].status, 1);
  // The text is the first entry of error.msg without its [ERROR]: mark; the second entry is left
  // to the file.
  EXPECT_EQ(outcomes[2].error, "validation failed: first problem (see error.msg)");
  EXPECT_EQ(outcomes[3].status, 0);
  EXPECT_TRUE(fs::exists(jobs[3].folder + "/done"));
  const std::string lines = progress.str();
  // Only the middle of the line is matched, since the part before the bracket and the time after
  // "in" are not fixed.
  EXPECT_NE(lines.find("] b failed in "), std::string::npos) << lines;
  EXPECT_NE(lines.find("] d done in "), std::string::npos) << lines;
  // One line for each job, failed or not.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4);
}

}  // namespace
}  // namespace hub
