// A value from the input that a message quotes is cut to a readable length: a very long value
// (a pasted file, a runaway generator) makes a one-line message, not megabytes of text.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/datetime.hpp"
#include "core/errors.hpp"
#include "definition/key_schema.hpp"
#include "definition/truth.hpp"
#include "definition_support.hpp"
#include "platform/yaml_reader.hpp"

namespace definition {
namespace {

using testing::TempFolder;

// Far longer than the cut, so a message that pasted the value whole could not match the short
// texts expected below.
const std::string kLong(100000, 'v');
// Quoted form: 60 characters are kept, the dots stand inside the closing quote, and the count is
// the full length of the value, not the length shown.
const std::string kShown = "'" + std::string(60, 'v') + "...' (100000 characters)";
// Unquoted form, for a long key that appears as one step of a dotted path.
const std::string kShownBare = std::string(60, 'v') + "... (100000 characters)";

TEST(LongValues, MessagesQuoteTheirFirstCharactersAndTheLength) {
  TempFolder folder;
  const std::string truth = folder.write("truth.csv", "date,value,location\n2024-10-05," + kLong + ",48\n");
  const std::string located = folder.write("located.csv", "date,value,location_name\n2024-10-05,1,Texas\n");
  struct Case {
    const char* name;
    std::function<void()> action;
    std::string message;
  };
  // The long value reaches the messages by separate routes: the number check, the YAML reader, the
  // truth import and the date parser. File names and key paths around it stay whole.
  const Case cases[] = {
      {"a text where a number belongs",
       [] {
         require_number(core::TreeValue(kLong), TreePlace{"definition.yaml", "sim_definition.sim_settings.dt"});
       },
       "definition.yaml: sim_definition.sim_settings.dt must be a number, not text " + kShown},
      {"line breaks in a short value",
       [] {
         // A short value is not cut, but its control characters are escaped so the message stays
         // on one line.
         require_number(core::TreeValue("1\n2\r\t\x01"), TreePlace{"definition.yaml", "dt"});
       },
       "definition.yaml: dt must be a number, not text '1\\n2\\r\\t\\x01'"},
      {"a YAML tag the value does not fit",
       [] { platform::read_yaml_text("dt: !!int " + kLong + "\n", "definition.yaml"); },
       "definition.yaml: line 1: " + kShown + " is not a valid int"},
      {"a truth cell", [&] { import_truth_data(truth); },
       truth + ": column 'value', row 1: " + kShown + " is not a number"},
      {"a date text", [] { core::parse_datetime_or_throw(kLong); }, "Unable to parse date: " + kShown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW_MSG(c.action(), core::InvalidValueError, c.message);
  }

  // The file itself loads; the failure comes from the lookup, which returns its message instead of
  // throwing.
  core::Table table = import_truth_data(located);
  EXPECT_EQ(select_truth_location(table, kLong, "", located),
            "calibration.truth_data.location is " + kShown + " but " + located + " has no rows for it; it holds Texas");
  const core::TreeValue document =
      platform::read_yaml_text("sim_definition:\n  ? " + kLong + "\n  : 1\n", "definition.yaml");
  EXPECT_EQ(
      unknown_key_warnings(document, "definition.yaml"),
      (std::vector<std::string>{"definition.yaml: line 3: sim_definition." + kShownBare + ": unknown key, ignored"}));
}

}  // namespace
}  // namespace definition
