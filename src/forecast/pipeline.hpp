#pragma once
// The spine of a run: start-up, the definition stages in their fixed order, the overlap
// checks, the validation checkpoint, then calibration and forecast.
#include <string>

#include "forecast/command_line.hpp"

namespace forecast {

// Sets SSL_CERT_FILE and REQUESTS_CA_BUNDLE to the program's CA bundle and makes stdout
// and stderr line-buffered. Runs in every process of the program.
void start_up_process();

// Appends "[ERROR]:<message>" and an empty line to the file; creates it when absent.
void write_error_message(const std::string& message, const std::string& path = "error.msg");

// Runs the whole pipeline; returns the exit status (0 success, 1 validation failed).
// Every other failure is raised as an error.
int run_pipeline(const RunOptions& options);

}  // namespace forecast
