// run_forecast: validates a run folder's definition, calibrates the model and writes the forecast.
#include <cstdio>
#include <exception>
#include <iostream>

#include "core/errors.hpp"
#include "forecast/command_line.hpp"
#include "forecast/pipeline.hpp"

int main(int argc, char** argv) {
  forecast::start_up_process();
  auto parsed = forecast::parse_command_line(argc, argv, std::cout, std::cerr);
  if (!parsed.options) return parsed.exit_status;
  try {
    return forecast::run_pipeline(*parsed.options);
  } catch (const std::exception& e) {
    std::cerr << "run_forecast: " << forecast::describe_failure(e) << std::endl;
  }
  return 3;
}
