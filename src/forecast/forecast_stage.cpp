#include "forecast/forecast_stage.hpp"

#include "core/errors.hpp"

namespace forecast {

void run_calibration_and_forecast(definition::SimulationDefinitionParser&, const RunOptions&) {
  throw core::RuntimeError("calibration and forecast are not available yet in this build");
}

}  // namespace forecast
