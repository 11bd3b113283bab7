// The calibration record: strategy, distance name, strategy options and parallelisation.
#include "core/errors.hpp"
#include "definition/parser.hpp"

namespace definition {

void SimulationDefinitionParser::parse_calibration_settings() {
  // get() hands out copies, so taking distance_function out of the options leaves the tree whole.
  const std::vector<std::string> path{"calibration", "algorithm"};
  core::TreeValue algorithm = get(path);
  const TreePlace where = place(path);
  const core::TreeValue& type = require_key(algorithm, "type", where);
  core::TreeValue params = require_key(algorithm, "params", where);
  const TreePlace params_place = where.child("params");
  const core::TreeValue distance = require_key(params, "distance_function", params_place);

  CalibrationSettings settings;
  settings.algorithm = scalar_text(type, where.child("type"));
  settings.distance_function = scalar_text(distance, params_place.child("distance_function"));
  params.as_map().erase("distance_function");
  if (core::TreeValue* top_fraction = params.as_map().get("top_fraction")) {
    const int line = top_fraction->line();
    *top_fraction = core::TreeValue(require_number(*top_fraction, params_place.child("top_fraction")) / 100.0);
    top_fraction->set_line(line);
  }
  settings.params = std::move(params);
  settings.parallelization = get({"calibration", "parallelization"});
  _calibration_settings = std::move(settings);
}

}  // namespace definition
