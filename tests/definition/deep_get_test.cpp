/*
 * Checks how a definition tree is looked up and how failures in it are reported. Parsers are built
 * from YAML text, then values are fetched by a path of keys, with a default for what is absent.
 * The later tests cover the message lists, loading from a file, and create_model, where a section
 * of the wrong shape or a missing model comes to light.
 */
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "definition_support.hpp"

namespace definition {
namespace {

using core::TreeValue;
using testing::parser_from;

const char* kTree = R"(
sim_definition:
  list: [ {a: 1} ]
  zero: 0
  disabled: false
  empty_text: ''
  nothing: ~
  dt:
  algorithm:
    type: smc
    params: {distance_function: rmse, num_particles: 10}
)";

// Only null counts as absent: 0, false and the empty text are returned as they stand, so a setting
// can be switched off explicitly. A step through a list or a scalar gives the default instead of
// an error, and "0" is not taken as a list index.
TEST(DeepGet, MissingNullAndNonMapStepsGiveTheDefault) {
  auto parser = parser_from(kTree);
  struct Case {
    std::vector<std::string> keys;
    TreeValue expected;
  };
  const Case cases[] = {
      {{"sim_definition", "missing"}, TreeValue("fallback")},
      {{"sim_definition", "nothing"}, TreeValue("fallback")},
      {{"sim_definition", "dt"}, TreeValue("fallback")},              // a key with nothing after it
      {{"sim_definition", "list", "0", "a"}, TreeValue("fallback")},  // a path through a list
      {{"sim_definition", "zero", "x"}, TreeValue("fallback")},       // a path through a scalar
      {{"sim_definition", "zero"}, TreeValue(0)},
      {{"sim_definition", "disabled"}, TreeValue(false)},
      {{"sim_definition", "empty_text"}, TreeValue("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys.back());
    EXPECT_EQ(SimulationDefinitionParser::_deep_get(parser.definition, c.keys, TreeValue("fallback")), c.expected);
  }
  // Without a third argument the default is null.
  EXPECT_TRUE(SimulationDefinitionParser::_deep_get(parser.definition, {"sim_definition", "dt"}).is_null());
}

TEST(DeepGet, ReturnsCopiesThatDoNotAliasTheTree) {
  auto parser = parser_from(kTree);
  // The path given to get starts below sim_definition, unlike the full paths passed to _deep_get
  // above.
  TreeValue params = parser.get({"algorithm", "params"});
  params.as_map().erase("distance_function");
  TreeValue again = parser.get({"algorithm", "params"});
  EXPECT_EQ(again.as_map().keys(), (std::vector<std::string>{"distance_function", "num_particles"}));
}

TEST(DeepGet, ConstructorKeepsItsOwnCopy) {
  TreeValue tree = platform::read_yaml_text(kTree, "t.yaml");
  SimulationDefinitionParser parser(tree);
  // The caller's tree is changed after construction, and the parser must still find the key.
  tree.as_map().at("sim_definition").as_map().erase("zero");
  EXPECT_EQ(parser.get({"zero"}), TreeValue(0));
}

// The warning is added between the two errors to show that it neither lands in their list nor
// disturbs their order.
TEST(Messages, KeptInOrderAndSeparately) {
  auto parser = parser_from("{}");
  parser.add_error_message("first");
  parser.add_warning_message("a warning");
  parser.add_error_message("second");
  EXPECT_EQ(parser._error_messages, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(parser._warning_messages, (std::vector<std::string>{"a warning"}));
}

TEST(FromYaml, MissingFileNamesThePath) {
  EXPECT_THROW_MSG(SimulationDefinitionParser::from_yaml("no/such/folder/definition.yaml"), core::FileNotFoundError,
                   "File no/such/folder/definition.yaml not found");
}

// A document holding only a comment loads as null without an error; the failure comes later, when
// a model is asked for.
TEST(FromYaml, EmptyDocumentIsAbsentAndFailsAtTheModel) {
  testing::TempFolder folder;
  auto parser = SimulationDefinitionParser::from_yaml(folder.write("definition.yaml", "# nothing yet\n"));
  EXPECT_TRUE(parser.definition.is_null());
  EXPECT_THROW_MSG(parser.create_model(), core::InvalidValueError, "Model None not found");
}

}  // namespace
}  // namespace definition

namespace definition {
namespace {

// Building the parser accepts each of these texts, and create_model is what throws. The message
// gives the line of the offending section and its full path, or "the document" when the top level
// itself is wrong.
TEST(StageLookUp, SectionsThatAreNotMapsNameFileAndLine) {
  struct Case {
    std::string yaml;
    std::string message;
  };
  const Case cases[] = {
      {"- a\n- b\n", "definition.yaml: line 1: the document must be a map, not list"},
      {"just text\n", "definition.yaml: line 1: the document must be a map, not text 'just text'"},
      {"sim_definition:\n  sim_settings: 5\n",
       "definition.yaml: line 2: sim_definition.sim_settings must be a map, "
       "not integer '5'"},
      {"sim_definition:\n  sim_settings:\n    model: [seirh]\n",
       "definition.yaml: line 3: sim_definition.sim_settings.model must be a map, not list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto parser = testing::parser_from(c.yaml);
    EXPECT_THROW_MSG(parser.create_model(), core::InvalidValueError, c.message);
  }
  // Absent sections stay absent.
  auto parser = testing::parser_from("sim_definition:\n  sim_settings:\n");
  // A key with nothing after it is null and so counts as absent, not as a section of the wrong
  // kind.
  EXPECT_THROW_MSG(parser.create_model(), core::InvalidValueError, "Model None not found");
}

}  // namespace
}  // namespace definition
