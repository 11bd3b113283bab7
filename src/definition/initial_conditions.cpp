// The initial conditions of the definition: fixed percentages, priors and by-age names.
#include "core/errors.hpp"
#include "definition/entries.hpp"
#include "definition/parser.hpp"

namespace definition {

// Everything is gathered in locals and stored at the end, so an entry that throws leaves the
// parsed members untouched. Prior problems are the exception: they are added to the error messages
// as each entry is read.
void SimulationDefinitionParser::parse_initial_conditions() {
  const std::vector<std::string> path{"sim_settings", "model", "initial_conditions"};
  const core::TreeValue conditions = get(path);
  const TreePlace where = place(path);
  InitialConditions fixed;
  std::vector<std::string> by_age;
  PriorMap priors;
  auto add = [&](const std::string& name, const core::TreeValue& entry, const TreePlace& entry_place) {
    ValueEntry value = read_value_entry(entry, entry_place, name);
    for (const std::string& problem : value.problems) add_error_message(problem);
    if (value.kind == ValueEntry::Kind::Fixed) {
      fixed.insert_or_assign(name, value.value);
    } else if (value.kind == ValueEntry::Kind::Fitting) {
      priors.insert_or_assign(name, value.prior);
    } else {
      // Refused like a parameter of an unknown type, rather than dropped without a word.
      throw_invalid_parameter_type(value.type);
    }
  };
  for (const auto& [compartment, entry] : require_map(conditions, where)) {
    const TreePlace entry_place = where.child(compartment);
    if (!read_by_age(entry, entry_place)) {
      add(compartment, require_key(entry, "value", entry_place), entry_place.child("value"));
      continue;
    }
    // The bare compartment name is recorded here, while the values below go in under one name per
    // group.
    by_age.push_back(compartment);
    const TreePlace groups_place = entry_place.child("value");
    for (const auto& [label, group_entry] : require_map(require_key(entry, "value", entry_place), groups_place)) {
      // Compartment "S" with label "a0_4" is stored as "S-a0_4"; the same joined name is used for
      // a fixed value and for a prior.
      add(compartment + "-" + label, group_entry, groups_place.child(label));
    }
  }
  _initial_conditions = std::move(fixed);
  _ic_by_age = std::move(by_age);
  // _priors is merged into, not replaced, because parse_parameters stores its priors in the same
  // map. A prior of the same name is overwritten by the one read here.
  for (auto& [name, prior] : priors) _priors.insert_or_assign(name, prior);
}

}  // namespace definition
