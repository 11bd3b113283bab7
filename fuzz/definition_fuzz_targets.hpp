#pragma once
// The bodies of the definition readers' fuzz entry points, shared with the test that replays
// their corpora. Each takes arbitrary bytes; a clear core::Error is the expected way to refuse
// them, anything else (a crash, a sanitizer report, another exception) is a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "definition/parser.hpp"
#include "definition/population_file.hpp"
#include "definition/truth.hpp"
#include "platform/json_reader.hpp"
#include "platform/yaml_reader.hpp"

namespace definition::fuzz {

inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Truth CSV: read, check the columns, put on a weekly and a daily grid.
inline void truth_csv(const std::uint8_t* data, std::size_t size) {
  try {
    core::Table table = truth_table_from_text(bytes(data, size), "truth.csv");
    if (!check_columns(table)) return;
    filter_and_fill_dates(table, "W-SAT", core::make_datetime(2023, 10, 1), core::make_datetime(2024, 3, 31));
    filter_and_fill_dates(table, "D", core::make_datetime(2024, 1, 1), core::make_datetime(2024, 1, 31));
  } catch (const core::Error&) {
  }
}

// Population JSON: parse, build the population, sum its layers.
inline void population_json(const std::uint8_t* data, std::size_t size) {
  try {
    std::vector<std::string> messages;
    population::Population p = population_from_json(platform::read_json_text(bytes(data, size), "population.json"),
                                                    "population.json", messages);
    const std::size_t groups = p.num_groups();
    for (const auto& layer : p.contact_matrices) {
      if (layer.second.rows != groups) std::abort();  // a layer that passed the checks must fit the groups
    }
  } catch (const core::Error&) {
  }
}

// definition.yaml: parse, then every stage that needs no other file.
inline void definition_yaml(const std::uint8_t* data, std::size_t size) {
  try {
    SimulationDefinitionParser parser(platform::read_yaml_text(bytes(data, size), "definition.yaml"));
    parser.parse_simulation_dates();
    parser.parse_calibration_dates();
    parser.parse_data_frequency();
    parser.parse_forecast_horizon();
    try {
      parser.parse_calibration_settings();
      parser.build_distance_function();
    } catch (const core::Error&) {
    }
    try {
      parser.parse_parameters();
      parser.parse_initial_conditions();
    } catch (const core::Error&) {
    }
    parser.create_model();
  } catch (const core::Error&) {
  }
}

}  // namespace definition::fuzz
