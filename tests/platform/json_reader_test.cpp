/*
 * Pins down how JSON text becomes a tree of values: key order, number kinds, repeated keys, the
 * form of error messages and the nesting limit. Most cases pass text straight to read_json_text,
 * whose second argument is the name that error messages begin with.
 */
#include "platform/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/errors.hpp"

namespace platform {
namespace {

using core::TreeValue;

TEST(JsonReader, KeepsKeyOrderAndNumberKinds) {
  TreeValue doc = read_json_text(R"({"z": 1, "a": [1.5, 2, true, null, "s"], "m": {"k": -3}})", "p.json");
  EXPECT_EQ(doc.as_map().keys(), (std::vector<std::string>{"z", "a", "m"}));
  const auto& a = doc.as_map().at("a").as_list();
  EXPECT_EQ(a[0], TreeValue(1.5));
  // Asks for the kind, since 2 must stay an integer although its neighbour 1.5 is a float.
  EXPECT_TRUE(a[1].is_int());
  EXPECT_EQ(a[2], TreeValue(true));
  EXPECT_TRUE(a[3].is_null());
  EXPECT_EQ(a[4], TreeValue("s"));
  EXPECT_EQ(doc.as_map().at("m").as_map().at("k"), TreeValue(-3));
}

TEST(JsonReader, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  TreeValue doc = read_json_text(R"({"a": 1, "b": 2, "a": 3})", "p.json");
  EXPECT_EQ(doc.as_map().keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(doc.as_map().at("a"), TreeValue(3));
}

TEST(JsonReader, BadTextGivesParserPosition) {
  const std::string cases[] = {"", "{", "{\"a\": }", "[1, 2", "{\"a\": 1} x", "nul"};
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    try {
      read_json_text(text, "p.json");
      ADD_FAILURE() << "no error";
    } catch (const core::InvalidValueError& e) {
      const std::string message = e.what();
      // rfind with position 0 can match only at the start, so this is a prefix test; the column is
      // left open because it differs between the cases.
      EXPECT_EQ(message.rfind("p.json: parse error at line 1, column ", 0), 0u) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos);
    }
  }
}

TEST(JsonReader, DeepNestingIsRefused) {
  // 101 is the first depth over the limit. The brackets are not closed, so the depth error has to
  // come before the one for unfinished text.
  for (std::size_t depth : {101u, 1000000u}) {
    try {
      read_json_text(std::string(depth, '['), "deep.json");
      ADD_FAILURE();
    } catch (const core::InvalidValueError& e) {
      EXPECT_STREQ(e.what(), "deep.json: the document nests deeper than 100 levels");
    }
  }
  EXPECT_NO_THROW(read_json_text(std::string(100, '[') + std::string(100, ']'), "ok.json"));
}

TEST(JsonReader, MissingFile) { EXPECT_THROW(read_json_file("/nonexistent/p.json"), core::FileNotFoundError); }

}  // namespace
}  // namespace platform
