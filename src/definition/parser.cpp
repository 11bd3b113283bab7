/*
 * Loads the definition tree and gives the stages their common way into it. get fetches a section
 * below sim_definition, and place builds the matching location for messages from the same key
 * list, so a stage should pass both the same path. The accessors for the model and the truth table
 * throw until the stage that fills them has run.
 */
#include "definition/parser.hpp"

#include <filesystem>

#include "core/errors.hpp"
#include "platform/yaml_reader.hpp"

namespace definition {

SimulationDefinitionParser::SimulationDefinitionParser(core::TreeValue definition_tree)
    : definition(std::move(definition_tree)) {}

SimulationDefinitionParser SimulationDefinitionParser::from_yaml(const std::string& path) {
  SimulationDefinitionParser parser(_read_definition(path));
  // Set before the parser is handed out, so that get and place can name the file in their
  // messages.
  parser.source_path = path;
  return parser;
}

core::TreeValue SimulationDefinitionParser::_read_definition(const std::string& path) {
  std::error_code ec;
  // With an error code the check returns false instead of throwing, so a directory or a path that
  // cannot be examined is reported as not found too.
  if (!std::filesystem::is_regular_file(path, ec)) throw core::FileNotFoundError("File " + path + " not found");
  return platform::read_yaml_file(path);
}

core::TreeValue SimulationDefinitionParser::_deep_get(const core::TreeValue& tree, const std::vector<std::string>& keys,
                                                      core::TreeValue fallback) {
  return core::deep_get(tree, keys, std::move(fallback));
}

core::TreeValue SimulationDefinitionParser::get(const std::vector<std::string>& keys) const {
  std::vector<std::string> path{"sim_definition"};
  path.insert(path.end(), keys.begin(), keys.end());
  // A section written as a list or a scalar would read as absent and fail later with a message
  // that hides the cause; every stage needs the sections on its path to be maps, so say so here.
  const core::TreeValue* current = &definition;
  TreePlace where{source_path, ""};
  for (const auto& key : path) {
    // A section left empty in the YAML is null and reads as absent, not as a malformed section.
    if (current->is_null()) return core::TreeValue();
    // The check runs before each step down, so the value of the last key itself may be of any
    // kind; checking that is left to the stage.
    require_map(*current, where);
    current = current->as_map().get(key);
    if (current == nullptr) return core::TreeValue();
    where = where.child(key);
  }
  return *current;
}

const model::EpiModel& SimulationDefinitionParser::model() const {
  if (!_model) throw core::RuntimeError("No model was built from the definition");
  return *_model;
}

const core::Table& SimulationDefinitionParser::truth_table() const {
  if (!_truth_data) throw core::RuntimeError("No truth data was imported");
  return *_truth_data;
}

TreePlace SimulationDefinitionParser::place(const std::vector<std::string>& keys) const {
  TreePlace p{source_path, "sim_definition"};
  for (const auto& key : keys) p = p.child(key);
  return p;
}

}  // namespace definition
