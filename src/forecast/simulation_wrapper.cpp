/*
 * Runs one forecast simulation from a set of parameters and returns hospital admissions by date.
 * prepare turns the parameters into a PreparedRun: dates, initial conditions, and a transmission
 * rate built from R0, the contact matrix's leading eigenvalue and a seasonal factor. operator()
 * simulates the whole period from it and cuts off the lead-in before the nominal start, while
 * run_span simulates a part of it from a given state. Parameters come from the call's map and from
 * the model, and preparing a run may change the model, because fractions above 1 are capped there
 * too.
 */
#include "forecast/simulation_wrapper.hpp"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "model/simulation.hpp"

namespace forecast {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The number under `name`: from the map first, then from the model's parameters.
std::optional<double> number_in_map(const core::RunParameterMap& parameters, const std::string& name) {
  const core::RunValue* v = parameters.get(name);
  if (!v) return std::nullopt;
  if (const double* d = std::get_if<double>(v)) return *d;
  throw core::InvalidValueError("Parameter " + name + " must be a single number");
}

std::optional<double> number_in_model(const model::EpiModel& model, const std::string& name) {
  const core::ParamValue* v = model.parameters.get(name);
  if (!v) return std::nullopt;
  if (const double* d = std::get_if<double>(v)) return *d;
  throw core::InvalidValueError("Parameter " + name + " must be a single number");
}

// The call's map wins over the model. A value of the wrong kind in the map throws at once; it does
// not fall through to the model's value.
double lookup(const core::RunParameterMap& parameters, const model::EpiModel& model, const std::string& name) {
  if (auto v = number_in_map(parameters, name)) return *v;
  if (auto v = number_in_model(model, name)) return *v;
  throw core::MissingKeyError("'" + name + "'");
}

core::DateTime date_in_map(const core::RunParameterMap& parameters, const std::string& name) {
  const core::RunValue* v = parameters.get(name);
  if (!v) throw core::MissingKeyError("'" + name + "'");
  if (const auto* t = std::get_if<core::DateTime>(v)) return *t;
  // Text is accepted as well as a date and parsed here, so a bad string throws at this point.
  if (const auto* s = std::get_if<std::string>(v)) return core::parse_datetime_or_throw(*s);
  throw core::InvalidValueError("Run setting " + name + " must be a date");
}

// A run setting by value (never a pointer into the map, which later insertions may move).
double number_setting(const core::RunParameterMap& parameters, const std::string& name, const char* wrong_kind) {
  const core::RunValue* v = parameters.get(name);
  if (!v) throw core::MissingKeyError("'" + name + "'");
  if (const double* d = std::get_if<double>(v)) return *d;
  throw core::InvalidValueError(wrong_kind);
}

std::string text_setting(const core::RunParameterMap& parameters, const std::string& name, const char* wrong_kind) {
  const core::RunValue* v = parameters.get(name);
  if (!v) throw core::MissingKeyError("'" + name + "'");
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  throw core::InvalidValueError(wrong_kind);
}

// Caps a fraction at 1: the call's own value, or else (for the rest of the run) the model's.
void cap_at_one(core::RunParameterMap& parameters, model::EpiModel& model, const std::string& name) {
  if (core::RunValue* v = parameters.get(name)) {
    if (double* d = std::get_if<double>(v); d && *d > 1.0) *d = 1.0;
    // Returns even when nothing was capped: a value in the map hides the model's, which then must
    // stay as it is.
    return;
  }
  if (core::ParamValue* v = model.parameters.get(name)) {
    if (double* d = std::get_if<double>(v); d && *d > 1.0) *d = 1.0;
  }
}

}  // namespace

const std::vector<std::string>& age_group_labels() {
  static const std::vector<std::string> labels = {"a0_4", "a5_19", "a20_49", "a50_64", "a65plus"};
  return labels;
}

// Entries are percentages of each age group: 5 in a group of 1000 puts 50 people in the
// compartment. Nk[g] and age_groups[g] are paired by position, so both must list the groups in the
// same order. Compartments are filled in the order of the map, and "S" receives whoever is left.
model::InitialConditions create_custom_ic(const core::RunParameterMap& parameters, const model::EpiModel& model,
                                          const std::vector<std::string>& ic_by_age,
                                          const std::vector<std::string>& age_groups) {
  const std::vector<double>& N = model.population.Nk;
  const std::size_t G = N.size();
  if (G != age_groups.size()) {
    throw core::InvalidValueError("Initial conditions are given for " + std::to_string(age_groups.size()) +
                                  " age groups, but the population has " + std::to_string(G) + " groups");
  }
  model::InitialConditions counts;
  for (const auto& c : model.compartments) counts.insert_or_assign(c, std::vector<double>(G, 0.0));
  std::vector<double> used(G, 0.0);
  std::vector<std::string> finished;

  for (const auto& [key, value] : parameters) {
    // Both "I" and "I-a0_4" give "I": with no dash, find returns npos and substr keeps the whole
    // key. Keys that name no compartment are skipped below.
    const std::string compartment = key.substr(0, key.find('-'));
    if (!model.compartments_idx.contains(compartment)) continue;
    // A compartment given by age has one key per group, and the first one met handles all the
    // groups. Without this test the later keys would count the same people again.
    if (std::find(finished.begin(), finished.end(), compartment) != finished.end()) continue;
    std::vector<double> fractions(G);
    if (std::find(ic_by_age.begin(), ic_by_age.end(), compartment) != ic_by_age.end()) {
      for (std::size_t g = 0; g < G; ++g) {
        auto v = number_in_map(parameters, compartment + "-" + age_groups[g]);
        // Once a by-age compartment has one key in the map, it needs one for each group; a missing
        // group is an error, not zero.
        if (!v) throw core::MissingKeyError("'" + compartment + "-" + age_groups[g] + "'");
        fractions[g] = *v / 100.0;
      }
    } else {
      const double* d = std::get_if<double>(&value);
      if (!d) throw core::InvalidValueError("Initial condition " + key + " must be a single number");
      std::fill(fractions.begin(), fractions.end(), *d / 100.0);
    }
    std::vector<double> compartment_counts(G);
    for (std::size_t g = 0; g < G; ++g) {
      const double count = std::trunc(N[g] * fractions[g]);
      // Keeps a group from being handed out more than once. In a group of 1000, a first
      // compartment at 60 % takes 600, and a second at 50 % asks for 500 but gets the 400 left. It
      // also holds used[g] at or below N[g], so the upper bound stays at zero or above.
      compartment_counts[g] = std::clamp(count, 0.0, N[g] - used[g]);
      used[g] += compartment_counts[g];
    }
    counts.insert_or_assign(compartment, std::move(compartment_counts));
    finished.push_back(compartment);
  }
  std::vector<double> susceptible(G);
  for (std::size_t g = 0; g < G; ++g) susceptible[g] = std::max(N[g] - used[g], 0.0);
  // Replaces any count set for "S" above, so susceptibles are what the other counts leave over.
  counts.insert_or_assign("S", std::move(susceptible));
  return counts;
}

// Gives the largest real part among the eigenvalues: [[2, 1], [1, 2]] has 3 and 1, so the result
// is 3. For a matrix without negative entries this is the spectral radius, the growth factor that
// R0 is scaled by.
double leading_real_eigenvalue(const core::Array2D& C) {
  if (C.rows != C.cols || C.rows == 0) throw core::InvalidValueError("The contact matrix must be square and non-empty");
  Eigen::MatrixXd m(static_cast<Eigen::Index>(C.rows), static_cast<Eigen::Index>(C.cols));
  for (std::size_t i = 0; i < C.rows; ++i) {
    for (std::size_t j = 0; j < C.cols; ++j) m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = C(i, j);
  }
  Eigen::EigenSolver<Eigen::MatrixXd> solver(m, /*computeEigenvectors=*/false);
  if (solver.info() != Eigen::Success)
    throw core::RuntimeError("The eigenvalues of the contact matrix did not converge");
  return solver.eigenvalues().real().maxCoeff();
}

namespace {

// Solves for the rate that yields the wanted R0. With R0 = 2, an infectious period of 4 and lambda
// = 10, "seirh" gives 2 * 0.25 / 10 = 0.05. In "vseiarh" a share pa transmits at the relative rate
// ra, so pa = ra = 0.5 divides that by 1 + 0.5 * (0.5 - 1) = 0.75, about 0.067.
double beta_from_eigenvalue(double lambda, double R0, const std::string& model_id,
                            const core::RunParameterMap& parameters, const model::EpiModel& model) {
  const double mu = 1.0 / lookup(parameters, model, "infectious_period");
  if (model_id == "seirh") return R0 * mu / lambda;
  if (model_id == "vseiarh") {
    const double pa = lookup(parameters, model, "pa");
    const double ra = lookup(parameters, model, "ra");
    return R0 * mu / (lambda * (1.0 + pa * (ra - 1.0)));
  }
  throw core::InvalidValueError("Model " + model_id + " not found");
}

}  // namespace

double compute_beta(const core::Array2D& C, double R0, const std::string& model_id,
                    const core::RunParameterMap& parameters, const model::EpiModel& model) {
  // the infectious period is read first: a missing one fails before the matrix is looked at
  lookup(parameters, model, "infectious_period");
  return beta_from_eigenvalue(leading_real_eigenvalue(C), R0, model_id, parameters, model);
}

// Returns one factor per simulation date, so the result must be used with the same dates and dt.
// The sine is shifted by a quarter turn to peak at 1 on 15 January and fall to min / max half a
// year later: with 0.5 and 1.0 the factor is 1.0 in mid-January and about 0.5 in mid-July.
std::vector<double> apply_seasonality(core::DateTime start_date, core::DateTime end_date, double seasonality_min,
                                      double seasonality_max, double dt) {
  const double s_r = seasonality_min / seasonality_max;
  std::vector<double> factors;
  for (core::DateTime t : model::compute_simulation_dates(start_date, end_date, std::nullopt, dt)) {
    const std::chrono::year_month_day ymd{core::floor_to_day(t)};
    const core::DateTime mid_january = core::make_datetime(static_cast<int>(ymd.year()), 1, 15);
    // Days are counted from 15 January of the date's own year and are negative before it. The wave
    // is symmetric about its peak, so 1 January (-14) and 31 December (350, or 15 short of 365)
    // still join up closely.
    const double delta = std::floor(core::days_between(mid_january, t));
    factors.push_back(0.5 * ((1.0 - s_r) * std::sin(2.0 * kPi / 365.0 * delta + 0.5 * kPi) + 1.0 + s_r));
  }
  return factors;
}

// Collects "<param>-<group>" values into a matrix of one row, with a column per age group. Here
// the model is asked first and the map second, the reverse of lookup.
core::Array2D create_param_by_age(const std::string& param, const core::RunParameterMap& parameters,
                                  const model::EpiModel& model, const std::vector<std::string>& age_groups) {
  core::Array2D row(1, age_groups.size());
  for (std::size_t g = 0; g < age_groups.size(); ++g) {
    const std::string name = param + "-" + age_groups[g];
    if (auto v = number_in_model(model, name)) {
      row(0, g) = *v;
    } else if (auto w = number_in_map(parameters, name)) {
      row(0, g) = *w;
    } else {
      throw core::MissingKeyError("'" + name + "'");
    }
  }
  return row;
}

double ForecastSimulator::leading_eigenvalue() {
  // the contact matrix never changes during a run: solve for its eigenvalues once
  if (!leading_eigenvalue_) leading_eigenvalue_ = leading_real_eigenvalue(state_.contact_matrix);
  return *leading_eigenvalue_;
}

// Draws a new generator from entropy, so two calls with equal parameters can differ. Callers that
// need repeatable results pass their own generator to the other overload.
calibration::SimulationOutput ForecastSimulator::operator()(core::RunParameterMap parameters) {
  core::Rng fresh = core::Rng::from_entropy();
  return (*this)(std::move(parameters), fresh);
}

PreparedRun ForecastSimulator::prepare(core::RunParameterMap parameters) {
  PreparedRun run;
  run.nominal_start = date_in_map(parameters, "start_date");
  run.end_date = date_in_map(parameters, "end_date");
  const double flexibility = lookup(parameters, model_, "start_date_flexibility");
  // The run starts early by the whole days of the flexibility: 10.7 moves the start back 10 days.
  // nominal_start is kept so that operator() can find where the output should begin.
  run.actual_start = core::add_days(run.nominal_start, -std::trunc(flexibility));
  parameters.insert_or_assign("start_date", run.actual_start);

  run.initial_conditions = create_custom_ic(parameters, model_, state_.ic_by_age);

  // Both caps must come before beta_from_eigenvalue, which reads pa and ra.
  cap_at_one(parameters, model_, "pa");
  cap_at_one(parameters, model_, "ra");
  const double R0 = lookup(parameters, model_, "R0");
  run.beta0 = beta_from_eigenvalue(leading_eigenvalue(), R0, state_.model_name, parameters, model_);
  // apply_seasonality below takes alpha as the minimum with a maximum of 1, so alpha is the lowest
  // seasonal factor: at 1 there is no seasonality, and the clamp stops the dip at half the peak.
  run.alpha = std::clamp(lookup(parameters, model_, "alpha"), 0.5, 1.0);

  // Values read from the map are copied out before anything is inserted into it: an insertion
  // may move the map's storage, and a pointer into it would then read freed memory.
  run.dt = number_setting(parameters, "dt", "dt must be a number of days");
  core::Series beta = apply_seasonality(run.actual_start, run.end_date, run.alpha, 1.0, run.dt);
  for (double& b : beta) b *= run.beta0;
  parameters.insert_or_assign("beta", std::move(beta));
  // Each array goes in under the bare name, while the per-group entries it was built from stay in
  // the map and are passed on as well.
  for (const std::string& name : state_.params_by_age) {
    parameters.insert_or_assign(name, create_param_by_age(name, parameters, model_));
  }
  run.frequency = text_setting(parameters, "resample_frequency", "resample_frequency must be a frequency code");
  for (auto& [name, value] : parameters) {
    // These four are settings of the run and have their own fields in the simulation's options;
    // the rest are handed to the model as parameters. The loop moves the values out, so anything
    // needed from the map must be read before it.
    if (name == "start_date" || name == "end_date" || name == "resample_frequency" || name == "dt") continue;
    run.parameters.insert_or_assign(name, std::move(value));
  }
  return run;
}

assimilation::SpanRun ForecastSimulator::run_span(const PreparedRun& run, const model::InitialConditions& state,
                                                  core::DateTime first, core::DateTime last, double multiplier,
                                                  core::Rng& rng) {
  model::SimulateOptions options;
  options.start_date = first;
  options.end_date = last;
  options.dt = run.dt;
  options.rng = &rng;
  options.resample_frequency = run.frequency;
  // Copied, not moved: the prepared run is const here and can serve further spans.
  options.parameters = run.parameters;
  // the seasonal rate of the span's own dates, scaled by the span's transmission multiplier
  core::Series beta = apply_seasonality(first, last, run.alpha, 1.0, run.dt);
  for (double& b : beta) b *= run.beta0 * multiplier;
  // Replaces the series prepare made for the whole period, whose first value belongs to
  // actual_start and not to this span's first date.
  options.parameters.insert_or_assign("beta", std::move(beta));
  return assimilation::run_span(model_, workspace_, std::move(options), state, "I_to_H");
}

calibration::SimulationOutput ForecastSimulator::operator()(core::RunParameterMap parameters, core::Rng& rng) {
  PreparedRun run = prepare(std::move(parameters));
  const core::DateTime nominal_start = run.nominal_start;
  // A reference into `run`, which stays valid because only the initial conditions and parameters
  // are moved out below.
  const std::string& frequency_code = run.frequency;

  model::SimulateOptions options;
  options.start_date = run.actual_start;
  options.end_date = run.end_date;
  options.dt = run.dt;
  options.initial_conditions_dict = std::move(run.initial_conditions);
  options.rng = &rng;
  options.resample_frequency = frequency_code;
  options.output_series = std::vector<std::string>{"I_to_H_total"};  // the only series the forecast reads
  options.parameters = std::move(run.parameters);

  model::Trajectory trajectory = model::simulate(model_, workspace_, options);

  const auto& dates = trajectory.dates;
  // Looks for an exact match. After an early start, a coarse output frequency can step over the
  // nominal start, and that is reported as an error instead of taking the nearest date.
  const auto first = std::find(dates.begin(), dates.end(), nominal_start);
  if (first == dates.end()) {
    throw core::IndexError("The start date " + core::format_datetime(nominal_start) +
                           " is not a date of the simulated output at frequency " + frequency_code);
  }
  const auto offset = static_cast<std::size_t>(first - dates.begin());
  const core::Series* admissions = trajectory.transitions.get("I_to_H_total");
  if (!admissions) throw core::MissingKeyError("'I_to_H_total'");
  core::Table table;
  // The same offset cuts both columns, which relies on the admissions having one value per output
  // date. The days before the nominal start only bring the epidemic under way and are left out of
  // the record.
  table.set_column("date", core::DateColumn(dates.begin() + static_cast<long>(offset), dates.end()));
  table.set_column("value", core::NumberColumn(admissions->begin() + static_cast<long>(offset), admissions->end()));
  return calibration::make_observation_record(std::move(table));
}

}  // namespace forecast
