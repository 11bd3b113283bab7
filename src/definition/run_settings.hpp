#pragma once
// What a forecast run takes from the definition besides the model, the priors and the truth
// table: the stages store the definition's values as written, and read_run_settings converts and
// checks them here, once, into typed values.
//
// A setting whose conversion fails keeps its error instead of a value, and raises it when the run
// first reads it. The run therefore fails at the point, and with the error, it always has: a bad
// horizon is raised after calibration, where the horizon is first needed, not before it.
//
// To add a setting: a field here (a Checked<T> when its conversion can fail), its conversion in
// read_run_settings, and a test in tests/definition/run_settings_test.cpp.
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calibration/options.hpp"
#include "calibration/simulation_output.hpp"
#include "core/datetime.hpp"
#include "core/errors.hpp"
#include "definition/parser.hpp"

namespace definition {

// A value converted from the definition, or the error its conversion raised.
template <class T>
class Checked {
 public:
  // Runs `convert` and keeps what it returns, or the error it raises.
  template <class Convert>
  static Checked from(Convert&& convert) {
    Checked checked;
    try {
      checked.value_.emplace(convert());
    } catch (...) {
      checked.error_ = std::current_exception();
    }
    return checked;
  }

  bool ok() const { return error_ == nullptr; }
  // The conversion's error; null when there is a value.
  const std::exception_ptr& error() const { return error_; }
  // The value; raises the conversion's error when there is none.
  const T& operator*() const {
    if (error_) std::rethrow_exception(error_);
    if (!value_) throw core::RuntimeError("A run setting was read before it was converted");
    return *value_;
  }
  const T* operator->() const { return &**this; }

 private:
  std::optional<T> value_;
  std::exception_ptr error_;
};

// How calibration is spread over processes. `num_processes`, `mode` and `backend` are read only
// when enabled.
struct ParallelSetting {
  // independent: each worker calibrates alone on its share and the records are merged;
  // shared: the workers serve one calibration (calibration/shared_generation.hpp).
  enum class Mode { independent, shared };
  // fork: num_processes forked workers; mpi: the other ranks of mpirun serve the shared mode.
  enum class Backend { fork, mpi };
  bool enabled = false;
  long num_processes = 1;
  Mode mode = Mode::independent;
  Backend backend = Backend::fork;
};

struct RunSettings {
  // sim_params: the window at midnight, the step and the start-date flexibility in days.
  Checked<core::DateTime> start_date;
  Checked<core::DateTime> end_date;
  Checked<std::optional<double>> dt;  // empty when the definition gives none
  Checked<double> start_date_flexibility;

  // truth_data: the data frequency code and the forecast horizon converted to days.
  Checked<std::string> frequency;
  Checked<double> horizon_days;

  // calibration: the strategy's name and options, the distance, the parallel setting.
  std::string strategy;
  Checked<calibration::Options> strategy_options;
  Checked<calibration::DistanceFunction> distance;
  Checked<ParallelSetting> parallel;

  // The fixed initial conditions (fractions by compartment, in definition order), the by-age
  // initial conditions and parameters, and the location the forecast table names.
  InitialConditions initial_conditions;
  std::vector<std::string> ic_by_age;
  std::vector<std::string> params_by_age;
  std::string location;
};

// The settings of a parser whose stages have run. MissingKeyError "'algorithm'" when the
// calibration settings were never parsed; every other error waits in its setting.
RunSettings read_run_settings(const SimulationDefinitionParser& parser);

}  // namespace definition
