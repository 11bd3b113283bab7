#include "forecast/forecast_stage.hpp"

#include <cmath>
#include <filesystem>

#include "calibration/abc_sampler.hpp"
#include "core/csv.hpp"
#include "core/errors.hpp"
#include "forecast/output_tables.hpp"
#include "forecast/parallel_calibration.hpp"
#include "forecast/simulation_wrapper.hpp"

namespace forecast {

namespace {

using definition::SimulationDefinitionParser;

core::DateTime midnight_of(const core::TreeValue& value, const std::string& what) {
  if (value.is_null()) throw core::MissingKeyError("'" + what + "'");
  if (value.is_date()) return core::to_datetime(value.as_date());
  if (value.is_datetime()) return core::to_datetime(core::floor_to_day(value.as_datetime()));
  if (value.is_text()) return core::to_datetime(core::floor_to_day(core::parse_datetime_or_throw(value.as_text())));
  throw core::InvalidValueError(what + " must be a date, got " + value.kind_name());
}

double number_of(const core::TreeValue& value, const std::string& what) {
  if (value.is_null()) throw core::MissingKeyError("'" + what + "'");
  if (auto n = value.number()) return *n;
  throw core::InvalidValueError(what + " must be a number, got " + value.kind_name() + " " + value.to_text());
}

}  // namespace

core::RunParameterMap base_parameter_map(SimulationDefinitionParser& parser) {
  if (!parser._simulation_dates) throw core::MissingKeyError("'sim_params'");
  core::RunParameterMap base;
  base.insert_or_assign("start_date", midnight_of(parser._simulation_dates->start, "start_date"));
  base.insert_or_assign("end_date", midnight_of(parser._simulation_dates->end, "end_date"));
  if (parser._data_frequency.is_null()) throw core::MissingKeyError("'frequency'");
  if (!parser._data_frequency.is_text()) {
    throw core::InvalidValueError("frequency must be a frequency code, got " + parser._data_frequency.to_text());
  }
  base.insert_or_assign("resample_frequency", parser._data_frequency.as_text());
  if (!parser._dt.is_null()) base.insert_or_assign("dt", number_of(parser._dt, "dt"));
  if (parser._initial_conditions) {
    for (const auto& [name, percentage] : *parser._initial_conditions) base.insert_or_assign(name, percentage);
  }
  const double flexibility = number_of(parser._start_date_flexibility, "start_date_flexibility");
  if (flexibility > 0) {
    parser._priors.insert_or_assign("start_date_flexibility", calibration::Prior::uniform(0.0, flexibility));
  } else {
    base.insert_or_assign("start_date_flexibility", 0.0);
  }
  return base;
}

ParserState parser_state(const SimulationDefinitionParser& parser) {
  if (!parser._model) throw core::RuntimeError("No model was built from the definition");
  ParserState state;
  state.contact_matrix = parser.get_contact_matrix();
  state.ic_by_age = parser._ic_by_age.value_or(std::vector<std::string>{});
  state.params_by_age = parser._params_by_age.value_or(std::vector<std::string>{});
  state.model_name = parser._model->name;
  return state;
}

namespace {

calibration::OptionValue option_value(const core::TreeValue& v) {
  if (v.is_null()) return std::monostate{};
  if (v.is_bool()) return v.as_bool();
  if (v.is_int()) return v.as_int();
  if (v.is_float()) return v.as_float();
  if (v.is_text()) return v.as_text();
  if (v.is_list()) {
    std::vector<double> numbers;
    for (const auto& item : v.as_list()) {
      auto n = item.number();
      if (!n || item.is_bool()) return calibration::OtherValue{"list holding " + std::string(item.kind_name())};
      numbers.push_back(*n);
    }
    return numbers;
  }
  // dates and maps reach the strategy, which names the option it cannot take
  return calibration::OtherValue{v.kind_name()};
}

calibration::Options strategy_options(const core::TreeValue& params) {
  calibration::Options options;
  if (params.is_null()) return options;
  if (!params.is_map()) throw core::InvalidValueError("calibration.algorithm.params must be a map");
  for (const auto& [name, value] : params.as_map()) options.insert_or_assign(name, option_value(value));
  return options;
}

// Serial or parallel, as the definition's parallelisation record says.
calibration::CalibrationResults calibrate(calibration::ABCSampler& sampler,
                                          const definition::CalibrationSettings& settings) {
  const calibration::Options options = strategy_options(settings.params);
  const core::TreeValue& parallel = settings.parallelization;
  if (!parallel.is_map()) throw core::MissingKeyError("'parallelization'");
  const core::TreeValue* enabled = parallel.as_map().get("enabled");
  if (!enabled || enabled->is_null()) throw core::MissingKeyError("'enabled'");
  if (!(enabled->is_bool() && enabled->as_bool())) return sampler.calibrate(settings.algorithm, options);
  const core::TreeValue* processes = parallel.as_map().get("num_processes");
  if (!processes || processes->is_null()) throw core::MissingKeyError("'num_processes'");
  const double n = number_of(*processes, "num_processes");
  // far beyond any machine's process limit, and beyond what a long holds: refuse instead of casting
  if (n != std::floor(n) || std::fabs(n) > 1e9) {
    throw core::InvalidValueError("num_processes must be a whole number, got " + processes->to_text());
  }
  return run_parallel_calibration(sampler, settings.algorithm, options, static_cast<long>(n));
}

double horizon_in_days(const SimulationDefinitionParser& parser) {
  const double horizon = number_of(parser._forecast_horizon, "horizon");
  const std::string code = parser._data_frequency.is_text() ? parser._data_frequency.as_text() : "";
  const char unit = code.empty() ? '\0' : code.front();
  if (unit == 'W') return horizon * 7.0;
  if (unit == 'D') return horizon * 1.0;
  if (unit == 'M') return horizon * 30.0;
  throw core::InvalidValueError("Unsupported data frequency: " + code);
}

std::string in_folder(const RunOptions& options, const std::string& file) {
  return (std::filesystem::path(options.folder_path) / file).string();
}

}  // namespace

void run_calibration_and_forecast(SimulationDefinitionParser& parser, const RunOptions& run) {
  if (!parser._model) throw core::RuntimeError("No model was built from the definition");
  if (!parser._calibration_settings) throw core::MissingKeyError("'algorithm'");
  if (!parser._truth_data) throw core::RuntimeError("No truth data was imported");

  core::RunParameterMap base = base_parameter_map(parser);
  calibration::ABCSampler sampler(ForecastSimulator(*parser._model, parser_state(parser)), parser._priors, base,
                                  *parser._truth_data, parser.build_distance_function());

  calibration::CalibrationResults results = calibrate(sampler, *parser._calibration_settings);

  core::RunParameterMap projection = base;
  const core::DateTime simulation_end = std::get<core::DateTime>(base.at("end_date"));
  projection.insert_or_assign("end_date", core::add_days(simulation_end, horizon_in_days(parser)));
  calibration::CalibrationResults projected = sampler.run_projections(projection, 100, std::nullopt, "forecast");

  std::vector<core::Table> series;
  for (const auto& output : projected.projections.at("forecast")) {
    const calibration::OutputValue* data = output.get(calibration::kDataKey);
    if (!data || !std::holds_alternative<core::Table>(*data)) {
      throw core::InvalidValueError("A projection did not return a table under 'data'");
    }
    series.push_back(std::get<core::Table>(*data));
  }
  const std::string location = parser._population ? parser._population->name : parser._model->population.name;
  core::Table forecast = finish_forecast_table(post_process_trajectories_hubverse(series, location), simulation_end);
  core::write_file_atomically(in_folder(run, "forecast.csv"), forecast.to_csv());

  std::optional<core::Table> posterior = results.get_posterior_distribution();
  core::Table written = posterior.value_or(core::Table{});
  written.columns.erase("start_date_flexibility");
  core::write_file_atomically(in_folder(run, "posterior.csv"), written.to_csv());
}

}  // namespace forecast
