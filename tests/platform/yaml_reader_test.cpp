/*
 * Feeds YAML text to the reader and checks the tree or the error that comes out. The scalar tests
 * go through scalar_of, which wraps one value in a small document; the document tests cover key
 * order, line numbers, aliases and merges. The rest deals with refusals: malformed input, alias
 * expansion that grows too large and nesting that goes too deep must all end in an
 * InvalidValueError that starts with the file name.
 */
#include "platform/yaml_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/errors.hpp"
#include "support/error_expectations.hpp"

namespace platform {
namespace {

using core::TreeValue;

// Places the value behind the key v and returns a copy, since the document ends with this call. An
// empty argument gives "v: ", a key without a value, which reads as null.
TreeValue scalar_of(const std::string& yaml_value) {
  TreeValue doc = read_yaml_text("v: " + yaml_value + "\n", "test.yaml");
  return doc.as_map().at("v");
}

TEST(YamlScalars, PlainScalarsResolveByYaml11Rules) {
  struct Case {
    std::string text;
    TreeValue expected;
  };
  // Some values worked out: 1:30 is 1 * 60 + 30 = 90, and 010 is octal 8, while 09 stays text
  // because 9 is no octal digit. 12:30 at +02:00 is stored as 10:30 UTC. Quotes or !!str keep a
  // value as text whatever it looks like, and 2024-1-5 is text because a plain date needs
  // two-digit months and days.
  const Case cases[] = {
      {"", TreeValue()},
      {"~", TreeValue()},
      {"null", TreeValue()},
      {"NULL", TreeValue()},
      {"yes", TreeValue(true)},
      {"Yes", TreeValue(true)},
      {"on", TreeValue(true)},
      {"ON", TreeValue(true)},
      {"true", TreeValue(true)},
      {"no", TreeValue(false)},
      {"off", TreeValue(false)},
      {"False", TreeValue(false)},
      {"y", TreeValue("y")},  // not a boolean in the resolver's list
      {"yEs", TreeValue("yEs")},
      {"0", TreeValue(0)},
      {"42", TreeValue(42)},
      {"-7", TreeValue(-7)},
      {"+7", TreeValue(7)},
      {"1_000", TreeValue(1000)},
      {"010", TreeValue(8)},  // leading zero: octal
      {"0x1F", TreeValue(31)},
      {"0b101", TreeValue(5)},
      {"1:30", TreeValue(90)},  // sexagesimal
      {"09", TreeValue("09")},
      {"1.5", TreeValue(1.5)},
      {"-0.25", TreeValue(-0.25)},
      {"1.", TreeValue(1.0)},
      {".5", TreeValue(0.5)},
      {"1.0e+3", TreeValue(1000.0)},
      {"1e3", TreeValue("1e3")},  // YAML 1.1 needs a point and a signed exponent
      {"1.0e3", TreeValue("1.0e3")},
      {"1:30.5", TreeValue(90.5)},
      {"2024-10-05", TreeValue(core::Date(std::chrono::year{2024} / 10 / 5))},
      {"2024-10-05 12:30:00", TreeValue(core::make_datetime(2024, 10, 5, 12, 30, 0))},
      {"2024-10-05T12:30:00Z", TreeValue(core::make_datetime(2024, 10, 5, 12, 30, 0))},
      {"2024-10-05T12:30:00+02:00", TreeValue(core::make_datetime(2024, 10, 5, 10, 30, 0))},
      {"2024-1-5", TreeValue("2024-1-5")},
      {"'2024-10-05'", TreeValue("2024-10-05")},
      {"\"yes\"", TreeValue("yes")},
      {"'1.5'", TreeValue("1.5")},
      {"''", TreeValue("")},
      {"!!str 12", TreeValue("12")},
      {"!!float 12", TreeValue(12.0)},
      {"rmse", TreeValue("rmse")},
      {"truncated normal", TreeValue("truncated normal")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TreeValue got = scalar_of(c.text);
    EXPECT_EQ(got, c.expected) << got.kind_name() << " " << got.to_text();
  }
}

TEST(YamlScalars, SpecialFloats) {
  EXPECT_TRUE(std::isinf(scalar_of(".inf").as_float()));
  EXPECT_LT(scalar_of("-.Inf").as_float(), 0);
  // NaN is unequal even to itself, so an equality check could not work here.
  EXPECT_TRUE(std::isnan(scalar_of(".NaN").as_float()));
  EXPECT_EQ(scalar_of("-.5"), TreeValue("-.5"));  // the point-first form takes no sign
}

TEST(YamlScalars, HugeIntegersBecomeDecimals) {
  EXPECT_EQ(scalar_of("9223372036854775807"), TreeValue(std::int64_t{9223372036854775807LL}));
  // The smallest value is taken from numeric_limits because C++ reads -9223372036854775808 as a
  // minus applied to a number that is too big for the type.
  EXPECT_EQ(scalar_of("-9223372036854775808"), TreeValue(std::numeric_limits<std::int64_t>::min()));
  // Integers up to both 64-bit limits stay exact; beyond them the value turns into a float instead
  // of overflowing or failing.
  EXPECT_TRUE(scalar_of("99999999999999999999999").is_float());
}

TEST(YamlDocuments, MapsKeepOrderAndLines) {
  TreeValue doc = read_yaml_text("b: 1\na:\n  - x\n  - {k: 2}\nc: [1, 2]\n", "t.yaml");
  ASSERT_TRUE(doc.is_map());
  EXPECT_EQ(doc.as_map().keys(), (std::vector<std::string>{"b", "a", "c"}));
  const TreeValue& a = doc.as_map().at("a");
  ASSERT_TRUE(a.is_list());
  EXPECT_EQ(a.as_list()[1].as_map().at("k"), TreeValue(2));
  EXPECT_EQ(a.line(), 3);
  EXPECT_EQ(doc.as_map().at("c").line(), 5);
}

TEST(YamlDocuments, NumberKeysBecomeTheirText) {
  TreeValue doc = read_yaml_text("1: a\n2.5: b\ntrue: c\n'x': d\n", "t.yaml");
  // Keys are resolved before they become text, so true comes out as "True" and not as it was
  // written, while the quoted key just loses its quotes.
  EXPECT_EQ(doc.as_map().keys(), (std::vector<std::string>{"1", "2.5", "True", "x"}));
}

TEST(YamlDocuments, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  TreeValue doc = read_yaml_text("a: 1\nb: 2\na: 3\n", "t.yaml");
  EXPECT_EQ(doc.as_map().keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(doc.as_map().at("a"), TreeValue(3));
}

TEST(YamlDocuments, EmptyDocumentIsNull) {
  // Blank input, comments alone and a bare document marker all count as one null document and not
  // as an error.
  for (const char* text : {"", "# only a comment\n", "\n\n", "---\n", "---\n...\n# end\n"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(read_yaml_text(text, "t.yaml").is_null());
  }
}

TEST(YamlDocuments, AliasesAndMergeKeys) {
  TreeValue doc = read_yaml_text(
      "base: &b {low: 1, high: 2}\n"
      "copy: *b\n"
      "merged:\n  <<: *b\n  high: 5\n"
      "two:\n  <<: [{a: 1}, {a: 2, c: 3}]\n",
      "t.yaml");
  const auto& m = doc.as_map();
  EXPECT_EQ(m.at("copy"), m.at("base"));
  // Merged keys come before the map's own: low and high arrive from the base, then the local high:
  // 5 replaces the value and keeps its place. Had the local keys gone first, the order would be
  // high, low.
  EXPECT_EQ(m.at("merged").as_map().keys(), (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(m.at("merged").as_map().at("high"), TreeValue(5));
  EXPECT_EQ(m.at("two").as_map().at("a"), TreeValue(1));  // the earlier merged map wins
  EXPECT_EQ(m.at("two").as_map().at("c"), TreeValue(3));
}

TEST(YamlDocuments, BadDocumentsGiveOneLineErrorsNamingFileAndLine) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"a: [1\n", "t.yaml: line 2, column 1: end of sequence flow not found"},
      {"a: 1\n---\nb: 2\n", "t.yaml: expected a single document in the stream"},
      {", mi.1, mi", "t.yaml: expected a single document in the stream"},  // endless empty documents
      {"a: !!python/object:os.system {}\n",
       "t.yaml: line 1: could not determine a constructor for the tag 'tag:yaml.org,2002:python/object:os.system'"},
      {"a: !custom 4\n", "t.yaml: line 1: could not determine a constructor for the tag '!custom'"},
      {"a: !!int 1.5\n", "t.yaml: line 1: '1.5' is not a valid int"},
      {"? [1, 2]\n: x\n", "t.yaml: line 1: a mapping key must be a scalar"},
      {"a: 2024-13-01\n", "t.yaml: line 1: impossible date '2024-13-01'"},
      {"a: *nope\n", "t.yaml: line 1, column 4: the referenced anchor is not defined"},
      {"a:\n  <<: 5\n", "t.yaml: line 2: expected a mapping or list of mappings for merging"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      read_yaml_text(c.text, "t.yaml");
      ADD_FAILURE() << "no error";
    } catch (const core::InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(YamlDocuments, AliasExpansionIsBounded) {
  // Nine levels of ten aliases each would expand to a billion values.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // The number of texts grows tenfold per level: a1 stands for 100, a4 for 100000 and a5 for a
  // million, so the limit of 200000 is passed by a5 at the latest.
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    // Starts at 1 because prev was already written once above, which makes ten aliases per level.
    for (int k = 1; k < 10; ++k) text += ", " + prev;
    text += "]\n";
  }
  try {
    read_yaml_text(text, "bomb.yaml");
    ADD_FAILURE() << "no error";
  } catch (const core::InvalidValueError& e) {
    // The line number is left open, since it depends on where the running count passes the limit.
    EXPECT_NE(std::string(e.what()).find("bomb.yaml: line"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("expands to more than 200000 values"), std::string::npos) << e.what();
  }
}

TEST(YamlDocuments, AliasedLongTextIsBounded) {
  // Few values but long ones: 10^4 copies of 4 KB of text.
  std::string text = "t: &t " + std::string(4000, 'x') + "\n";
  // a1 and a2 have 100 aliases each, 99 from the loop and one that closes the list. That makes
  // about ten thousand values, far below the 200000 of the test above, but 10000 * 4000 = 40
  // million characters, so a separate limit on text has to stop it.
  text += "a1: &a1 [";
  for (int k = 0; k < 99; ++k) text += "*t, ";
  text += "*t]\n";
  text += "a2: &a2 [";
  for (int k = 0; k < 99; ++k) text += "*a1, ";
  text += "*a1]\n";
  try {
    read_yaml_text(text, "long.yaml");
    ADD_FAILURE() << "no error";
  } catch (const core::InvalidValueError& e) {
    EXPECT_NE(std::string(e.what()).find("characters of text"), std::string::npos) << e.what();
  }
}

TEST(YamlDocuments, SelfReferenceAndDeepNestingAreRefused) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"a: &x [*x]\n", "deep.yaml: line 1: the document nests deeper than 100 levels"},
      {std::string(200, '[') + std::string(200, ']'), "deep.yaml: line 1: the document nests deeper than 100 levels"},
      // deep enough for the parser's own guard, which used to say only "bad file"
      {std::string(100000, '['), "deep.yaml: line 1, column 1: the document nests deeper than 100 levels"},
      {[] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += std::string(i, ' ') + "k:\n";
         return s;
       }(),
       "deep.yaml: line 101: the document nests deeper than 100 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_THROW_MSG(read_yaml_text(c.text, "deep.yaml"), core::InvalidValueError, c.message);
  }
}

TEST(YamlFiles, MissingFileIsFileNotFound) {
  try {
    read_yaml_file("/nonexistent/definition.yaml");
    ADD_FAILURE();
  } catch (const core::FileNotFoundError& e) {
    // what() returns a char pointer; EXPECT_STREQ compares the characters, where EXPECT_EQ would
    // compare addresses.
    EXPECT_STREQ(e.what(), "File /nonexistent/definition.yaml not found");
  }
}

}  // namespace
}  // namespace platform
