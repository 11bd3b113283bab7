#include "forecast/command_line.hpp"

#include <getopt.h>

#include <vector>

namespace forecast {

namespace {

constexpr const char* kUsage =
    "usage: run_forecast [-h] --folder_path FOLDER_PATH [--data_folder_path DATA_FOLDER_PATH]\n";

void print_help(std::ostream& out) {
  out << kUsage << "\n"
      << "options:\n"
      << "  -h, --help            show this help message and exit\n"
      << "  --folder_path FOLDER_PATH\n"
      << "                        Path to the folder containing the definition file\n"
      << "  --data_folder_path DATA_FOLDER_PATH\n"
      << "                        Path to the folder containing the data\n";
}

CommandLineResult reject(std::ostream& err, const std::string& message) {
  err << kUsage << "run_forecast: error: " << message << "\n";
  return {std::nullopt, 2};
}

}  // namespace

CommandLineResult parse_command_line(int argc, char** argv, std::ostream& out, std::ostream& err) {
  enum { kFolder = 1000, kData };
  static const option long_options[] = {
      {"folder_path", required_argument, nullptr, kFolder},
      {"data_folder_path", required_argument, nullptr, kData},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  // getopt keeps its position in globals: start afresh, silence its own messages, and keep
  // argument order so that a stray argument is reported rather than moved to the end.
  optind = 0;
  opterr = 0;
  RunOptions options;
  bool have_folder = false;
  std::vector<char*> args(argv, argv + argc);
  args.push_back(nullptr);
  for (;;) {
    int longindex = -1;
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
      case 'h':
        print_help(out);
        return {std::nullopt, 0};
      case ':':
        return reject(err, std::string("argument ") + args[optind - 1] + ": expected one argument");
      default: {
        std::string bad = optind > 0 && optind <= argc ? args[optind - 1] : "?";
        if (optopt != 0 && optopt < 256 && bad.rfind("--", 0) != 0) bad = std::string("-") + static_cast<char>(optopt);
        return reject(err, "unrecognized arguments: " + bad);
      }
    }
  }
  if (optind < argc) {
    std::string stray;
    for (int i = optind; i < argc; ++i) stray += (i > optind ? " " : "") + std::string(args[i]);
    return reject(err, "unrecognized arguments: " + stray);
  }
  if (!have_folder) return reject(err, "the following arguments are required: --folder_path");
  return {options, 0};
}

}  // namespace forecast
