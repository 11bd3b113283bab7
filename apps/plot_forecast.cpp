// plot_forecast: draws a finished run folder's forecast.csv with the truth series its
// definition names, into <folder>/forecast.png.
#include <getopt.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "core/csv.hpp"
#include "core/errors.hpp"
#include "core/table.hpp"
#include "definition/parser.hpp"
#include "forecast/plot.hpp"

namespace {

constexpr const char* kUsage = "usage: plot_forecast [-h] --folder_path FOLDER_PATH\n";

int usage_error(const std::string& message) {
  std::cerr << kUsage << "plot_forecast: error: " << message << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  static const option long_options[] = {
      {"folder_path", required_argument, nullptr, 'f'}, {"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  opterr = 0;
  std::string folder;
  for (int c; (c = getopt_long(argc, argv, "+h", long_options, nullptr)) != -1;) {
    if (c == 'f') {
      folder = optarg;
    } else if (c == 'h') {
      std::cout << kUsage << "\noptions:\n  -h, --help            show this help message and exit\n"
                << "  --folder_path FOLDER_PATH\n                        Path to a finished run folder\n";
      return 0;
    } else {
      return usage_error(std::string("unrecognized arguments: ") + argv[optind - 1]);
    }
  }
  if (optind < argc) return usage_error(std::string("unrecognized arguments: ") + argv[optind]);
  if (folder.empty()) return usage_error("the following arguments are required: --folder_path");
  try {
    namespace fs = std::filesystem;
    auto parser = definition::SimulationDefinitionParser::from_yaml((fs::path(folder) / "definition.yaml").string());
    const std::string forecast_path = (fs::path(folder) / "forecast.csv").string();
    core::Table forecast = core::Table::from_csv(core::read_text_file(forecast_path), forecast_path);
    const std::string truth_path = parser.parse_truth_data_path();
    core::Table truth = core::Table::from_csv(core::read_text_file(truth_path), truth_path);
    truth.convert_to_dates("date", truth_path);
    forecast.convert_to_dates("target_end_date", forecast_path);
    // show the truth around the forecast window only, with four weeks on either side
    const auto& dates = forecast.dates("target_end_date");
    if (!dates.empty()) {
      const auto [first, last] = std::minmax_element(dates.begin(), dates.end());
      const core::DateTime from = core::add_days(*first, -28), to = core::add_days(*last, 28);
      std::vector<std::size_t> rows;
      for (std::size_t r = 0; r < truth.num_rows(); ++r) {
        if (truth.dates("date")[r] >= from && truth.dates("date")[r] <= to) rows.push_back(r);
      }
      truth = truth.take_rows(rows);
    }
    forecast::Figure figure;
    forecast::plot_quantiles(forecast, truth, 0.95, 0.05, &figure);
    const std::string out = (fs::path(folder) / "forecast.png").string();
    figure.save_png(out);
    std::cerr << "wrote " << out << "\n";
    return 0;
  } catch (const core::Error& e) {
    std::cerr << "plot_forecast: " << e.kind() << ": " << e.what() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "plot_forecast: error: " << e.what() << std::endl;
  }
  return 3;
}
