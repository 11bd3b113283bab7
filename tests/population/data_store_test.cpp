// The data-store loader on local folders: the synthetic fixture store, a copy of one real
// location, and damaged copies of the fixture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/csv.hpp"
#include "core/errors.hpp"
#include "population/data_store.hpp"
#include "population/store_io.hpp"
#include "store_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using population::load_tarvolin_population;
using store_test::kFixtures;
using store_test::kStore;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Tail shared by the source errors below. It lists the supported sources used when the caller
// passes no list of their own, in their fixed order.
const std::string kSupported = "Supported sources are ['vosk_2017', 'vosk_2021', 'teldan_2021']";

TEST(LoadTarvolinPopulation, VoskAndTeldanBothGiveTheFiveForecastGroups) {
  // The JSON is read as ordered_json because the comparison also checks the order of the layers,
  // which a sorted object would lose.
  const nlohmann::ordered_json expected = store_test::read_json(kFixtures + "/expected_store_populations.json");
  struct Case {
    const char* location;
    std::optional<std::string> source;
    std::optional<std::vector<std::string>> layers;
    const char* expected_key;
  };
  // The cases cover both ways to choose a source. With no source given, the primary one from
  // locations.csv applies: vosk_2021 for Alpha, teldan_2021 for Beta. The middle case overrides
  // Alpha's primary source by name.
  const Case cases[] = {
      {"Alpha", std::nullopt, std::nullopt, "Alpha/vosk_2021"},  // primary source, default layers
      {"Alpha", "teldan_2021", std::vector<std::string>{"home", "school"}, "Alpha/teldan_2021"},
      {"Beta", std::nullopt, std::vector<std::string>{"home", "school"}, "Beta/teldan_2021"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_key);
    const population::Population p = load_tarvolin_population(c.location, c.source, kStore, c.layers);
    EXPECT_EQ(p.name, c.location);
    const nlohmann::ordered_json& want = expected[c.expected_key];
    store_test::expect_population_matches(p, want, want["sizes"], want["layers"]);
    EXPECT_TRUE(p.Nk_whole);
    EXPECT_NO_THROW(p.validate());
  }
}

// Layers come back in the order requested, not in a fixed or alphabetical one: asking for work
// then school gives exactly that. The last check shows that a layer's values don't depend on which
// other layers are loaded with it.
TEST(LoadTarvolinPopulation, AddsTheLayersAskedForInThatOrder) {
  const population::Population one = load_tarvolin_population("Alpha", "vosk_2021", kStore, {{"home"}});
  EXPECT_EQ(one.layers(), std::vector<std::string>{"home"});
  const population::Population two = load_tarvolin_population("Alpha", "vosk_2021", kStore, {{"work", "school"}});
  EXPECT_EQ(two.layers(), (std::vector<std::string>{"work", "school"}));
  const population::Population all = load_tarvolin_population("Alpha", std::nullopt, kStore);
  EXPECT_EQ(all.contact_matrices.at("work"), two.contact_matrices.at("work"));
}

// One location of the real store, checked by hand: the five sizes are sums of single years,
// and the layers agree with an aggregation computed independently.
TEST(LoadTarvolinPopulation, RealLocationMatchesItsSingleYearTotals) {
  const std::string store = kFixtures + "/real_vermont";
  const population::Population p = load_tarvolin_population("Vermont", "vosk_2021", store);

  // The raw age file is read again here, apart from the loader, so that the expected group sizes
  // are derived from the source rows rather than from the code under test.
  core::Table ages =
      core::Table::from_csv(core::read_text_file(store + "/data/Vermont/demographic/age_distribution.csv"), "ages");
  ages.convert_to_numbers("value", "ages");
  const core::NumberColumn& single = ages.numbers("value");
  // Must stop the test on failure, because the sums below index the column up to 84.
  ASSERT_EQ(single.size(), 85u);
  // Both ends are inclusive and the row index stands for the age, so years(0, 4) adds five rows
  // and years(65, 84) adds twenty. This relies on the file listing its rows in age order.
  auto years = [&](std::size_t first, std::size_t last) {
    double sum = 0;
    for (std::size_t a = first; a <= last; ++a) sum += single[a];
    return sum;
  };
  // Exact comparison works because whole numbers of this size add without rounding in a double.
  // The literal sizes further down guard against an error shared by the loader and the sums above:
  // 27348 + 107027 + 237930 + 131887 + 143123 = 647315.
  EXPECT_EQ(p.Nk, (std::vector<double>{years(0, 4), years(5, 19), years(20, 49), years(50, 64), years(65, 84)}));
  EXPECT_EQ(p.total_population(), 647315.0);
  EXPECT_EQ(p.Nk, (std::vector<double>{27348, 107027, 237930, 131887, 143123}));

  const nlohmann::ordered_json expected = store_test::read_json(store + "/expected_vosk_2021.json")["location"];
  // The empty object has no "groups" key, so the helper skips the check of group names and
  // compares only sizes and layers.
  store_test::expect_population_matches(p, nlohmann::ordered_json::object(), expected["population"],
                                        expected["contact_matrices"]);
}

// Each case is built so that a later check would give a different error. An exact message match
// therefore proves which check ran first, not just that the load failed.
TEST(LoadTarvolinPopulation, ChecksLocationThenSourceThenMappingBeforeReadingMore) {
  // Builds the list as the error message prints it: '0' to '83' in quotes, then '84+' as the last
  // of 85 groups.
  std::string all_years = "[";
  for (int a = 0; a < 84; ++a) all_years += "'" + std::to_string(a) + "', ";
  all_years += "'84+']";
  // "85" isn't one of those groups, since the oldest single label is '83' and everything above it
  // falls under '84+'.
  const population::AgeGroupMapping unknown_year{{"old", {"85"}}};
  // A copy of the standard mapping whose "65+" entry loses its last member, '84+'. Every name left
  // in it is still known, so only the later coverage check can object.
  population::AgeGroupMapping without_oldest = population::contacts_age_group_mapping_teldan();
  without_oldest.at("65+").pop_back();
  const std::string teldan_home = kStore + "/data/Alpha/contact_matrices/teldan_2021/contacts_matrix_home.csv";

  struct Case {
    const char* what;
    // The loads are stored and run inside the loop, so the exception reaches the matcher. The last
    // one captures unknown_year by reference, which is fine because it is declared before the
    // table and outlives it.
    std::function<void()> load;
    std::string message;
  };
  const Case cases[] = {
      // the location check comes first: Omega has no row, so a source look-up would fail differently
      {"unknown location", [] { load_tarvolin_population("Omega", std::nullopt, kStore); },
       "Location Omega not found in the list of supported locations. See " + kStore + "/locations.csv"},
      // Gamma and Delta have no files at all: reading an age file would fail differently
      {"unsupported primary source", [] { load_tarvolin_population("Gamma", std::nullopt, kStore); },
       "Source no_such_source not found in the list of supported sources. " + kSupported},
      {"empty primary source", [] { load_tarvolin_population("Delta", std::nullopt, kStore); },
       "Source  not found in the list of supported sources. " + kSupported},
      {"unsupported explicit source", [] { load_tarvolin_population("Gamma", "vosk_2099", kStore); },
       "Source vosk_2099 not found in the list of supported sources. " + kSupported},
      {"source outside a custom list",
       [] {
         // A list passed by the caller replaces the default one instead of adding to it: Alpha's
         // own primary source, vosk_2021, is refused once only 'x' and 'y' are allowed.
         load_tarvolin_population("Alpha", std::nullopt, kStore, std::nullopt, std::nullopt,
                                  std::vector<std::string>{"x", "y"});
       },
       "Source vosk_2021 not found in the list of supported sources. Supported sources are ['x', 'y']"},
      {"mapping names an unknown group",
       [&] { load_tarvolin_population("Alpha", "teldan_2021", kStore, std::nullopt, unknown_year); },
       "Age group mapping values must be in " + all_years},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(c.load, ThrowsMessage<core::InvalidValueError>(StrEq(c.message)));
  }

  // leaving out an old group passes the mapping check and fails at the first matrix
  EXPECT_THAT([&] { load_tarvolin_population("Alpha", "teldan_2021", kStore, {{"home"}}, without_oldest); },
              ThrowsMessage<core::MissingKeyError>(
                  StrEq(teldan_home + ": Age group '84+' is not covered by the age group mapping")));
  // One existing layer beside a missing one still fails the whole load, and the message names the
  // missing file. On a local folder this is a FileNotFoundError, not an error about an invalid
  // value.
  EXPECT_THAT(
      [] {
        load_tarvolin_population("Alpha", "vosk_2021", kStore, {{"home", "nope"}});
      },
      ThrowsMessage<core::FileNotFoundError>(
          StrEq("File " + kStore + "/data/Alpha/contact_matrices/vosk_2021/contacts_matrix_nope.csv not found")));
  // With no store at all, the first file looked for is locations.csv, so that is the one reported.
  EXPECT_THAT([] { load_tarvolin_population("Alpha", std::nullopt, std::string("/nonexistent/store")); },
              ThrowsMessage<core::FileNotFoundError>(StrEq("File /nonexistent/store/locations.csv not found")));
}

TEST(StoreLookups, LocationsTableAndPrimarySource) {
  const core::Table locations = population::get_available_locations(kStore);
  EXPECT_EQ(locations.columns.keys(), (std::vector<std::string>{"location", "primary_contact_source", "description"}));
  EXPECT_EQ(locations.texts("location"), (core::TextColumn{"Alpha", "Beta", "Gamma", "Delta"}));
  // The text holds a comma, so this also shows that a quoted field stays one value instead of
  // spilling into another column.
  EXPECT_EQ(locations.texts("description")[0], "Alpha, the first test location");

  EXPECT_EQ(population::get_primary_contacts_source("Beta", kStore), "teldan_2021");
  // The direct look-up has its own wording for an unknown name, different from the one
  // load_tarvolin_population gives for the same location.
  EXPECT_THAT([] { population::get_primary_contacts_source("Omega", kStore); },
              ThrowsMessage<core::InvalidValueError>(
                  StrEq("Population name 'Omega' not found in " + kStore + "/locations.csv.")));
  // Delta's primary source is empty, yet its name is valid: the name check looks only at whether
  // the location is listed.
  EXPECT_NO_THROW(population::validate_population_name("Delta", kStore));
  EXPECT_NO_THROW(population::validate_contacts_source("b", {"a", "b"}));
  // The mapping check asks only that each value is a known group. An empty target group ("y") and
  // an old group left out ("b") both pass here.
  EXPECT_NO_THROW(population::validate_age_group_mapping({{"x", {"a"}}, {"y", {}}}, {"a", "b"}));
}

// A copy of the fixture store in a fresh folder, for damaging one file at a time.
class DamagedStore : public ::testing::Test {
 protected:
  // The process id and test name keep folders apart when tests run in parallel. Anything left
  // under that name by an earlier run is removed first, because the recursive copy would fail on
  // files that already exist.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("damaged_store_" + std::to_string(getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::copy(kStore, root_, fs::copy_options::recursive);
  }
  void TearDown() override {
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string path(const std::string& relative) const { return (root_ / relative).string(); }
  // Replaces the whole file. The stream is a temporary, so it is flushed and closed at the end of
  // the statement and a load that follows sees the full text.
  void write(const std::string& relative, const std::string& text) const { std::ofstream(path(relative)) << text; }

  fs::path root_;
};

// Gives n CSV lines of width equal cells: rows(2, 3) is "1.5,1.5,1.5" twice, each line ending in a
// newline. A comma goes before every cell but the first, so no line has an empty field at its end.
std::string rows(int n, int width, const std::string& cell = "1.5") {
  std::string text;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < width; ++j) text += (j ? "," : "") + cell;
    text += "\n";
  }
  return text;
}

// One file is damaged per case while the rest of the store stays intact, so the error can only
// come from that file. The message must begin with its full path.
TEST_F(DamagedStore, MalformedFilesAreClearErrorsNamingTheFile) {
  const std::string home = "data/Alpha/contact_matrices/vosk_2021/contacts_matrix_home.csv";
  const std::string ages = "data/Alpha/demographic/age_distribution.csv";
  std::string ages_text = core::read_text_file(path(ages));
  // Selects the expected exception type: kInvalid for content that can't be used
  // (InvalidValueError), kMissing for an absent column (MissingKeyError).
  enum Kind { kInvalid, kMissing };
  struct Case {
    const char* what;
    std::string file;
    std::string text;
    Kind kind;
    std::string message;  // after "<file>: "
  };
  // Positions count from 1, but from different starts. Matrix files have no header, so 2 full rows
  // plus a short one gives "row 3". In files with a header, "record 3" counts the header line,
  // while "row 2" of a column counts data rows only. The 15x15 and 17x17 matrices are square on
  // purpose: they pass the shape check and fail only against the 16 age groups.
  const Case cases[] = {
      {"ragged matrix row", home, rows(2, 16) + rows(1, 15) + rows(13, 16), kInvalid,
       "row 3 has 15 values, row 1 has 16"},
      {"text in the matrix", home, rows(1, 16) + "1,2,3,4,abc,6,7,8,9,10,11,12,13,14,15,16\n" + rows(14, 16), kInvalid,
       "row 2, column 5: 'abc' is not a number"},
      {"empty matrix cell", home, rows(1, 16) + ",2,3,4,5,6,7,8,9,10,11,12,13,14,15,16\n" + rows(14, 16), kInvalid,
       "row 2, column 1: '' is not a number"},
      {"non-square matrix", home, rows(16, 15), kInvalid,
       "the contact matrix is not square: 16 rows, 15 values in row 1"},
      {"matrix smaller than the age groups", home, rows(15, 15), kInvalid,
       "the contact matrix has 15 rows, but the age distribution has 16 groups"},
      {"matrix larger than the age groups", home, rows(17, 17), kInvalid,
       "the contact matrix has 17 rows, but the age distribution has 16 groups"},
      {"empty matrix file", home, "", kInvalid, "the contact matrix file has no rows"},
      {"text in an age value", ages, "group_name,value\n0,12\n1,x\n", kInvalid,
       "column 'value', row 2: 'x' is not a number"},
      {"empty age value", ages, "group_name,value\n0,12\n1,\n", kInvalid, "column 'value', row 2 is empty"},
      {"ragged age row", ages, "group_name,value\n0,12\n1,5,9\n", kInvalid, "record 3 has 3 fields, the header has 2"},
      {"repeated age group", ages, "group_name,value\n0,12\n1,5\n0,7\n", kInvalid,
       "group '0' appears more than once (row 3)"},
      {"age file without values", ages, "group_name,count\n0,12\n", kMissing, "column 'value' is missing"},
      {"locations without the location column", "locations.csv", "place,primary_contact_source\nAlpha,vosk_2021\n",
       kMissing, "column 'location' is missing"},
      {"locations without sources", "locations.csv", "location\nAlpha\n", kMissing,
       "column 'primary_contact_source' is missing"},
      {"unterminated quote in locations", "locations.csv", "location,primary_contact_source\n\"Alpha,vosk_2021\n",
       kInvalid, "unterminated quoted field at the end of the file"},
      {"empty locations file", "locations.csv", "", kInvalid, "the file is empty, a header line is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The original text is kept and written back at the end of each pass, so damage from one case
    // can't mask or cause the error of the next. The checks in between are EXPECTs, which let the
    // loop reach that restore even when one fails.
    const std::string original = core::read_text_file(path(c.file));
    write(c.file, c.text);
    const std::string message = path(c.file) + ": " + c.message;
    auto load = [&] { load_tarvolin_population("Alpha", std::nullopt, root_.string()); };
    if (c.kind == kInvalid) {
      EXPECT_THAT(load, ThrowsMessage<core::InvalidValueError>(StrEq(message)));
    } else {
      EXPECT_THAT(load, ThrowsMessage<core::MissingKeyError>(StrEq(message)));
    }
    write(c.file, original);
  }
  // A final load of the restored store shows that the failures came from the damage and not from
  // the copied folder itself.
  EXPECT_NO_THROW(load_tarvolin_population("Alpha", std::nullopt, root_.string()));
}

TEST(StoreFiles, RemoteAddressesAreEncodedAndLocalPathsJoined) {
  // The same base with and without a trailing slash must give a single slash at the join. The
  // space becomes %20 only for a remote base; a local path keeps it, since the file system needs
  // the real name.
  EXPECT_EQ(population::store_file_location("https://h.example/s/", "data/New York/x.csv"),
            "https://h.example/s/data/New%20York/x.csv");
  EXPECT_EQ(population::store_file_location("https://h.example/s", "locations.csv"),
            "https://h.example/s/locations.csv");
  EXPECT_EQ(population::store_file_location("store", "data/New York/x.csv"), "store/data/New York/x.csv");
  EXPECT_TRUE(population::is_remote_base("https://h.example/s/"));
  EXPECT_FALSE(population::is_remote_base("./tarvolin-data"));
}

TEST(ContactMatrixCsv, ReadsQuotedFieldsLineEndingsAndSpaces) {
  // One short input packs in the variations the parser accepts: a UTF-8 byte order mark, a quoted
  // number, a space before a value, CRLF line ends, an exponent, a leading plus sign and a blank
  // last line. The blank line must not count as a row, so two rows remain.
  const core::Array2D m = population::parse_contact_matrix_csv("\xEF\xBB\xBF\"1.5\", 2\r\n3e-1,+4\r\n\n", "m.csv");
  EXPECT_EQ(m.rows, 2u);
  EXPECT_EQ(m.data, (std::vector<double>{1.5, 2, 0.3, 4}));
  EXPECT_THAT([] { population::parse_contact_matrix_csv("1,2\n3,4,5\n", "m.csv"); },
              ThrowsMessage<core::InvalidValueError>(StrEq("m.csv: row 2 has 3 values, row 1 has 2")));
}

}  // namespace
