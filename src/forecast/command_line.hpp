#pragma once
// The command line of run_forecast: --folder_path (required) and --data_folder_path.
#include <optional>
#include <ostream>
#include <string>

namespace forecast {

struct RunOptions {
  std::string folder_path;
  std::string data_folder_path = "./tarvolin-data";
};

struct CommandLineResult {
  std::optional<RunOptions> options;  // present when the run should go on
  int exit_status = 0;                // meaningful when options is absent: 0 after help, 2 when rejected
};

// Accepts "--opt value", "--opt=value" and unambiguous prefixes ("--folder").
// Help goes to `out`; usage and the error line of a rejected command line go to `err`.
CommandLineResult parse_command_line(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace forecast
