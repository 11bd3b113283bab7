/*
 * Holds the parts of a compartmental model and keeps them consistent while it is being set up:
 * compartments, parameters with dated overrides, transitions, rate functions by kind and a
 * population. Compartments have to be added before the transitions that name them, since
 * add_transition refuses unknown names. Compartments and transitions are each stored as a list
 * plus lookups by name, and the adding methods update these together.
 * create_default_initial_conditions and to_string only read this state.
 */
#include "model/epimodel.hpp"

#include <fmt/format.h>

#include <cmath>
#include <sstream>

#include "core/errors.hpp"
#include "core/number_format.hpp"
#include "population/data_store.hpp"

namespace model {

namespace {

inline constexpr double kDefaultGroupSize = 100000.0;

// One group of 100000 people with a 1 x 1 contact matrix of 1.0, so a model can be built without
// loading population data; only the name comes from the caller.
population::Population default_population(const std::string& population_name) {
  population::Population population(population_name);
  population.add_contact_matrix(core::Array2D(1, 1, 1.0), "all");
  population.add_population(std::vector<double>{kDefaultGroupSize}, std::nullopt, /*whole_numbers=*/true);
  return population;
}

std::string join(const std::vector<std::string>& names, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += separator;
    out += names[i];
  }
  return out;
}

std::string numbers_text(const double* values, std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += core::format_number(values[i]);
  }
  return out + "]";
}

// Keeps names distinct and in order of first appearance. create_default_initial_conditions divides
// by the length of such a list, so a repeat would make every share too small.
void add_once(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

}  // namespace

std::string param_value_text(const core::ParamValue& value) {
  if (const auto* number = std::get_if<double>(&value)) return core::format_number(*number);
  if (const auto* series = std::get_if<core::Series>(&value)) return numbers_text(series->data(), series->size());
  // What is neither a number nor a series must be an array here; std::get throws for another
  // alternative. A 2 x 2 array is written row by row as [[a, b], [c, d]].
  const auto& array = std::get<core::Array2D>(value);
  std::string out = "[";
  for (std::size_t r = 0; r < array.rows; ++r) {
    if (r > 0) out += ", ";
    out += numbers_text(array.row(r), array.cols);
  }
  return out + "]";
}

EpiModel::EpiModel(std::string name_in, const std::vector<std::string>& compartments_in,
                   const core::ParameterMap& parameters_in, std::string population_name,
                   const std::optional<std::string>& population_data_path,
                   const std::optional<std::vector<std::string>>& contact_layers,
                   const std::optional<std::string>& contacts_source,
                   const std::optional<population::AgeGroupMapping>& age_group_mapping,
                   const std::optional<std::vector<std::string>>& supported_contacts_sources,
                   bool use_default_population)
    : name(std::move(name_in)) {
  add_compartments(compartments_in);
  const std::vector<std::string> layers = contact_layers.value_or(population::default_contact_layers());
  // An empty map is skipped because add_parameter throws when it gets neither a filled map nor a
  // name with a value, and a model may start without parameters.
  if (!parameters_in.empty()) add_parameter(parameters_in);
  const std::vector<std::string> sources =
      supported_contacts_sources.value_or(population::default_supported_contacts_sources());
  if (use_default_population) {
    population = default_population(population_name);
  } else {
    population = population::load_tarvolin_population(population_name, contacts_source, population_data_path, layers,
                                                      age_group_mapping, sources);
  }
  // The names matter beyond the lookup: create_default_initial_conditions recognises "mediated" by
  // this text. Registering either name again later replaces the built-in function.
  register_transition_kind("spontaneous", spontaneous_rate_function());
  register_transition_kind("mediated", mediated_rate_function());
}

void EpiModel::add_compartments(const std::vector<std::string>& names) {
  // Names must stay distinct: a repeat (also within the batch) is refused before anything changes.
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The search covers only the names before position i, so reaching the end of that range means
    // there is no earlier twin in the batch.
    const bool repeated = compartments_idx.contains(names[i]) ||
                          std::find(names.begin(), names.begin() + static_cast<long>(i), names[i]) !=
                              names.begin() + static_cast<long>(i);
    if (repeated) {
      throw core::InvalidValueError("Compartment '" + names[i] + "' is already in the compartments list");
    }
  }
  // New names continue after the largest index present (-1 when there is none).
  std::size_t next = 0;
  for (const auto& [compartment, index] : compartments_idx) next = std::max(next, index + 1);
  for (const std::string& compartment : names) {
    compartments.push_back(compartment);
    compartments_idx.insert_or_assign(compartment, next++);
    transitions.insert_or_assign(compartment, {});
  }
}

void EpiModel::add_compartments(const std::string& compartment) {
  add_compartments(std::vector<std::string>{compartment});
}

// Numbering starts again at 0 afterwards, because add_compartments continues from the largest
// index it finds.
void EpiModel::clear_compartments() {
  compartments.clear();
  compartments_idx.clear();
}

void EpiModel::add_parameter(const std::optional<std::string>& parameter_name,
                             const std::optional<core::ParamValue>& value,
                             const std::optional<core::ParameterMap>& parameters_dict) {
  // A filled map wins over a name and value given in the same call; an empty one falls through to
  // them. Entries already present are overwritten and the others stay.
  if (parameters_dict && !parameters_dict->empty()) {
    for (const auto& [key, entry] : *parameters_dict) parameters.insert_or_assign(key, entry);
  } else if (parameter_name && value) {
    parameters.insert_or_assign(*parameter_name, *value);
  } else {
    throw core::InvalidValueError("Either parameter_name and value or parameters_dict must be provided.");
  }
}

const core::ParamValue& EpiModel::get_parameter(const std::string& parameter_name) const {
  return parameters.at(parameter_name);
}

core::ParamValue EpiModel::delete_parameter(const std::string& parameter_name) {
  // The value is copied out first, since erasing the entry destroys it.
  core::ParamValue value = parameters.at(parameter_name);
  parameters.erase(parameter_name);
  return value;
}

void EpiModel::override_parameter(const DateLike& start_date, const DateLike& end_date,
                                  const std::string& parameter_name, const core::ParamValue& value) {
  // The override is only recorded, after any earlier ones for the same parameter; the base value
  // in `parameters` stays as it is.
  overrides[parameter_name].push_back(Override{start_date, end_date, value});
}

void EpiModel::add_transition(const std::string& source, const std::string& target, const std::string& kind,
                              const TransitionParams& params) {
  std::vector<std::string> missing;
  // Both ends are looked at before throwing, so one error can name two unknown compartments. Empty
  // names are left to the check below, which has its own message.
  for (const std::string* compartment : {&source, &target}) {
    if (!compartment->empty() && !compartments_idx.contains(*compartment)) missing.push_back(*compartment);
  }
  if (!missing.empty()) {
    throw core::InvalidValueError("These compartments are not in the compartments list: " + join(missing, ", "));
  }
  // An empty name would only fail later, inside a run; refuse it while the caller is at hand.
  if (source.empty() || target.empty()) {
    throw core::InvalidValueError("A transition needs a source and a target compartment, got '" + source + "' and '" +
                                  target + "'");
  }
  Transition transition{source, target, kind, params};
  // The transition is stored twice, in the overall list and under its source, so code that changes
  // one has to change the other. `kind` is not looked up here and may be registered later.
  transitions_list.push_back(transition);
  transitions[source].push_back(transition);
  const std::string transition_name = transition.name();
  // Transitions with the same name share one index. The size is read before the insertion, so the
  // first distinct name gets 0 and the next one 1.
  if (!transitions_idx.contains(transition_name))
    transitions_idx.insert_or_assign(transition_name, transitions_idx.size());
}

void EpiModel::clear_transitions() {
  transitions_list.clear();
  transitions_idx.clear();
  transitions.clear();
  // Every compartment gets its empty list back, the state add_compartments leaves behind.
  for (const std::string& compartment : compartments) transitions.insert_or_assign(compartment, {});
}

void EpiModel::register_transition_kind(const std::string& kind, RateFunction fn) {
  // Checked before it is stored, so a function refused by an exception does not replace the one
  // registered under this kind; it also has to happen before the move empties `fn`.
  check_rate_function_signature(fn);
  transition_functions.insert_or_assign(kind, std::move(fn));
}

// Splits each group between the agents of mediated transitions and the sources of those
// transitions. `percentage_in_agents` is used as a fraction: 0.01 of 100000 is 1000, three agents
// get 333 each, and a single source gets the remaining 99001. Without a mediated transition both
// lists stay empty and all compartments start at 0.
InitialConditions EpiModel::create_default_initial_conditions(double percentage_in_agents) const {
  const std::vector<double>& sizes = population.Nk;
  const std::size_t G = sizes.size();
  std::vector<std::string> agents;
  std::vector<std::string> sources;
  for (const Transition& transition : transitions_list) {
    if (transition.kind != "mediated") continue;
    add_once(agents, mediated_agent(transition.params));
    add_once(sources, transition.source);
  }

  InitialConditions conditions;
  std::vector<double> remainder = sizes;
  if (!agents.empty()) {
    const double n_agents = static_cast<double>(agents.size());
    std::vector<double> share(G);
    for (std::size_t g = 0; g < G; ++g) {
      share[g] = std::floor(std::trunc(sizes[g] * percentage_in_agents) / n_agents);
      // Only what was really handed out is subtracted, so the part lost by rounding down goes back
      // to the sources: 1000 - 3 x 333 leaves 1.
      remainder[g] -= share[g] * n_agents;
    }
    for (const std::string& agent : agents) conditions.insert_or_assign(agent, share);
  }
  if (!sources.empty()) {
    const double n_sources = static_cast<double>(sources.size());
    std::vector<double> share(G);
    for (std::size_t g = 0; g < G; ++g) share[g] = std::floor(remainder[g] / n_sources);
    for (const std::string& source : sources) conditions.insert_or_assign(source, share);
  }
  // Fills in the rest, so the result has one value per group for every compartment.
  for (const std::string& compartment : compartments) {
    if (!conditions.contains(compartment)) conditions.insert_or_assign(compartment, std::vector<double>(G, 0.0));
  }
  return conditions;
}

void EpiModel::import_tarvolin_population(const std::string& population_name,
                                          const std::optional<std::string>& population_data_path,
                                          const std::optional<std::vector<std::string>>& contact_layers,
                                          const std::optional<std::string>& contacts_source,
                                          const std::optional<population::AgeGroupMapping>& age_group_mapping,
                                          const std::optional<std::vector<std::string>>& supported_contacts_sources) {
  // Replaces the whole population and leaves the rest of the model alone. The loader takes the
  // contacts source before the data path, the reverse of this method; both have the same type, so
  // a swap would still compile.
  population = population::load_tarvolin_population(
      population_name, contacts_source, population_data_path,
      contact_layers.value_or(population::default_contact_layers()), age_group_mapping,
      supported_contacts_sources.value_or(population::default_supported_contacts_sources()));
}

std::string EpiModel::to_string() const {
  std::ostringstream out;
  out << "EpiModel(name='" << name << "')\n";
  out << "Compartments: " << compartments.size() << "\n";
  out << (compartments.empty() ? std::string("  No compartments defined") : "  " + join(compartments, ", ")) << "\n";
  out << "Transitions: " << transitions_list.size() << "\n";
  if (transitions_list.empty()) {
    out << "  No transitions defined\n";
  } else {
    out << "  Transitions between compartments:\n";
    for (const Transition& t : transitions_list) {
      out << "    " << t.source << " -> " << t.target << ", params: " << t.params.to_string() << " (kind: " << t.kind
          << ")\n";
    }
  }
  out << "Parameters: " << parameters.size() << "\n";
  if (parameters.empty()) {
    out << "  No parameters defined\n";
  } else {
    out << "  Model parameters:\n";
    for (const auto& [key, value] : parameters) out << "    " << key << ": " << param_value_text(value) << "\n";
  }
  out << "Population: " << population.name << "\n";
  const double total = population.total_population();
  // The bound lies just below 2^53 (about 9.007e15), up to which a double holds every whole number
  // exactly; it also keeps the cast to long long in range.
  const bool whole = population.Nk_whole && std::abs(total) < 9.0e15;
  out << "  Population size: "
      << (whole ? fmt::format("{}", static_cast<long long>(total)) : core::format_number(total)) << " individuals\n";
  out << "  Demographic groups: " << population.Nk_names.size() << "\n";
  if (!population.Nk_names.empty()) out << "    " << join(population.Nk_names, ", ") << "\n";
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const EpiModel& model) { return out << model.to_string(); }

}  // namespace model
