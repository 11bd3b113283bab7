#pragma once
// SimulationDefinitionParser: reads definition.yaml into the definition tree and holds what the
// stages make of it (model, population, fixed parameters, priors, initial conditions, dates,
// calibration settings, truth table) together with the validation messages for error.msg.
// The stages live one section per file (model.cpp, population.cpp, ...); the run calls them in
// the fixed order of the pipeline.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calibration/prior.hpp"
#include "calibration/simulation_output.hpp"
#include "core/datetime.hpp"
#include "core/ordered_map.hpp"
#include "core/param_value.hpp"
#include "core/table.hpp"
#include "core/tree.hpp"
#include "definition/tree_access.hpp"
#include "model/epimodel.hpp"
#include "population/population.hpp"

namespace definition {

using calibration::PriorMap;
using calibration::PriorPtr;
using InitialConditions = core::OrderedMap<std::string, double>;

// A (start, end) pair as written in the definition: each a date, a date text or absent (null).
struct DatePair {
  core::TreeValue start;
  core::TreeValue end;
};

// The calibration record: strategy, distance name, strategy options (without the distance name,
// top_fraction as a fraction) and the parallelisation map (null when the definition has none).
struct CalibrationSettings {
  std::string algorithm;
  std::string distance_function;
  core::TreeValue params;           // a map
  core::TreeValue parallelization;  // a map, or null
};

class SimulationDefinitionParser {
 public:
  // Stores a deep copy of the tree.
  explicit SimulationDefinitionParser(core::TreeValue definition_tree);

  // Reads the YAML document at `path`; FileNotFoundError "File <path> not found" when missing.
  static SimulationDefinitionParser from_yaml(const std::string& path);
  // The YAML document at `path` as a tree (null for an empty document).
  static core::TreeValue _read_definition(const std::string& path);
  // Look-up below the tree along a key path; `fallback` (null) for missing, null or non-map steps.
  static core::TreeValue _deep_get(const core::TreeValue& tree, const std::vector<std::string>& keys,
                                   core::TreeValue fallback = core::TreeValue());

  // Look-up below `sim_definition`: a deep copy, null when absent. Unlike _deep_get, a section on
  // the way that is a list or a scalar is an InvalidValueError naming the file and line.
  core::TreeValue get(const std::vector<std::string>& keys) const;
  // The place of that path, for messages.
  TreePlace place(const std::vector<std::string>& keys) const;

  void add_error_message(const std::string& text) { _error_messages.push_back(text); }
  void add_warning_message(const std::string& text) { _warning_messages.push_back(text); }

  // The stages, in the order the run calls them.
  void create_model();                                                                         // model.cpp
  void parse_population(const std::string& folder_path, const std::string& data_folder_path);  // population.cpp
  void parse_parameters();                                                                     // parameters.cpp
  void parse_initial_conditions();                                                             // initial_conditions.cpp
  void parse_simulation_dates();                                                               // dates.cpp
  void parse_calibration_dates();                                                              // dates.cpp
  void parse_calibration_settings();                                                           // calibration.cpp
  void parse_data_frequency();                                                                 // dates.cpp
  void parse_forecast_horizon();                                                               // dates.cpp
  std::string parse_truth_data_path() const;                                                   // truth.cpp
  // `run_folder` only improves the message for a missing truth file; the path stays relative to
  // the working directory.
  void full_truth_import(const std::string& run_folder = "");  // truth.cpp
  void set_population();                                       // population.cpp
  void set_parameters();                                       // parameters.cpp

  // Records the two overlap messages when the simulation window misses the truth table's dates.
  // Skipped when there is no truth table or it has no rows (dates.cpp).
  void check_truth_overlap();

  // The stages' products a forecast run reads. The model and the truth table raise a
  // RuntimeError when their stage has not produced them.
  const model::EpiModel& model() const;
  const core::Table& truth_table() const;
  const PriorMap& priors() const { return _priors; }
  const std::vector<std::string>& error_messages() const { return _error_messages; }

  // The distance function the calibration record names (distance.cpp).
  calibration::DistanceFunction build_distance_function() const;

  // The summed contact matrix of all layers of the parsed population.
  core::Array2D get_contact_matrix() const;
  // The simulation window's dates at the data frequency.
  std::vector<core::Date> get_simulation_dates() const;

  // The definition file the tree came from, for messages about its content ("" when built from a tree).
  std::string source_path;

  core::TreeValue definition;
  std::optional<model::EpiModel> _model;
  std::optional<population::Population> _population;
  std::optional<core::ParameterMap> _parameters;
  std::optional<std::vector<std::string>> _params_by_age;
  PriorMap _priors;
  std::optional<InitialConditions> _initial_conditions;
  std::optional<std::vector<std::string>> _ic_by_age;
  std::optional<core::Table> _truth_data;
  std::optional<DatePair> _simulation_dates;
  core::TreeValue _start_date_flexibility;  // number of days, or null
  core::TreeValue _dt;                      // step length in days, or null
  std::optional<DatePair> _calibration_dates;
  core::TreeValue _data_frequency;    // frequency code text, or null
  core::TreeValue _forecast_horizon;  // number of data periods, or null
  std::optional<CalibrationSettings> _calibration_settings;
  std::vector<std::string> _error_messages;
  std::vector<std::string> _warning_messages;
};

}  // namespace definition
