// plot_forecast: draws a finished run folder's forecast (the observed weeks, the fitted history,
// the forecast median with its 50 % and 95 % bands) into <folder>/forecast.png.
#include <getopt.h>

#include <filesystem>
#include <iostream>
#include <optional>

#include "core/errors.hpp"
#include "forecast/forecast_picture.hpp"

namespace {

constexpr const char* kUsage = "usage: plot_forecast [-h] --folder_path FOLDER_PATH [--reference-date YYYY-MM-DD]\n";

// Returns 2 for main to pass on, apart from the 3 of a failure while drawing.
int usage_error(const std::string& message) {
  std::cerr << kUsage << "plot_forecast: error: " << message << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  static const option long_options[] = {{"folder_path", required_argument, nullptr, 'f'},
                                        {"reference-date", required_argument, nullptr, 'r'},
                                        {"help", no_argument, nullptr, 'h'},
                                        {nullptr, 0, nullptr, 0}};
  // Keeps getopt quiet, so an error prints only the usage and one message.
  opterr = 0;
  std::string folder;
  // Stays empty unless --reference-date is given, and is handed on that way: the title then names
  // the simulation end date and no line is drawn.
  std::optional<core::Date> reference;
  // Only -h exists as a short option; 'f' and 'r' are just the values the long options return. The
  // '+' ends parsing at the first other word, which the optind check below reports.
  for (int c; (c = getopt_long(argc, argv, "+h", long_options, nullptr)) != -1;) {
    if (c == 'f') {
      folder = optarg;
    } else if (c == 'r') {
      const auto t = core::parse_datetime(optarg);
      // A text that carries a time of day is refused instead of being rounded down to its date.
      if (!t || !core::is_midnight(*t)) {
        return usage_error(std::string("argument --reference-date: '") + optarg + "' is not a date YYYY-MM-DD");
      }
      reference = core::floor_to_day(*t);
    } else if (c == 'h') {
      std::cout << kUsage << "\noptions:\n  -h, --help            show this help message and exit\n"
                << "  --folder_path FOLDER_PATH\n                        Path to a finished run folder\n"
                << "  --reference-date YYYY-MM-DD\n"
                << "                        Draw a line at this date and name it in the title (default: the\n"
                << "                        title names the simulation end date the forecast starts from)\n";
      return 0;
    } else {
      // optind already points past the refused long option, so the word before it is the one to
      // name.
      return usage_error(std::string("unrecognized arguments: ") + argv[optind - 1]);
    }
  }
  if (optind < argc) return usage_error(std::string("unrecognized arguments: ") + argv[optind]);
  if (folder.empty()) return usage_error("the following arguments are required: --folder_path");
  try {
    const std::string out = (std::filesystem::path(folder) / "forecast.png").string();
    // The picture is built in full before saving starts, so a run folder that can't be read ends
    // in a handler below without save_forecast_png being entered.
    forecast::save_forecast_png(forecast::picture_of_run(folder, reference), out);
    std::cerr << "wrote " << out << "\n";
    return 0;
  } catch (const core::Error& e) {
    std::cerr << "plot_forecast: " << e.kind() << ": " << e.what() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "plot_forecast: error: " << e.what() << std::endl;
  }
  // Both handlers end here; success has already returned 0.
  return 3;
}
