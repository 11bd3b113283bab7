/*
 * Turns the raw tree values a parser has stored into the typed settings of a run. The helpers in
 * the unnamed namespace each convert one value and throw when it is missing or of the wrong kind.
 * read_run_settings wraps those calls in lambdas and hands them to Checked::from, which runs them
 * at once and keeps either the result or the exception. One bad setting therefore does not stop
 * the others from being converted, and its error surfaces when that setting is read.
 */
#include "definition/run_settings.hpp"

#include <cmath>

#include "core/errors.hpp"
#include "core/quoted_list.hpp"
#include "definition/distance.hpp"

namespace definition {

namespace {

// Drops any time of day, so 2024-03-05 18:30 becomes 2024-03-05 00:00, whether it was written as a
// date-time or as text. Text that does not parse raises the parser's own error, not the "must be a
// date" one below.
core::DateTime midnight_of(const core::TreeValue& value, const std::string& what) {
  if (value.is_null()) throw core::MissingKeyError("'" + what + "'");
  if (value.is_date()) return core::to_datetime(value.as_date());
  if (value.is_datetime()) return core::to_datetime(core::floor_to_day(value.as_datetime()));
  if (value.is_text()) return core::to_datetime(core::floor_to_day(core::parse_datetime_or_throw(value.as_text())));
  throw core::InvalidValueError(what + " must be a date, got " + value.kind_name());
}

// A boolean passes as a number here, true reading as 1, because number() yields a value for it;
// callers that must refuse booleans test for them separately.
double number_of(const core::TreeValue& value, const std::string& what) {
  if (value.is_null()) throw core::MissingKeyError("'" + what + "'");
  if (auto n = value.number()) return *n;
  throw core::InvalidValueError(what + " must be a number, got " + value.kind_name() + " " +
                                core::clipped_value(value.to_text()));
}

// Checks only that the code is text. Whether the code names a known frequency is decided later,
// where it is parsed.
std::string frequency_code(const core::TreeValue& frequency) {
  if (frequency.is_null()) throw core::MissingKeyError("'frequency'");
  if (!frequency.is_text()) {
    throw core::InvalidValueError("frequency must be a frequency code, got " +
                                  core::clipped_value(frequency.to_text()));
  }
  return frequency.as_text();
}

// The horizon counts data periods; a period is 7, 1 or 30 days by the code's first letter.
double horizon_in_days(const core::TreeValue& horizon, const core::TreeValue& frequency) {
  // Read before the frequency, so a missing horizon is the error reported when both are bad.
  const double periods = number_of(horizon, "horizon");
  // A missing or non-text frequency becomes an empty code, which matches no unit and ends in the
  // "Unsupported" error. With "W-SAT" and a horizon of 4 the result is 4 * 7 = 28 days; a code
  // such as "2W" is refused because its first character is a digit.
  const std::string code = frequency.is_text() ? frequency.as_text() : "";
  const char unit = code.empty() ? '\0' : code.front();
  if (unit == 'W') return periods * 7.0;
  if (unit == 'D') return periods * 1.0;
  if (unit == 'M') return periods * 30.0;
  throw core::InvalidValueError("Unsupported data frequency: " + code);
}

// Maps a tree value onto the option variant without throwing for a kind it cannot hold: such a
// value becomes an OtherValue carrying the kind's name. A list becomes a vector of doubles if each
// item is a number, and an empty list gives an empty vector.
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
      // The separate boolean test is needed because number() accepts booleans: without it [1,
      // true] would turn into [1.0, 1.0]. One unfit item makes the whole list an OtherValue.
      if (!n || item.is_bool()) return calibration::OtherValue{"list holding " + std::string(item.kind_name())};
      numbers.push_back(*n);
    }
    return numbers;
  }
  // dates and maps reach the strategy, which names the option it cannot take
  return calibration::OtherValue{v.kind_name()};
}

// Absent params mean no options, not an error; the strategy then gets an empty set.
calibration::Options strategy_options(const core::TreeValue& params) {
  calibration::Options options;
  if (params.is_null()) return options;
  if (!params.is_map()) throw core::InvalidValueError("calibration.algorithm.params must be a map");
  for (const auto& [name, value] : params.as_map()) options.insert_or_assign(name, option_value(value));
  return options;
}

// Reads "enabled" first and returns the defaults when it is off, so the other keys are neither
// needed nor checked then. A null or non-map value counts as a missing key.
ParallelSetting parallel_setting(const core::TreeValue& parallel) {
  if (!parallel.is_map()) throw core::MissingKeyError("'parallelization'");
  const core::TreeValue* enabled = parallel.as_map().get("enabled");
  if (!enabled || enabled->is_null()) throw core::MissingKeyError("'enabled'");
  ParallelSetting setting;
  // Only a real boolean true switches this on; the number 1 or the text "yes" leaves it off.
  setting.enabled = enabled->is_bool() && enabled->as_bool();
  if (!setting.enabled) return setting;
  const core::TreeValue* processes = parallel.as_map().get("num_processes");
  if (!processes || processes->is_null()) throw core::MissingKeyError("'num_processes'");
  const double n = number_of(*processes, "num_processes");
  // far beyond any machine's process limit, and beyond what a long holds: refuse instead of casting
  if (n != std::floor(n) || std::fabs(n) > 1e9) {
    throw core::InvalidValueError("num_processes must be a whole number, got " + processes->to_text());
  }
  setting.num_processes = static_cast<long>(n);
  if (const core::TreeValue* mode = parallel.as_map().get("mode"); mode && !mode->is_null()) {
    // A value that is not text becomes an empty string, which fails the next test and is reported
    // with its kind.
    const std::string text = mode->is_text() ? mode->as_text() : "";
    if (text != "independent" && text != "shared") {
      throw core::InvalidValueError("calibration.parallelization.mode must be independent or shared, got " +
                                    std::string(mode->kind_name()) + " " + core::clipped_value(mode->to_text()));
    }
    setting.mode = text == "shared" ? ParallelSetting::Mode::shared : ParallelSetting::Mode::independent;
  }
  if (const core::TreeValue* backend = parallel.as_map().get("backend"); backend && !backend->is_null()) {
    const std::string text = backend->is_text() ? backend->as_text() : "";
    if (text != "fork" && text != "mpi") {
      throw core::InvalidValueError("calibration.parallelization.backend must be fork or mpi, got " +
                                    std::string(backend->kind_name()) + " " + backend->to_text());
    }
    setting.backend = text == "mpi" ? ParallelSetting::Backend::mpi : ParallelSetting::Backend::fork;
    // Depends on mode having been read above. Naming mpi without a mode is refused too, because
    // the mode then still has its default, independent.
    if (setting.backend == ParallelSetting::Backend::mpi && setting.mode != ParallelSetting::Mode::shared) {
      throw core::InvalidValueError(
          "calibration.parallelization.backend mpi serves the shared mode only: set mode to shared");
    }
  }
  return setting;
}

}  // namespace

RunSettings read_run_settings(const SimulationDefinitionParser& parser) {
  // This check stands outside any Checked, so its error is raised at once; the conversions below
  // read through this object.
  if (!parser._calibration_settings) throw core::MissingKeyError("'algorithm'");
  const CalibrationSettings& calibration = *parser._calibration_settings;
  const std::optional<DatePair>& window = parser._simulation_dates;
  // Wraps a converter so that a missing window becomes the stored error of both dates instead of
  // an exception from this function. The converter is captured by copy because the parameter ends
  // when in_window returns, before the inner lambda runs.
  auto in_window = [&window](auto convert) {
    return [&window, convert] {
      if (!window) throw core::MissingKeyError("'sim_params'");
      return convert(*window);
    };
  };

  // The lambdas capture by reference, which holds because from() runs them before it returns. The
  // location falls back from the population's name to that of the model's population, then to an
  // empty string.
  RunSettings settings{
      .start_date = Checked<core::DateTime>::from(
          in_window([](const DatePair& dates) { return midnight_of(dates.start, "start_date"); })),
      .end_date = Checked<core::DateTime>::from(
          in_window([](const DatePair& dates) { return midnight_of(dates.end, "end_date"); })),
      .dt = Checked<std::optional<double>>::from([&parser]() -> std::optional<double> {
        // A null step is a valid outcome, an empty optional, and not a conversion error.
        if (parser._dt.is_null()) return std::nullopt;
        return number_of(parser._dt, "dt");
      }),
      .start_date_flexibility = Checked<double>::from(
          [&parser] { return number_of(parser._start_date_flexibility, "start_date_flexibility"); }),
      .frequency = Checked<std::string>::from([&parser] { return frequency_code(parser._data_frequency); }),
      .horizon_days = Checked<double>::from(
          [&parser] { return horizon_in_days(parser._forecast_horizon, parser._data_frequency); }),
      .strategy = calibration.algorithm,
      .strategy_options =
          Checked<calibration::Options>::from([&calibration] { return strategy_options(calibration.params); }),
      .distance = Checked<calibration::DistanceFunction>::from(
          [&calibration] { return build_distance_function(calibration.distance_function); }),
      .parallel =
          Checked<ParallelSetting>::from([&calibration] { return parallel_setting(calibration.parallelization); }),
      .initial_conditions = parser._initial_conditions.value_or(InitialConditions{}),
      .ic_by_age = parser._ic_by_age.value_or(std::vector<std::string>{}),
      .params_by_age = parser._params_by_age.value_or(std::vector<std::string>{}),
      .location = parser._population ? parser._population->name
                  : parser._model    ? parser._model->population.name
                                     : std::string(),
  };
  return settings;
}

}  // namespace definition
