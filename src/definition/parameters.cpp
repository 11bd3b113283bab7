// The model parameters of the definition: fixed values, priors, by-age names and seasonality.
#include "core/errors.hpp"
#include "definition/entries.hpp"
#include "definition/parser.hpp"

namespace definition {

namespace {

// Collects the results of parse_parameters until all entries have been read, so that a throw
// halfway leaves the parser's members as they were.
struct SplitEntries {
  core::ParameterMap fixed;
  std::vector<std::string> by_age;
  PriorMap priors;
  std::vector<std::string> problems;
};

// One value entry under `name`: a fixed value or a prior; any other type is refused.
void add_value_entry(SplitEntries& out, const std::string& name, const core::TreeValue& entry, const TreePlace& place) {
  ValueEntry value = read_value_entry(entry, place, name);
  out.problems.insert(out.problems.end(), value.problems.begin(), value.problems.end());
  switch (value.kind) {
    case ValueEntry::Kind::Fitting:
      out.priors.insert_or_assign(name, value.prior);
      break;
    case ValueEntry::Kind::Fixed:
      out.fixed.insert_or_assign(name, value.value);
      break;
    case ValueEntry::Kind::Other:
      // No break is needed, as this call does not return.
      throw_invalid_parameter_type(value.type);
  }
}

// Stricter than by_age: besides a true boolean, just the number 1 enables. A 2 or the text "true"
// counts as disabled.
bool is_enabled(const core::TreeValue& enabled) {
  if (enabled.is_bool()) return enabled.as_bool();
  return enabled.is_number() && *enabled.number() == 1.0;
}

}  // namespace

void SimulationDefinitionParser::parse_parameters() {
  const std::vector<std::string> path{"sim_settings", "model", "parameters"};
  const core::TreeValue parameters = get(path);
  const TreePlace where = place(path);
  SplitEntries out;
  for (const auto& [name, entry] : require_map(parameters, where)) {
    const TreePlace entry_place = where.child(name);
    if (!read_by_age(entry, entry_place)) {
      add_value_entry(out, name, require_key(entry, "value", entry_place), entry_place.child("value"));
      continue;
    }
    // The bare name goes in this list; the values follow under joined names, so "beta" with label
    // "a5_19" becomes "beta-a5_19".
    out.by_age.push_back(name);
    const TreePlace groups_place = entry_place.child("value");
    for (const auto& [label, group_entry] : require_map(require_key(entry, "value", entry_place), groups_place)) {
      add_value_entry(out, name + "-" + label, group_entry, groups_place.child(label));
    }
  }

  const std::vector<std::string> season_path{"sim_settings", "model", "seasonality"};
  const core::TreeValue seasonality = get(season_path);
  const TreePlace season_place = place(season_path);
  // The seasonality value is required just when it is enabled; a disabled section may leave it
  // out.
  if (is_enabled(require_key(seasonality, "enabled", season_place))) {
    add_value_entry(out, "alpha", require_key(seasonality, "value", season_place), season_place.child("value"));
  } else {
    // alpha is set even without seasonality, so the fixed parameters hold it in both that case and
    // the fixed seasonal one. Since this comes after the parameters loop, 1.0 replaces a fixed
    // alpha given there.
    out.fixed.insert_or_assign("alpha", 1.0);
  }

  _parameters = std::move(out.fixed);
  _params_by_age = std::move(out.by_age);
  // Fixed values and by-age names replace those of an earlier call, but priors are merged, because
  // parse_initial_conditions writes to the same map.
  for (auto& [name, prior] : out.priors) _priors.insert_or_assign(name, prior);
  // Problems are reported last, so they are not recorded if an entry above throws.
  for (const std::string& problem : out.problems) add_error_message(problem);
}

void SimulationDefinitionParser::set_parameters() {
  if (!_model) throw core::RuntimeError("set_parameters needs the model: create_model has not run");
  // Passes on the fixed values alone, not the priors. If parse_parameters has not run, an empty
  // map is passed instead of failing.
  _model->add_parameter(std::nullopt, std::nullopt, _parameters.value_or(core::ParameterMap{}));
}

}  // namespace definition
