#include "forecast/pipeline.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/errors.hpp"
#include "forecast/forecast_stage.hpp"
#include "platform/ca_bundle.hpp"

namespace forecast {

void start_up_process() {
  ::setenv("SSL_CERT_FILE", platform::kCaBundlePath, 1);
  ::setenv("REQUESTS_CA_BUNDLE", platform::kCaBundlePath, 1);
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
}

void write_error_message(const std::string& message, const std::string& path) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  if (!out) throw core::RuntimeError("Cannot write " + path + ": " + std::strerror(errno));
  out << "[ERROR]:" << message << "\n\n";
  out.flush();
  if (!out) throw core::RuntimeError("Cannot write " + path + ": write failed");
}

void run_definition_stages(definition::SimulationDefinitionParser& parser, const RunOptions& options) {
  parser.create_model();
  parser.parse_population(options.folder_path, options.data_folder_path);
  parser.parse_parameters();
  parser.parse_initial_conditions();
  parser.parse_simulation_dates();
  parser.parse_calibration_dates();
  parser.parse_calibration_settings();
  parser.parse_data_frequency();
  parser.parse_forecast_horizon();
  parser.full_truth_import(options.folder_path);
  parser.set_population();
  parser.set_parameters();
}

bool pass_checkpoint(const definition::SimulationDefinitionParser& parser, const RunOptions& options) {
  const std::string path = (std::filesystem::path(options.folder_path) / "error.msg").string();
  for (const auto& message : parser.error_messages()) write_error_message(message, path);
  return parser.error_messages().empty();
}

int run_pipeline(const RunOptions& options) {
  const std::string definition_path = (std::filesystem::path(options.folder_path) / "definition.yaml").string();
  auto parser = definition::SimulationDefinitionParser::from_yaml(definition_path);
  run_definition_stages(parser, options);
  parser.check_truth_overlap();
  if (!pass_checkpoint(parser, options)) return 1;
  run_calibration_and_forecast(parser, options);
  return 0;
}

}  // namespace forecast
