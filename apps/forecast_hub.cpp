// forecast_hub: one command from the data to a hub submission for one reference date and many
// locations, and a checker for submission files.
#include <getopt.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <regex>

#include "core/errors.hpp"
#include "core/quoted_list.hpp"
#include "forecast/command_line.hpp"
#include "forecast/pipeline.hpp"
#include "hub/hub_run.hpp"

namespace {

constexpr const char* kUsage =
    "usage: forecast_hub --config FILE [--reference-date YYYY-MM-DD] [--truth FILE] [--out DIR] [--jobs N]\n"
    "                    [--shard I/N | --merge] [--seed S] [--allow-missing]\n"
    "       forecast_hub --validate FILE\n";

constexpr const char* kHelp =
    "Runs the forecast of every location of a hub config for one reference date (as run_forecast\n"
    "would, one run folder per location under OUT/runs/<date>/), then writes the checked submission\n"
    "OUT/model-output/<team>-<model>/<date>-<team>-<model>.csv.\n\n"
    "options:\n"
    "  -h, --help               show this help message and exit\n"
    "  --config FILE            the hub config (YAML); its relative paths are taken from its folder\n"
    "  --reference-date DATE    the hub's reference date (a Saturday); overrides the config\n"
    "  --truth FILE             the truth file; overrides the config\n"
    "  --out DIR                the output folder; overrides the config\n"
    "  --jobs N                 locations run side by side (default: the number of cores)\n"
    "  --shard I/N              run every N-th location starting at the I-th, write no submission\n"
    "  --merge                  run nothing: gather the run folders of every location into the submission\n"
    "  --seed S                 the run seed of every location (each runs as run_forecast --seed S)\n"
    "  --allow-missing          write the submission even when some locations failed\n"
    "  --validate FILE          check a submission file against the hub's rules and exit\n\n"
    "exit status: 0 done, 1 a location failed or the file checked is invalid, 2 bad command line,\n"
    "3 any other error (a bad config, a missing file)\n";

// Gives the exit status 2 that the help text lists for a bad command line.
int usage_error(const std::string& message) {
  std::cerr << kUsage << "forecast_hub: error: " << message << "\n";
  return 2;
}

}  // namespace

// Each value is checked as it is read, so the first bad one in command-line order is the one
// reported. Rules that involve several options wait until the loop is over, because the options
// may come in any order.
int main(int argc, char** argv) {
  forecast::start_up_process();
  // Starting at 1000 keeps these values apart from 'h' and from the ':' and '?' that getopt_long
  // returns for errors.
  enum { kConfig = 1000, kDate, kTruth, kOut, kJobs, kShard, kMerge, kSeed, kAllow, kValidate };
  static const option long_options[] = {{"config", required_argument, nullptr, kConfig},
                                        {"reference-date", required_argument, nullptr, kDate},
                                        {"truth", required_argument, nullptr, kTruth},
                                        {"out", required_argument, nullptr, kOut},
                                        {"jobs", required_argument, nullptr, kJobs},
                                        {"shard", required_argument, nullptr, kShard},
                                        {"merge", no_argument, nullptr, kMerge},
                                        {"seed", required_argument, nullptr, kSeed},
                                        {"allow-missing", no_argument, nullptr, kAllow},
                                        {"validate", required_argument, nullptr, kValidate},
                                        {"help", no_argument, nullptr, 'h'},
                                        {nullptr, 0, nullptr, 0}};
  // The messages come from usage_error, not from getopt.
  opterr = 0;
  hub::HubOptions options;
  std::string validate;
  // The ':' after the '+' makes getopt_long return ':' for a missing value and '?' for an unknown
  // option; both reach the default case, which passes c on to refused_option. The '+' stops at the
  // first word that isn't an option, left for stray_arguments.
  for (int c; (c = getopt_long(argc, argv, "+:h", long_options, nullptr)) != -1;) {
    // optarg is null for options that take no value, such as --merge, and a std::string must not
    // be built from a null pointer.
    const std::string value = optarg ? optarg : "";
    switch (c) {
      case kConfig:
        options.config = value;
        break;
      case kDate: {
        const auto t = core::parse_datetime(value);
        // The length test holds the text to the ten characters of YYYY-MM-DD. Without it, a longer
        // text that also parses to midnight, such as a date followed by 00:00:00, could pass.
        if (!t || !core::is_midnight(*t) || value.size() != 10) {
          return usage_error("argument --reference-date: " + core::quoted_value(value) + " is not a date YYYY-MM-DD");
        }
        options.reference_date = core::floor_to_day(*t);
        break;
      }
      case kTruth:
        options.truth = value;
        break;
      case kOut:
        options.output = value;
        break;
      case kJobs: {
        char* end = nullptr;
        const long n = std::strtol(value.c_str(), &end, 10);
        // strtol leaves end at the first character it didn't read, so "8x" is refused. An empty
        // text would leave end at the terminator, hence its own test. A number too large for long
        // comes back as LONG_MAX and fails the upper bound, which also makes the cast to int below
        // lossless.
        if (value.empty() || *end != '\0' || n < 1 || n > 4096) {
          return usage_error("argument --jobs: " + core::quoted_value(value) +
                             " is not a number of processes from 1 to 4096");
        }
        options.jobs = static_cast<int>(n);
        break;
      }
      case kShard: {
        std::smatch m;
        // At most six digits a side, so std::stoi can't overflow on a match. The expression is
        // static and therefore compiled once.
        static const std::regex form("([0-9]{1,6})/([0-9]{1,6})");
        // The groups are read only after a match, thanks to the short-circuit. "3/8" passes, "0/8"
        // and "9/8" don't; 1 <= I <= N also keeps N from being 0.
        if (!std::regex_match(value, m, form) || std::stoi(m[1]) < 1 || std::stoi(m[1]) > std::stoi(m[2])) {
          return usage_error("argument --shard: " + core::quoted_value(value) + " is not I/N with 1 <= I <= N");
        }
        // Both numbers keep counting from 1, as typed. The count is at least 1 from here on, which
        // the test against --merge below uses as the sign that --shard was given.
        options.shard_index = std::stoi(m[1]);
        options.shard_count = std::stoi(m[2]);
        break;
      }
      case kMerge:
        options.merge = true;
        break;
      case kSeed:
        // Kept as text; its form isn't checked here.
        options.seed = value;
        break;
      case kAllow:
        options.allow_missing = true;
        break;
      case kValidate:
        validate = value;
        break;
      case 'h':
        // Help goes to standard output and ends the program at once, before any check for required
        // options. A bad option ahead of -h is still reported first.
        std::cout << kUsage << "\n" << kHelp;
        return 0;
      default:
        return usage_error(forecast::refused_option(c, argc, argv));
    }
  }
  if (const std::string stray = forecast::stray_arguments(argc, argv); !stray.empty()) return usage_error(stray);
  // One runs a part of the locations and writes no submission, the other runs nothing and writes
  // it, so no single call can do both.
  if (options.merge && options.shard_count > 0) return usage_error("--merge and --shard exclude each other");
  try {
    // Comes before the test for --config, because checking a file needs no config. With --validate
    // the run options collected above go unused.
    if (!validate.empty()) return hub::validate_file(validate, std::cerr);
    if (options.config.empty()) return usage_error("the following arguments are required: --config");
    // The returned status separates a finished run from one with failed locations; only exceptions
    // lead to the 3 below.
    return hub::run_hub(options, std::cerr);
  } catch (const core::Error& e) {
    // Caught ahead of std::exception so that the kind of the error is printed too.
    std::cerr << "forecast_hub: " << e.kind() << ": " << e.what() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "forecast_hub: error: " << e.what() << std::endl;
  }
  return 3;
}
