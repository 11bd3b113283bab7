/*
 * Runs argument lists through parse_command_line and checks the options, the exit status and the
 * text written to its two streams. The tests are mostly tables of cases that go through the parse
 * helper, which supplies the program name and gathers both streams into an Outcome. A list either
 * yields options or leaves them empty with an exit status: 0 for help and version, 2 for a
 * rejected line. The last test calls parse_seed directly, with the same kinds of text that --seed
 * is given here.
 */
#include "forecast/command_line.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace forecast {
namespace {

// What one parse left behind: the result and the texts of both streams, so that a test can tell
// which stream a message went to.
struct Outcome {
  CommandLineResult result;
  std::string out, err;
};

Outcome parse(std::vector<std::string> args) {
  // argv[0] is the program name, so callers list only the real arguments. The insertion comes
  // before any pointer is taken because it can move the strings.
  args.insert(args.begin(), "run_forecast");
  std::vector<char*> argv;
  // The parser wants writable char pointers. They stay valid because args is a local copy that is
  // not changed again before the call.
  for (auto& a : args) argv.push_back(a.data());
  std::ostringstream out, err;
  Outcome o{parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err), "", ""};
  o.out = out.str();
  o.err = err.str();
  return o;
}

// A value may follow its option or be joined to it with '=', and a shortened name such as --folder
// stands for the full one. With no data option the data folder is ./tarvolin-data.
TEST(CommandLine, AcceptsBothValueFormsAndPrefixes) {
  struct Case {
    std::vector<std::string> args;
    std::string folder, data;
  } cases[] = {
      {{"--folder_path", "runs/a"}, "runs/a", "./tarvolin-data"},
      {{"--folder_path=runs/a"}, "runs/a", "./tarvolin-data"},
      {{"--folder", "runs/a"}, "runs/a", "./tarvolin-data"},
      {{"--folder_path", "a", "--data_folder_path=/d"}, "a", "/d"},
      {{"--data", "/d", "--folder_path", "a"}, "a", "/d"},
  };
  for (const auto& c : cases) {
    auto o = parse(c.args);
    // A rejected line has to stop the test here, since the checks below dereference the optional.
    ASSERT_TRUE(o.result.options.has_value()) << o.err;
    EXPECT_EQ(o.result.options->folder_path, c.folder);
    EXPECT_EQ(o.result.options->data_folder_path, c.data);
  }
}

TEST(CommandLine, ResumeIsAFlagAndCheckpointsAreNotAnOption) {
  EXPECT_FALSE(parse({"--folder_path", "a"}).result.options->resume);
  // The flag is tried last, first and shortened. In the second list it takes no value, so the
  // --seed after it is still read as an option.
  for (const auto& args : {std::vector<std::string>{"--folder_path", "a", "--resume"},
                           std::vector<std::string>{"--resume", "--seed", "4", "--folder_path", "a"},
                           std::vector<std::string>{"--folder_path", "a", "--res"}}) {
    const auto o = parse(args);
    ASSERT_TRUE(o.result.options.has_value()) << o.err;
    EXPECT_TRUE(o.result.options->resume);
    EXPECT_TRUE(o.result.options->record);              // a resumed run leaves its record
    EXPECT_FALSE(o.result.options->write_checkpoints);  // the run sets it, not the command line
  }
}

// A rejection leaves no options, gives status 2, and writes the usage followed by an error line to
// the error stream alone. A flag that is handed a value, as in --check=yes, counts as an
// unrecognized argument.
TEST(CommandLine, RejectsWithUsageAndStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string error_line;
  } cases[] = {
      {{}, "run_forecast: error: the following arguments are required: --folder_path\n"},
      {{"--folder_path", "a", "--colour"}, "run_forecast: error: unrecognized arguments: --colour\n"},
      {{"--folder_path", "a", "stray"}, "run_forecast: error: unrecognized arguments: stray\n"},
      {{"--folder_path"}, "run_forecast: error: argument --folder_path: expected one argument\n"},
      {{"--folder_path", "a", "--write_errors"}, "run_forecast: error: argument --write_errors: needs --check\n"},
      {{"--folder_path", "a", "--check=yes"}, "run_forecast: error: unrecognized arguments: --check=yes\n"},
      {{"--folder_path", "a", "--check", "--resume"},
       "run_forecast: error: argument --resume: not allowed with --check\n"},
      {{"--folder_path", "a", "--resume=1"}, "run_forecast: error: unrecognized arguments: --resume=1\n"},
  };
  for (const auto& c : cases) {
    auto o = parse(c.args);
    EXPECT_FALSE(o.result.options.has_value());
    EXPECT_EQ(o.result.exit_status, 2);
    // rfind from position 0 can match only at the very start, so this is a starts-with check.
    EXPECT_EQ(o.err.rfind("usage: run_forecast", 0), 0u) << o.err;
    EXPECT_NE(o.err.find(c.error_line), std::string::npos) << o.err;
    EXPECT_TRUE(o.out.empty());
  }
}

// A missing seed stays nullopt, which keeps it apart from the seed 0. The largest seed is 2^64 -
// 1, and one more is refused instead of wrapping round to 0.
TEST(CommandLine, SeedIsAnUnsignedSixtyFourBitInteger) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::uint64_t> seed;
  } accepted[] = {
      {{"--folder_path", "a"}, std::nullopt},
      {{"--folder_path", "a", "--seed", "0"}, 0},
      {{"--folder_path", "a", "--seed=42"}, 42},
      {{"--seed", "18446744073709551615", "--folder_path", "a"}, 18446744073709551615ULL},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.args.back());
    auto o = parse(c.args);
    ASSERT_TRUE(o.result.options.has_value()) << o.err;
    EXPECT_EQ(o.result.options->seed, c.seed);
  }
  // Signs, spaces, hexadecimal, exponents, trailing letters and an empty text are all refused.
  // "-1" stands as an argument of its own, yet it must reach the seed check as a value and not be
  // taken for an option.
  for (const std::string bad : {"-1", "18446744073709551616", "12x", "", " 5", "+5", "0x10", "1e3"}) {
    SCOPED_TRACE(bad);
    auto o = parse({"--folder_path", "a", "--seed", bad});
    EXPECT_FALSE(o.result.options.has_value());
    EXPECT_EQ(o.result.exit_status, 2);
    // The refused text is quoted back unchanged, so an empty seed ends the line with got ''.
    EXPECT_NE(o.err.find("run_forecast: error: argument --seed: expected an unsigned 64-bit integer (0 to "
                         "18446744073709551615), got '" +
                         bad + "'\n"),
              std::string::npos)
        << o.err;
  }
}

// Giving a seed turns the record on without --record, and giving both is no conflict. A check by
// itself leaves it off.
TEST(CommandLine, ARecordIsAskedForByRecordOrBySeed) {
  struct Case {
    std::vector<std::string> args;
    bool record;
  } cases[] = {
      {{"--folder_path", "a"}, false},
      {{"--folder_path", "a", "--record"}, true},
      {{"--folder_path", "a", "--seed", "7"}, true},
      {{"--record", "--seed=7", "--folder_path", "a"}, true},
      {{"--folder_path", "a", "--check"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto o = parse(c.args);
    ASSERT_TRUE(o.result.options.has_value()) << o.err;
    EXPECT_EQ(o.result.options->record, c.record);
  }
}

// Help is answered even though --folder_path is missing, which by itself would end in status 2.
TEST(CommandLine, HelpPrintsBothHelpTextsAndExitsZero) {
  for (const char* flag : {"-h", "--help"}) {
    auto o = parse({flag});
    EXPECT_FALSE(o.result.options.has_value());
    EXPECT_EQ(o.result.exit_status, 0);
    EXPECT_NE(o.out.find("Path to the folder containing the definition file"), std::string::npos);
    EXPECT_NE(o.out.find("Path to the folder containing the data"), std::string::npos);
  }
}

// --write_errors depends on --check, so no case here has it alone; that combination is among the
// rejected ones.
TEST(CommandLine, CheckAndWriteErrorsAreFlags) {
  struct Case {
    std::vector<std::string> args;
    bool check_only, write_errors;
  } cases[] = {
      {{"--folder_path", "a"}, false, false},
      {{"--folder_path", "a", "--check"}, true, false},
      {{"--check", "--write_errors", "--folder_path", "a"}, true, true},
      {{"--folder_path", "a", "--che", "--write"}, true, true},  // prefixes
  };
  for (const auto& c : cases) {
    auto o = parse(c.args);
    ASSERT_TRUE(o.result.options.has_value()) << o.err;
    EXPECT_EQ(o.result.options->check_only, c.check_only);
    EXPECT_EQ(o.result.options->write_errors, c.write_errors);
  }
}

TEST(CommandLine, VersionAndHelpSayWhatTheToolIsAndExitZero) {
  auto version = parse({"--version"});
  EXPECT_FALSE(version.result.options.has_value());
  EXPECT_EQ(version.result.exit_status, 0);
  // The output is version_line() and one newline. The check after it ties the tool to major
  // version 1, so raising that number means changing this test.
  EXPECT_EQ(version.out, version_line() + "\n");
  EXPECT_EQ(version.out.rfind("run_forecast 1.", 0), 0u) << version.out;
  EXPECT_TRUE(version.err.empty());

  // The help names every option, the files, the path rules and every exit status.
  auto help = parse({"--help"});
  // Each status is looked for with a line break and two spaces before it, so that a digit
  // elsewhere in the text does not count as its row.
  for (const char* text :
       {"--check", "--write_errors", "--version", "definition.yaml", "error.msg", "forecast.csv", "posterior.csv",
        "working directory", "from the run folder", "\n  0 ", "\n  1 ", "\n  2 ", "\n  3 ", "130", "143"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
}

// The seed as both programs read it, on the command line and in forecast_hub's config.
TEST(CommandLine, SeedsAreDigitsWithinSixtyFourBits) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> seed;
  };
  // The whole text has to be digits: a space on either side is refused, not trimmed, and nullopt
  // marks a refusal.
  const Case cases[] = {
      {"0", 0},
      {"20240106", 20240106},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Optionals are compared here, so a refusal cannot pass for the seed 0.
    EXPECT_EQ(parse_seed(c.text), c.seed);
  }
}

}  // namespace
}  // namespace forecast
