/*
 * Turns the argument list into RunOptions, or into an exit status when the run should not go on.
 * parse_command_line walks the options with getopt_long, storing values as it meets them, and
 * leaves the rules that involve several options until the loop is over. Help and version end the
 * parse at once with status 0, while a refusal goes through reject, which prints the usage and one
 * error line and gives status 2. The parsing state lives in getopt's globals (optind, optarg,
 * optopt), which refused_option and stray_arguments read, so those two have to be called right
 * after getopt_long has stopped, before anything else parses.
 */
#include "forecast/command_line.hpp"

#include <getopt.h>

#include <charconv>
#include <cstring>
#include <vector>

#include "core/quoted_list.hpp"

#ifndef FORECAST_VERSION
// Used when the build does not define a version, so that --version still prints a line.
#define FORECAST_VERSION "unknown"
#endif

namespace forecast {

namespace {

// Printed both at the head of the help and before each error line. It is kept by hand: an option
// added to long_options needs an entry here and in print_help.
constexpr const char* kUsage =
    "usage: run_forecast [-h] [--version] --folder_path FOLDER_PATH [--data_folder_path DATA_FOLDER_PATH]\n"
    "                    [--check [--write_errors]] [--seed SEED] [--record] [--resume]\n";

void print_help(std::ostream& out) {
  out << kUsage << "\n"
      << "Calibrates a stochastic age-structured epidemic model on the observed series that a run folder's\n"
      << "definition names (Approximate Bayesian Computation) and writes the quantile forecast of weekly\n"
      << "(or daily, or monthly) hospital admissions.\n"
      << "\n"
      << "options:\n"
      << "  -h, --help            show this help message and exit\n"
      << "  --version             show the program's version and exit\n"
      << "  --folder_path FOLDER_PATH\n"
      << "                        Path to the folder containing the definition file\n"
      << "  --data_folder_path DATA_FOLDER_PATH\n"
      << "                        Path to the folder containing the data\n"
      << "                        (default ./tarvolin-data; read only for a location of type country)\n"
      << "  --check               validate the run folder and stop before calibrating: every problem on\n"
      << "                        standard error, nothing written; exit status 0 or 1\n"
      << "  --write_errors        with --check: also append the problems to error.msg, as a run does\n"
      << "  --seed SEED           seed of every random draw of the run (0 to 18446744073709551615);\n"
      << "                        without it one is drawn from the system's entropy; implies --record\n"
      << "  --record              also leave run.json (the run's record), calibration.csv and\n"
      << "                        particles.csv in the run folder\n"
      << "  --resume              go on with the ABC-SMC calibration that a stopped run (a signal, an\n"
      << "                        error) left in calibration.checkpoint, with its seed; the outputs are\n"
      << "                        those the run would have written; implies --record\n"
      << "\n"
      << "files (in FOLDER_PATH unless said otherwise):\n"
      << "  definition.yaml       the run's definition (read)\n"
      << "  truth file            calibration.truth_data.file (read); a relative path is taken from the\n"
      << "                        working directory, not from the run folder\n"
      << "  population file       sim_settings.sim_params.location.value when its type is file (read); a\n"
      << "                        relative path is taken from the run folder\n"
      << "  error.msg             validation problems, appended as [ERROR]:<message> blocks\n"
      << "  forecast.csv          quantiles of the admissions per target date (written)\n"
      << "  posterior.csv         the accepted parameter samples (written)\n"
      << "  run.json              with --record: the run's record, written as it starts and ends\n"
      << "  calibration.csv       with --record: one row per generation of the calibration\n"
      << "  particles.csv         with --record: the final particles, their weights and distances\n"
      << "  calibration.checkpoint\n"
      << "                        with --record: a serial ABC-SMC run's state after each generation;\n"
      << "                        removed when the run succeeds\n"
      << "\n"
      << "Standard output carries only the calibration's progress and stopping lines; everything else\n"
      << "goes to standard error.\n"
      << "\n"
      << "exit statuses:\n"
      << "  0    forecast.csv and posterior.csv were written (with --check: no problem found)\n"
      << "  1    the definition has problems, appended to error.msg (with --check: problems found)\n"
      << "  2    the command line was rejected\n"
      << "  3    any other error, named on standard error; nothing is written to error.msg for it\n"
      << "  130  interrupted (SIGINT, Ctrl-C); 143 terminated (SIGTERM)\n";
}

CommandLineResult reject(std::ostream& err, const std::string& message) {
  err << kUsage << "run_forecast: error: " << message << "\n";
  // Absent options tell the caller to stop, and the status is then the one to exit with.
  return {std::nullopt, 2};
}

}  // namespace

std::string version_line() { return std::string("run_forecast ") + FORECAST_VERSION; }

std::string refused_option(int code, int argc, char** argv) {
  // getopt_long has usually stepped past the argument it refused, so that argument stands just
  // before optind. The bounds test gives "?" instead of reading outside the array.
  std::string bad = optind > 0 && optind <= argc ? argv[optind - 1] : "?";
  // The option is named as it was typed, so a shortened "--folder" with no value is reported as
  // "--folder".
  if (code == ':') return "argument " + core::clipped_value(bad) + ": expected one argument";
  // For an unknown short option getopt leaves the letter in optopt, so "-xh" is reported as "-x".
  // The upper bound leaves out the codes from 1000 on, and the "--" test keeps the full text of a
  // case like "--help=1", where optopt holds 'h'.
  if (optopt != 0 && optopt < 256 && bad.rfind("--", 0) != 0) bad = std::string("-") + static_cast<char>(optopt);
  return "unrecognized arguments: " + core::clipped_value(bad);
}

std::string stray_arguments(int argc, char** argv) {
  if (optind >= argc) return "";
  std::string stray;
  // The separator goes before each argument but the first. Joining comes before clipping, so the
  // length limit applies to the whole list and not to each argument.
  for (int i = optind; i < argc; ++i) stray += (i > optind ? " " : "") + std::string(argv[i]);
  return "unrecognized arguments: " + core::clipped_value(stray);
}

std::optional<std::uint64_t> parse_seed(std::string_view text) {
  std::uint64_t value = 0;
  // The empty test has to come first because front() needs a character. Requiring a digit shuts
  // out signs and leading spaces; leading zeros pass, so "007" is 7.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  // Both tests are needed: "12x" converts without an error but stops at the x, while
  // 18446744073709551616 consists of digits only but is out of range.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

CommandLineResult parse_command_line(int argc, char** argv, std::ostream& out, std::ostream& err) {
  // Starting at 1000 keeps these codes apart from the characters getopt_long can return: 'h', ':'
  // and '?'.
  enum { kFolder = 1000, kData, kCheck, kWriteErrors, kVersion, kSeed, kRecord, kResume };
  static const option long_options[] = {
      {"folder_path", required_argument, nullptr, kFolder},
      {"data_folder_path", required_argument, nullptr, kData},
      {"check", no_argument, nullptr, kCheck},
      {"write_errors", no_argument, nullptr, kWriteErrors},
      {"version", no_argument, nullptr, kVersion},
      {"seed", required_argument, nullptr, kSeed},
      {"record", no_argument, nullptr, kRecord},
      {"resume", no_argument, nullptr, kResume},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  // getopt keeps its position in globals: start afresh, silence its own messages, and keep
  // argument order so that a stray argument is reported rather than moved to the end.
  optind = 0;
  opterr = 0;
  RunOptions options;
  bool have_folder = false;
  // getopt gets its own null-terminated array of pointers. The strings are still the caller's, and
  // the options copy what they keep.
  std::vector<char*> args(argv, argv + argc);
  args.push_back(nullptr);
  for (;;) {
    int longindex = -1;
    // The "+" stops the scan at the first argument that is no option, so "foo --check" leaves both
    // words to be reported as stray. The ":" makes a missing value come back as ':' and not as
    // '?', which is how refused_option tells the two apart.
    int c = getopt_long(argc, args.data(), "+:h", long_options, &longindex);
    if (c == -1) break;
    switch (c) {
      case kFolder:
        options.folder_path = optarg;
        have_folder = true;
        break;
      case kData:
        options.data_folder_path = optarg;
        break;
      case kCheck:
        options.check_only = true;
        break;
      case kWriteErrors:
        options.write_errors = true;
        break;
      // Returning here leaves later arguments unread: "--version --bogus" exits with 0, whereas
      // "--bogus --version" is rejected before the version is reached.
      case kVersion:
        out << version_line() << "\n";
        return {std::nullopt, 0};
      case kSeed:
        // A repeated option replaces the earlier value, so "--seed 1 --seed 2" runs with 2.
        options.seed = parse_seed(optarg);
        if (!options.seed) {
          return reject(err, "argument --seed: expected an unsigned 64-bit integer (0 to 18446744073709551615), got " +
                                 core::quoted_value(optarg));
        }
        options.record = true;
        break;
      case kRecord:
        options.record = true;
        break;
      case kResume:
        options.resume = true;
        options.record = true;
        break;
      case 'h':
        print_help(out);
        return {std::nullopt, 0};
      default:
        return reject(err, refused_option(c, argc, args.data()));
    }
  }
  // Stray arguments are reported before a missing folder, so "run_forecast myrun" names myrun, the
  // likelier slip, and not the absent --folder_path.
  if (const std::string stray = stray_arguments(argc, args.data()); !stray.empty()) return reject(err, stray);
  if (!have_folder) return reject(err, "the following arguments are required: --folder_path");
  // Tested after the loop so that the order of the two options does not matter.
  if (options.write_errors && !options.check_only) return reject(err, "argument --write_errors: needs --check");
  if (options.resume && options.check_only) return reject(err, "argument --resume: not allowed with --check");
  // A seed given together with --resume is accepted here; it is compared with the checkpoint's own
  // seed when the calibration is prepared.
  return {options, 0};
}

}  // namespace forecast
