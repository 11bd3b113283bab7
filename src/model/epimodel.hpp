#pragma once
// EpiModel: the compartments, parameters, overrides, transitions, rate-function registry and
// population of one compartmental epidemic model, plus the per-run fields a run leaves on it.
//
// A model is a plain value: copying it copies everything (a worker process gets its own copy).
// The per-run fields are replaced, never changed in place, by every run:
//  - `definitions` points to the last run's parameter arrays; a run installs another map
//    (a trajectory that keeps the old pointer keeps the old arrays; a map nobody holds any more
//    may be written over by a later run of the same workspace);
//  - `Cs` holds the last contact computation's per-date layers.
// One model serves one run at a time.
#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/array2d.hpp"
#include "core/datetime.hpp"
#include "core/ordered_map.hpp"
#include "core/param_value.hpp"
#include "core/random.hpp"
#include "model/interventions.hpp"
#include "model/model_types.hpp"
#include "model/parameters.hpp"
#include "model/rate_functions.hpp"
#include "model/transition.hpp"
#include "population/age_groups.hpp"
#include "population/population.hpp"

namespace model {

class SimulationResults;  // defined by the engine (model/simulation_results.hpp)

inline constexpr const char* kDefaultPopulationName = "tarvolin_population";
inline constexpr double kDefaultPercentageInAgents = 0.0005;

class EpiModel {
 public:
  std::string name;
  // Outgoing transitions of every compartment, in the order added; every compartment has an entry.
  core::OrderedMap<std::string, std::vector<Transition>> transitions;
  std::vector<Transition> transitions_list;
  std::vector<std::string> compartments;
  IndexMap compartments_idx;
  // Each distinct transition name ("<source>_to_<target>") -> its row, in order of first appearance.
  IndexMap transitions_idx;
  core::OrderedMap<std::string, RateFunction> transition_functions;
  core::ParameterMap parameters;
  // The last run's parameter arrays; null before the first run. Never changed in place.
  std::shared_ptr<const Definitions> definitions;
  OverrideMap overrides;
  population::Population population;
  std::vector<Intervention> interventions;
  // The last contact computation's layers per simulation date, each with "overall".
  ContactSchedule Cs;
  // What the last contact computation made `Cs` from (stamp 0: nothing known).
  struct ContactsBasis {
    std::uint64_t stamp = 0;
    LayerMap layers;
    std::vector<Intervention> interventions;
  };
  ContactsBasis contacts_basis;

  // Builds the default population (one group of 100000, layer "all" = [[1.0]]) unless
  // `use_default_population` is false, in which case the population is loaded from the data store
  // (its failures propagate). Registers the "spontaneous" and "mediated" kinds.
  explicit EpiModel(std::string name = "EpiModel", const std::vector<std::string>& compartments = {},
                    const core::ParameterMap& parameters = {}, std::string population_name = kDefaultPopulationName,
                    const std::optional<std::string>& population_data_path = std::nullopt,
                    const std::optional<std::vector<std::string>>& contact_layers = std::nullopt,
                    const std::optional<std::string>& contacts_source = std::nullopt,
                    const std::optional<population::AgeGroupMapping>& age_group_mapping = std::nullopt,
                    const std::optional<std::vector<std::string>>& supported_contacts_sources = std::nullopt,
                    bool use_default_population = true);

  // Compartments. Indices continue after the largest index present. A name that is already a
  // compartment is refused (InvalidValueError) so names stay distinct.
  void add_compartments(const std::vector<std::string>& names);
  void add_compartments(const std::string& name);
  void add_compartments(const char* compartment) { add_compartments(std::string(compartment)); }
  std::size_t n_compartments() const { return compartments.size(); }
  // Empties the compartments and their indices; transitions stay as they are.
  void clear_compartments();

  // Parameters. A non-empty `parameters_dict` is merged in; else name and value set one entry;
  // else InvalidValueError "Either parameter_name and value or parameters_dict must be provided."
  void add_parameter(const std::optional<std::string>& parameter_name, const std::optional<core::ParamValue>& value,
                     const std::optional<core::ParameterMap>& parameters_dict = std::nullopt);
  void add_parameter(const core::ParameterMap& parameters_dict) {
    add_parameter(std::nullopt, std::nullopt, parameters_dict);
  }
  // MissingKeyError "'<name>'" when absent.
  const core::ParamValue& get_parameter(const std::string& name) const;
  core::ParamValue delete_parameter(const std::string& name);
  void clear_parameters() { parameters.clear(); }

  // Overrides: the dates are stored as given and read when a run applies them.
  void override_parameter(const DateLike& start_date, const DateLike& end_date, const std::string& parameter_name,
                          const core::ParamValue& value);
  void delete_override(const std::string& parameter_name) { overrides.erase(parameter_name); }
  void clear_overrides() { overrides.clear(); }

  // Transitions. InvalidValueError "These compartments are not in the compartments list: <names>"
  // when the source or target is neither empty nor a compartment; nothing changes then.
  void add_transition(const std::string& source, const std::string& target, const std::string& kind,
                      const TransitionParams& params);
  std::size_t n_transitions() const { return transitions_list.size(); }
  void clear_transitions();

  // Stores `fn` under `kind` (replacing an earlier one) once its declared parameter list is
  // exactly ["params", "data"]; otherwise InvalidValueError with the count or the names.
  void register_transition_kind(const std::string& kind, RateFunction fn);

  // Agents of the mediated transitions get N_g * f (truncated) split evenly, their sources the
  // rest split evenly, every other compartment zero: agents first, then sources, then the others.
  InitialConditions create_default_initial_conditions(double percentage_in_agents = kDefaultPercentageInAgents) const;

  void set_population(population::Population population_in) { population = std::move(population_in); }
  void import_tarvolin_population(
      const std::string& population_name, const std::optional<std::string>& population_data_path = std::nullopt,
      const std::optional<std::vector<std::string>>& contact_layers = std::nullopt,
      const std::optional<std::string>& contacts_source = std::nullopt,
      const std::optional<population::AgeGroupMapping>& age_group_mapping = std::nullopt,
      const std::optional<std::vector<std::string>>& supported_contacts_sources = std::nullopt);

  // Contact interventions (interventions.cpp).
  // Dates are read at once (InvalidValueError for a text that does not parse); InvalidValueError
  // "Either reduction_factor or new_matrix must be provided" when both are absent.
  void add_intervention(const std::string& layer_name, const DateLike& start_date, const DateLike& end_date,
                        const std::optional<double>& reduction_factor = std::nullopt,
                        const std::optional<core::Array2D>& new_matrix = std::nullopt, const std::string& name = "");
  void clear_interventions() { interventions.clear(); }
  // Changes the layers of `Cs` on the dates of `dates` inside the record's window.
  void apply_intervention(const Intervention& intervention, const std::vector<core::DateTime>& dates);
  // Rebuilds `Cs` over `dates`: the population's layers, every intervention in order, "overall" last.
  void compute_contact_reductions(const std::vector<core::DateTime>& dates);

  // Many runs of the model (defined by the engine, simulation*.cpp). Every failure is reported as
  // core::RuntimeError "Simulation failed: <message>". `rng` absent: a fresh entropy-seeded one.
  SimulationResults run_simulations(const DateLike& start_date = std::string("2020-01-01"),
                                    const DateLike& end_date = std::string("2020-12-31"),
                                    const std::optional<InitialConditions>& initial_conditions_dict = std::nullopt,
                                    long Nsim = 100, double percentage_in_agents = kDefaultPercentageInAgents,
                                    double dt = 1.0,
                                    const std::optional<std::string>& resample_frequency = std::string("D"),
                                    const std::string& resample_aggregation_compartments = "last",
                                    const std::string& resample_aggregation_transitions = "sum",
                                    const std::string& fill_method = "ffill", bool apply_linear_approximation = false,
                                    core::Rng* rng = nullptr);

  // The printable summary, every line ended by '\n'.
  std::string to_string() const;
};

std::ostream& operator<<(std::ostream& out, const EpiModel& model);

// Text of a parameter value in the summary: a number in its shortest form, a series as [a, b],
// an array as [[a, b], [c, d]].
std::string param_value_text(const core::ParamValue& value);

}  // namespace model
