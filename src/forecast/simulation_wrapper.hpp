#pragma once
// The forecast simulation: turns one parameter map (the run's base map overlaid by one sampled
// or posterior parameter set) into one simulated series of new hospital admissions per output
// period, beginning at the nominal start date.
#include <optional>
#include <string>
#include <vector>

#include "assimilation/model_span.hpp"
#include "calibration/simulation_output.hpp"
#include "core/array2d.hpp"
#include "core/datetime.hpp"
#include "core/run_value.hpp"
#include "model/epimodel.hpp"
#include "model/model_types.hpp"
#include "model/workspace.hpp"

namespace forecast {

// The age-group labels of the forecast models, in group order.
const std::vector<std::string>& age_group_labels();

// What the wrapper needs from the definition besides the parameter map; read, never changed.
struct ParserState {
  core::Array2D contact_matrix;  // the element-wise sum of every contact layer (G x G)
  std::vector<std::string> ic_by_age;
  std::vector<std::string> params_by_age;
  std::string model_name;
};

// Initial counts per compartment from the percentages in `parameters`, walked in map order;
// S receives what is left of each group. Shape error (InvalidValueError) when the model's
// population does not have one group per label; MissingKeyError for a missing by-age label.
model::InitialConditions create_custom_ic(const core::RunParameterMap& parameters, const model::EpiModel& model,
                                          const std::vector<std::string>& ic_by_age,
                                          const std::vector<std::string>& age_groups = age_group_labels());

// The largest real part among the eigenvalues of a square matrix.
double leading_real_eigenvalue(const core::Array2D& C);

// The base transmission rate from R0 and the largest real part of C's eigenvalues.
// InvalidValueError "Model <id> not found" for an id other than "seirh" and "vseiarh".
double compute_beta(const core::Array2D& C, double R0, const std::string& model_id,
                    const core::RunParameterMap& parameters, const model::EpiModel& model);

// The yearly seasonal factor of every simulation date from start to end with step dt:
// 1 on 15 January, falling to seasonality_min / seasonality_max half a year later.
std::vector<double> apply_seasonality(core::DateTime start_date, core::DateTime end_date, double seasonality_min,
                                      double seasonality_max = 1.0, double dt = 1.0);

// One row of five values: "<param>-<label>" from the model's parameters when fixed there,
// else from the map. MissingKeyError when neither holds a label.
core::Array2D create_param_by_age(const std::string& param, const core::RunParameterMap& parameters,
                                  const model::EpiModel& model,
                                  const std::vector<std::string>& age_groups = age_group_labels());

// What a run works out from its parameter map before it simulates: the dates, the base
// transmission rate and its seasonal factor, the initial counts and the run parameters (the map
// without its dates, frequency and dt; "beta" holds the whole window's seasonal rate).
struct PreparedRun {
  core::DateTime nominal_start, actual_start, end_date;
  double beta0 = 0.0;
  double alpha = 1.0;
  double dt = 1.0;
  std::string frequency;
  model::InitialConditions initial_conditions;
  core::RunParameterMap parameters;
};

// The simulation function of the forecast run. It owns its model: a copy of the simulator (as
// each worker process gets) simulates on its own model. Not reentrant: every call rewrites the
// model's per-run fields, and capping a fixed pa or ra above 1 changes the model for good.
class ForecastSimulator {
 public:
  ForecastSimulator(model::EpiModel model, ParserState state) : model_(std::move(model)), state_(std::move(state)) {}

  // One simulation drawing from `rng`; without one, from a fresh entropy-seeded generator.
  calibration::SimulationOutput operator()(core::RunParameterMap parameters, core::Rng& rng);
  calibration::SimulationOutput operator()(core::RunParameterMap parameters);

  // The run of `parameters` worked out, with the same checks and errors as a simulation.
  PreparedRun prepare(core::RunParameterMap parameters);

  // A span of a prepared run, from `state` over the simulation dates first ... last (step dt),
  // with the seasonal transmission rate of those dates times `multiplier`: the state after the
  // span and the new hospital admissions of each output period.
  assimilation::SpanRun run_span(const PreparedRun& run, const model::InitialConditions& state, core::DateTime first,
                                 core::DateTime last, double multiplier, core::Rng& rng);

  const model::EpiModel& model() const { return model_; }
  const ParserState& state() const { return state_; }

 private:
  double leading_eigenvalue();

  model::EpiModel model_;
  model::Workspace workspace_;  // the engine's memory from one run of model_ to the next; a copy starts empty
  ParserState state_;
  std::optional<double> leading_eigenvalue_;
};

}  // namespace forecast
