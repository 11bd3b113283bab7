/*
 * Checks how parse_population turns a location entry into a population with contact matrices, and
 * how get_contact_matrix adds up the layers afterwards. The location type decides which folder is
 * used: file reads from the first argument, country from the second. Failures take two routes. An
 * unknown type or a matrix of the wrong shape adds to _error_messages and parsing returns
 * normally, while an unreadable file, a missing key, a wrong kind of value or an unknown country
 * throws.
 */
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "definition_support.hpp"

namespace definition {
namespace {

using testing::parser_from;
using testing::TempFolder;

// The value is pasted without quotes, so it must be text that YAML reads as a plain string inside
// braces.
std::string location(const std::string& type, const std::string& value) {
  return "sim_definition:\n  sim_settings:\n    sim_params:\n      location: {type: " + type + ", value: " + value +
         "}\n";
}

// Builds a JSON list of rows; matrix(1, 2) gives [[1.000000, 1.000000]]. std::to_string writes six
// decimals, so a fill value with more would be rounded.
std::string matrix(std::size_t rows, std::size_t cols, double fill = 1.0) {
  std::string out = "[";
  for (std::size_t r = 0; r < rows; ++r) {
    out += r ? ", [" : "[";
    for (std::size_t c = 0; c < cols; ++c) out += (c ? ", " : "") + std::to_string(fill);
    out += "]";
  }
  return out + "]";
}

// The population has five groups, so 5 by 5 is the one matrix shape that fits. The layers text
// goes between the braces as it is; an empty string gives a population without layers.
std::string population_json(const std::string& layers) {
  return R"({"location": {"name": "Testland", "population": [100, 200, 300, 400, 500], "contact_matrices": {)" +
         layers + "}}}";
}

TEST(PopulationFile, ContactMatrixChecks) {
  struct Case {
    std::string layers;
    std::vector<std::string> messages;
    std::vector<std::string> kept;
  };
  // Two independent checks run per layer: the number of rows against the 5 groups, and rows
  // against columns. So 4 by 4 fails the first, 5 by 4 the second, and 4 by 5 both, giving two
  // messages for one layer. A failing layer is dropped, and the others are kept in file order.
  const Case cases[] = {
      {R"("home": )" + matrix(5, 5) + R"(, "work": )" + matrix(5, 5), {}, {"home", "work"}},
      {R"("school": )" + matrix(4, 4) + R"(, "home": )" + matrix(5, 5),
       {"Contact matrix for layer school has 4 rows and 4 columns, but the population has 5 elements"},
       {"home"}},
      {R"("work": )" + matrix(5, 4), {"Contact matrix for layer work is not a square matrix with 5 elements"}, {}},
      {R"("community": )" + matrix(4, 5) + R"(, "home": )" + matrix(3, 3),
       {"Contact matrix for layer community has 4 rows and 5 columns, but the population has 5 elements",
        "Contact matrix for layer community is not a square matrix with 5 elements",
        "Contact matrix for layer home has 3 rows and 3 columns, but the population has 5 elements"},
       {}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layers);
    TempFolder folder;
    folder.write("pop.json", population_json(c.layers));
    auto parser = parser_from(location("file", "pop.json"));
    parser.parse_population(folder.path(), "./unused");
    EXPECT_EQ(parser._error_messages, c.messages);
    // The population exists even when no layer survives, so its presence alone does not mean the
    // file was sound; the messages have to be read too.
    ASSERT_TRUE(parser._population.has_value());
    EXPECT_EQ(parser._population->name, "Testland");
    EXPECT_EQ(parser._population->Nk, (std::vector<double>{100, 200, 300, 400, 500}));
    EXPECT_EQ(parser._population->layers(), c.kept);
  }
}

// An unknown type is reported without an exception and leaves the population unset, so callers
// must check before dereferencing it.
TEST(PopulationFile, InvalidTypeIsAMessage) {
  auto parser = parser_from(location("region", "somewhere"));
  parser.parse_population(".", "./unused");
  EXPECT_EQ(parser._error_messages, (std::vector<std::string>{"Invalid population type: region"}));
  EXPECT_FALSE(parser._population.has_value());
}

// The cases are grouped by exception type, since the type is part of what callers see:
// MissingKeyError, InvalidValueError, IndexError and FileNotFoundError.
TEST(PopulationFile, BrokenFilesAreErrors) {
  TempFolder folder;
  const std::string file = folder.path() + "/pop.json";
  struct Case {
    std::string json;
    std::string message;
  };
  const Case cases[] = {
      {R"({"place": {}})", file + ": missing key 'location'"},
      {R"({"location": {"name": "x", "population": [1]}})", file + ": missing key 'contact_matrices'"},
      {R"({"location": {"name": "x", "contact_matrices": {}}})", file + ": missing key 'population'"},
      {R"({"location": {"population": [1], "contact_matrices": {}}})", file + ": missing key 'name'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    folder.write("pop.json", c.json);
    auto parser = parser_from(location("file", "pop.json"));
    EXPECT_THROW_MSG(parser.parse_population(folder.path(), "."), core::MissingKeyError, c.message);
  }
  // Both a single number and a nested list are refused as the population, with a message that does
  // not name the file. The remaining messages start with the path, and those about values inside
  // the JSON add the dotted place.
  const Case invalid[] = {
      {"{not json", file + ": parse error at line 1, column 3: syntax error while parsing object key - invalid "
                           "literal; last read: '{no'; expected string literal"},
      {R"({"location": {"name": "x", "population": 5, "contact_matrices": {}}})", "Nk must be a 1-dimensional array."},
      {R"({"location": {"name": "x", "population": [[1, 2], [3, 4]], "contact_matrices": {}}})",
       "Nk must be a 1-dimensional array."},
      {R"({"location": {"name": "x", "population": [1, "a"], "contact_matrices": {}}})",
       file + ": location.population must be a number, not text a"},
      {R"({"location": {"name": "x", "population": [1], "contact_matrices": {"home": 3}}})",
       file + ": location.contact_matrices.home must be a list of rows, not integer"},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.json);
    folder.write("pop.json", c.json);
    auto parser = parser_from(location("file", "pop.json"));
    EXPECT_THROW_MSG(parser.parse_population(folder.path(), "."), core::InvalidValueError, c.message);
  }
  // An empty matrix throws, unlike one of the wrong size, which is dropped with a message. It has
  // no first row from which to take a column count.
  folder.write("pop.json", R"({"location": {"name": "x", "population": [1], "contact_matrices": {"home": []}}})");
  auto no_rows = parser_from(location("file", "pop.json"));
  EXPECT_THROW_MSG(no_rows.parse_population(folder.path(), "."), core::IndexError,
                   file + ": location.contact_matrices.home: the matrix has no rows");
  auto missing = parser_from(location("file", "nothere.json"));
  EXPECT_THROW_MSG(missing.parse_population(folder.path(), "."), core::FileNotFoundError,
                   "File " + folder.path() + "/nothere.json not found");
}

TEST(PopulationFile, RealFileAndSummedContacts) {
  auto parser = parser_from(location("file", "population_vermont.json"));
  parser.parse_population(std::string(FORECAST_SOURCE_DIR) + "/tests/definition/fixtures", ".");
  // ASSERT rather than EXPECT: with messages present, the population dereferenced below might be
  // unset.
  ASSERT_TRUE(parser._error_messages.empty());
  const auto& population = *parser._population;
  EXPECT_EQ(population.name, "Vermont");
  EXPECT_EQ(population.layers(), (std::vector<std::string>{"school", "work", "home", "community"}));
  const core::Array2D sum = parser.get_contact_matrix();
  ASSERT_EQ(sum.rows, 5u);
  // The sum is rebuilt cell by cell from the separate layers. EXPECT_DOUBLE_EQ tolerates a few
  // units in the last place, so the order of the additions may differ.
  for (std::size_t i = 0; i < 5; ++i) {
    for (std::size_t j = 0; j < 5; ++j) {
      double expected = 0;
      for (const auto& layer : population.contact_matrices) expected += layer.second(i, j);
      EXPECT_DOUBLE_EQ(sum(i, j), expected);
    }
  }
}

TEST(PopulationFile, SingleLayerSumIsThatLayer) {
  TempFolder folder;
  folder.write("pop.json", population_json(R"("all": )" + matrix(5, 5, 2.5)));
  auto parser = parser_from(location("file", "pop.json"));
  parser.parse_population(folder.path(), ".");
  // Exact equality works here because 2.5 has an exact binary form and survives the trip through
  // six-decimal text.
  EXPECT_EQ(parser.get_contact_matrix(), core::Array2D(5, 5, 2.5));
}

TEST(PopulationStore, CountryLoadsFromTheDataFolder) {
  auto parser = parser_from(location("country", "Vermont"));
  // For a country the first folder plays no part, so a name that does not exist does no harm.
  parser.parse_population("run_folder_not_used", std::string(FORECAST_SOURCE_DIR) + "/tests/definition/fixtures/store");
  EXPECT_TRUE(parser._error_messages.empty());
  ASSERT_TRUE(parser._population.has_value());
  EXPECT_EQ(parser._population->num_groups(), 5u);
  EXPECT_EQ(parser._population->layers(), (std::vector<std::string>{"school", "work", "home", "community"}));
}

// An unknown country throws, whereas an unknown location type is collected as a message. The
// exception type is left open here.
TEST(PopulationStore, UnknownLocationIsAnError) {
  auto parser = parser_from(location("country", "Atlantis"));
  EXPECT_ANY_THROW(parser.parse_population(".", std::string(FORECAST_SOURCE_DIR) + "/tests/definition/fixtures/store"));
  EXPECT_TRUE(parser._error_messages.empty());
}

}  // namespace
}  // namespace definition
