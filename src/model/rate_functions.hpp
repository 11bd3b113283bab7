#pragma once
// Rate functions: how a transition kind turns its parameters and the state of a step into one
// rate per demographic group (events per individual per day).
//
// A rate function has two forms:
//  - `call(params, step)`: the plain form, the rate of one step. Every kind has it; a kind
//    registered by a user may have only this form.
//  - `prepare(params, run)`: the fast form. It does the per-run work once (the built-in kinds
//    evaluate their rate expression over the run's whole T x G definitions here, through the
//    expression layer's compile-once cache) and returns a PreparedRate that reads row t at step t.
// prepare_rate() below picks the fast form when there is one and wraps the plain form otherwise,
// so the engine always works with PreparedRate objects.
//
// HOW THE ENGINE CALLS RATE FUNCTIONS (one run of the step loop):
//  1. Before the loop, fill a RunData (definitions after overrides, compartments_idx, the
//     population's group sizes, T, C, G, dt, the workspace's rate cache) and, for every transition, look up
//     `model.transition_functions` by its kind and call prepare_rate(function, transition.params,
//     run). Either step may throw (an unknown kind: core::MissingKeyError "'<kind>'"; a mediated
//     agent that is no compartment: MissingKeyError "'<agent>'"; a rate expression that does not
//     compile or evaluate: the expression layer's errors). Such a failure must NOT end the run at
//     once: keep it (std::exception_ptr) and rethrow it the first time the loop needs that
//     transition, i.e. at the first step in which its source holds individuals in some group.
//     Preparing has no side effects, so preparing everything before the loop gives the same
//     results as preparing at first use, and nothing is allocated inside the loop.
//  2. At step t, fill the StepData (its RunData, t, the step's layer map and its "overall"
//     matrix, a pointer to state t) once, then for each outgoing transition of every source compartment that holds
//     individuals, call `prepared(step, out)`: it overwrites out[0..G) with the transition's rates
//     at step t; the engine adds them to the rate-table row of the transition's target.
//     Built-in prepared rates never allocate and never look a name up; they throw only when the
//     step's layer map has no "overall" (MissingKeyError "'overall'") or an "overall" that is not
//     G x G (InvalidValueError), both for the mediated kind. A prepared rate wrapping a user's
//     plain `call` may allocate.
//  3. A PreparedRate is valid for one run: it may point into the RunData's referents (the
//     definitions in particular), which must outlive it and must not change during the run.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/array2d.hpp"
#include "expr/expr.hpp"
#include "model/model_types.hpp"
#include "model/transition.hpp"

namespace model {

struct ExpressionScope;  // the definitions bound for the expression layer, built once per run

// What preparing the rates of a run keeps for the runs after it (part of model::Workspace): the
// compiled rate texts, and the last rows worked out from arithmetic rate expressions over
// definitions whose rows are all alike, each with the first rows it was worked out over.
// Calibration evaluates the same texts over the same fixed parameters run after run, and the same
// inputs give the same row. The memo holds its expressions, so an address names one expression
// for as long as it is remembered.
struct RateCache {
  struct RowMemo {
    std::shared_ptr<const expr::Expr> expression;
    std::vector<double> inputs;
    std::vector<double> row;
  };
  static constexpr std::size_t kRowMemoSize = 32;

  expr::CompileCache compiled;
  std::vector<RowMemo> rows;
  std::vector<double> inputs;  // scratch: the inputs of the row being looked up
};

// The data of one run that the fast form may read while it prepares, and that every step of the
// run refers to. Make one per run and hand the same object to every prepare call of that run: the
// expression bindings are built once and kept in it.
struct RunData {
  const Definitions* parameters = nullptr;         // the run's definitions (overrides applied)
  const IndexMap* comp_indices = nullptr;          // the model's compartments_idx
  const std::vector<double>* pop_sizes = nullptr;  // the population's group sizes, G values
  std::size_t n_steps = 0;                         // T, the number of simulation dates
  std::size_t n_compartments = 0;                  // C, rows of a state
  std::size_t n_groups = 0;                        // G
  double dt = 1.0;                                 // step length in days
  RateCache* cache = nullptr;                      // absent: every text compiled anew
  // Definitions whose rows are all alike by how they were written (widened from a number or from
  // one row), so that nobody compares their rows to find out; others are compared when asked.
  std::span<const core::Array2D* const> alike_by_writing;
  mutable std::shared_ptr<const ExpressionScope> expression_scope;  // filled on first use
};

// The step data handed to a rate function at step t: its run, and what changes from step to step.
// The engine rewrites t, contact_matrix, overall and pop at every step.
struct StepData {
  const RunData* run = nullptr;              // "parameters", "comp_indices", "pop_sizes", "dt", C and G
  std::size_t t = 0;                         // "t": the step index, 0 ... T-1
  const LayerMap* contact_matrix = nullptr;  // "contact_matrix": the layer map of step t's date
  const core::Array2D* overall = nullptr;    // that map's "overall" (null when it has none),
                                             // resolved once per date so no step looks it up
  const double* pop = nullptr;               // "pop": state t, C x G row-major

  double pop_at(std::size_t compartment, std::size_t group) const { return pop[compartment * run->n_groups + group]; }
};

// The plain form's result: one number for every group, or G numbers.
using RateValue = std::variant<double, std::vector<double>>;

using StepRateFunction = std::function<RateValue(const TransitionParams& params, const StepData& data)>;
// Overwrites out[0 .. data.run->n_groups) with the rates of step data.t.
using PreparedRate = std::function<void(const StepData& data, double* out)>;
using PrepareRateFunction = std::function<PreparedRate(const TransitionParams& params, const RunData& run)>;

// The prepared form of a rate that is the same at every step of a run and reads nothing of the step
// data: a number, one rate per group, or an expression whose rows over the run's steps are all
// alike. The step loop recognises it (PreparedRate::target<SteadyRate>()) and works out the
// probabilities it gives once per run instead of once per step; calling it gives the same rates.
struct SteadyRate {
  bool uniform = false;  // one rate for every group: `value`
  double value = 0.0;
  std::vector<double> rates;  // otherwise one rate per group

  void operator()(const StepData& data, double* out) const {
    if (uniform) {
      std::fill_n(out, data.run->n_groups, value);
    } else {
      std::copy(rates.begin(), rates.end(), out);
    }
  }
};

struct RateFunction {
  // The declared parameter list; register_transition_kind accepts only {"params", "data"}.
  std::vector<std::string> parameter_names;
  StepRateFunction call;
  PrepareRateFunction prepare;  // optional
};

// A user-defined kind from its plain form and its declared parameter names.
RateFunction make_rate_function(StepRateFunction call, std::vector<std::string> parameter_names = {"params", "data"});

// The rate function ready for one run: `fn.prepare` when present, else a wrapper of `fn.call`
// that checks the result has one or G values (InvalidValueError otherwise).
PreparedRate prepare_rate(const RateFunction& fn, const TransitionParams& params, const RunData& run);

// The registration check: the declared parameter list must be exactly ["params", "data"].
// InvalidValueError "Transition function must take exactly 2 parameters. Got <count>: <names>" or
// "Transition function must have parameters named ['params', 'data']. Got <names>", the names
// written as ['a', 'b'].
void check_rate_function_signature(const RateFunction& fn);

// The built-in kinds, as registered by every EpiModel.
RateFunction spontaneous_rate_function();
RateFunction mediated_rate_function();

// "spontaneous": `params` is the rate: a number, G numbers, or a rate expression evaluated over
// the step data's definitions, of which row t is taken. An expression that names no parameter
// gives one number, used for every step and group.
RateValue compute_spontaneous_transition_rate(const TransitionParams& params, const StepData& data);

// "mediated": `params` is (rate, agent compartment). The rate of group g is the base rate of g
// times sum_j overall(g, j) * pop[agent][j] / pop_sizes[j].
RateValue compute_mediated_transition_rate(const TransitionParams& params, const StepData& data);

// The agent compartment of mediated parameters (rate, agent); InvalidValueError when `params` is
// not such a pair.
const std::string& mediated_agent(const TransitionParams& params);

}  // namespace model
