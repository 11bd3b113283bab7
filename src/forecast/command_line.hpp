#pragma once
// The command line of run_forecast: --folder_path (required), --data_folder_path, --check (with
// --write_errors), --seed, --resume, --help and --version.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace forecast {

struct RunOptions {
  std::string folder_path;
  std::string data_folder_path = "./tarvolin-data";
  // Validate the run folder and stop before calibrating; problems go to standard error.
  bool check_only = false;
  // With check_only: append the collected messages to error.msg as a run would.
  bool write_errors = false;
  // Set by forecast_hub only (no option of run_forecast): also write samples.csv, the 100 projected
  // series (date, sample, value).
  bool write_samples = false;
  std::optional<std::uint64_t> seed;  // absent: the run draws one from entropy
  // Leave the run's record (run.json) and the calibration's tables (calibration.csv, particles.csv)
  // in the run folder: asked for by --record, and implied by --seed, whose runs are meant to be
  // replayed. A run that asks for none of them leaves the files it always left.
  bool record = false;
  // Go on from the run folder's calibration.checkpoint (its seed unless --seed gives the same);
  // implies record.
  bool resume = false;
  // Set by run_forecast only, for a run that asks for its record (no option): write
  // calibration.checkpoint after each generation of a serial ABC-SMC calibration and remove it when
  // the run succeeds.
  bool write_checkpoints = false;
};

struct CommandLineResult {
  std::optional<RunOptions> options;  // present when the run should go on
  int exit_status = 0;                // meaningful when options is absent: 0 after help or version, 2 when rejected
};

// Accepts "--opt value", "--opt=value" and unambiguous prefixes ("--folder").
// Help and version go to `out`; usage and the error line of a rejected command line go to `err`.
CommandLineResult parse_command_line(int argc, char** argv, std::ostream& out, std::ostream& err);

// The program's version ("run_forecast <version>").
std::string version_line();

// Pieces shared by the programs' command lines, all read with getopt_long (optstring "+:...",
// opterr = 0, so that getopt prints nothing and stops at the first argument that is no option).
// The message for the option getopt_long just refused with `code`: ':' (its value is missing)
// gives "argument --x: expected one argument", anything else "unrecognized arguments: --y".
std::string refused_option(int code, int argc, char** argv);
// "unrecognized arguments: a b" for the arguments left from optind on; "" when none is left.
std::string stray_arguments(int argc, char** argv);
// A run seed as written on a command line or in a config: digits only (no sign, no spaces, no
// base prefix), 0 to 18446744073709551615; nothing otherwise.
std::optional<std::uint64_t> parse_seed(std::string_view text);

}  // namespace forecast
