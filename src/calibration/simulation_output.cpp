/*
 * Turns one output value into a flat list of numbers with its shape, trying series first, then
 * array, then table, and wraps a value as a record under the data key.
 */
#include "calibration/simulation_output.hpp"

#include "core/errors.hpp"

namespace calibration {

NumericView numeric_view(const OutputValue& value) {
  NumericView view;
  if (const auto* series = std::get_if<core::Series>(&value)) {
    view.shape = {series->size()};
    view.values = *series;
  } else if (const auto* array = std::get_if<core::Array2D>(&value)) {
    view.shape = {array->rows, array->cols};
    view.values = array->data;
  } else {
    const auto& table = std::get<core::Table>(value);
    const auto* column = table.columns.get("value");
    // A missing column and a non-numeric one both end as a null pointer here, so one check refuses
    // both.
    const auto* numbers = column ? std::get_if<core::NumberColumn>(column) : nullptr;
    if (numbers == nullptr) throw core::InvalidValueError("A table compared as numbers needs a numeric 'value' column");
    view.shape = {numbers->size()};
    view.values = *numbers;
  }
  return view;
}

// Takes the value by copy so that a caller's temporary can be moved into the record.
SimulationOutput make_observation_record(OutputValue value) {
  SimulationOutput record;
  record.insert_or_assign(kDataKey, std::move(value));
  return record;
}

}  // namespace calibration
