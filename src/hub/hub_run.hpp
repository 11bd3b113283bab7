#pragma once
// forecast_hub's whole run for one reference date: plan every location, run them side by side,
// gather their forecasts into one checked submission.
#include <optional>
#include <ostream>
#include <string>

#include "core/datetime.hpp"

namespace hub {

struct HubOptions {
  std::string config;
  std::optional<core::Date> reference_date;
  std::optional<std::string> truth, output, seed;
  int jobs = 0;                          // 0: one per core
  int shard_index = 0, shard_count = 0;  // 0: no shard
  bool merge = false;                    // gather earlier runs' results only
  bool allow_missing = false;
  bool plots = true;
};

// Returns the exit status: 0 when the submission (or the shard) is complete, 1 when a location
// failed or is missing (the submission is then not written, unless allow_missing). Errors in
// the config are raised.
int run_hub(const HubOptions& options, std::ostream& progress);

// `forecast_hub --validate FILE`: 0 when the file keeps the hub's rules, 1 otherwise (the
// problems on `report`).
int validate_file(const std::string& path, std::ostream& report);

}  // namespace hub
