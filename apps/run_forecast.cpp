// run_forecast: validates a run folder's definition, calibrates the model and writes the forecast.
#include <iostream>
#include <string>
#include <vector>

#include "forecast/command_line.hpp"
#include "forecast/pipeline.hpp"
#include "forecast/recorded_run.hpp"

int main(int argc, char** argv) {
  forecast::start_up_process();
  auto parsed = forecast::parse_command_line(argc, argv, std::cout, std::cerr);
  if (!parsed.options) return parsed.exit_status;
  return forecast::run_recorded(*parsed.options, std::vector<std::string>(argv, argv + argc), std::cerr);
}
