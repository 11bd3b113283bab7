// run_forecast: validates a run folder's definition, calibrates the model and writes the forecast.
// Started by mpirun, rank 0 does all of that and the other ranks serve its calibration.
#include <iostream>
#include <string>
#include <vector>

#include "forecast/command_line.hpp"
#include "forecast/mpi_calibration.hpp"
#include "forecast/pipeline.hpp"
#include "forecast/recorded_run.hpp"
#include "platform/mpi_world.hpp"

namespace {

int run(int argc, char** argv) {
  auto parsed = forecast::parse_command_line(argc, argv, std::cout, std::cerr);
  if (!parsed.options) return parsed.exit_status;
  return forecast::run_recorded(*parsed.options, std::vector<std::string>(argv, argv + argc), std::cerr);
}

}  // namespace

int main(int argc, char** argv) {
  forecast::start_up_process();
  if (platform::mpi::start(argc, argv).rank != 0) return forecast::serve_as_rank(argc, argv);
  return forecast::end_ranks(run(argc, argv));
}
