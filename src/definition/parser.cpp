#include "definition/parser.hpp"

#include "core/errors.hpp"

namespace definition {

SimulationDefinitionParser::SimulationDefinitionParser(core::TreeValue definition_tree)
    : definition(std::move(definition_tree)) {}

core::TreeValue SimulationDefinitionParser::_deep_get(const core::TreeValue& tree, const std::vector<std::string>& keys,
                                                      core::TreeValue fallback) {
  return core::deep_get(tree, keys, std::move(fallback));
}

namespace {
[[noreturn]] void not_yet(const char* what) {
  throw core::RuntimeError(std::string(what) + " is not available yet in this build");
}
}  // namespace

SimulationDefinitionParser SimulationDefinitionParser::from_yaml(const std::string&) { not_yet("from_yaml"); }
core::TreeValue SimulationDefinitionParser::_read_definition(const std::string&) { not_yet("_read_definition"); }
void SimulationDefinitionParser::create_model() { not_yet("create_model"); }
void SimulationDefinitionParser::parse_population(const std::string&, const std::string&) {
  not_yet("parse_population");
}
void SimulationDefinitionParser::parse_parameters() { not_yet("parse_parameters"); }
void SimulationDefinitionParser::parse_initial_conditions() { not_yet("parse_initial_conditions"); }
void SimulationDefinitionParser::parse_simulation_dates() { not_yet("parse_simulation_dates"); }
void SimulationDefinitionParser::parse_calibration_dates() { not_yet("parse_calibration_dates"); }
void SimulationDefinitionParser::parse_calibration_settings() { not_yet("parse_calibration_settings"); }
void SimulationDefinitionParser::parse_data_frequency() { not_yet("parse_data_frequency"); }
void SimulationDefinitionParser::parse_forecast_horizon() { not_yet("parse_forecast_horizon"); }
std::string SimulationDefinitionParser::parse_truth_data_path() const { not_yet("parse_truth_data_path"); }
void SimulationDefinitionParser::full_truth_import() { not_yet("full_truth_import"); }
void SimulationDefinitionParser::set_population() { not_yet("set_population"); }
void SimulationDefinitionParser::set_parameters() { not_yet("set_parameters"); }
core::Array2D SimulationDefinitionParser::get_contact_matrix() const { not_yet("get_contact_matrix"); }
std::vector<core::Date> SimulationDefinitionParser::get_simulation_dates() const {
  not_yet("get_simulation_dates");
}

}  // namespace definition
