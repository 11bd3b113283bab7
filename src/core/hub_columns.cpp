/*
 * Holds the hub column names in one list and builds from a table a view of references to its text
 * columns, copying no cells.
 */
#include "core/hub_columns.hpp"

#include "core/errors.hpp"

namespace core {

const std::vector<std::string>& hub_forecast_columns() {
  static const std::vector<std::string> columns = {"reference_date", "target",      "horizon",        "target_end_date",
                                                   "location",       "output_type", "output_type_id", "value"};
  return columns;
}

HubForecastRows hub_forecast_rows(const Table& table, const std::string& file) {
  // Checking beforehand puts the file's name in the error, which texts() could not do.
  for (const std::string& name : hub_forecast_columns()) {
    if (!table.has_column(name)) throw MissingKeyError(file + ": no column '" + name + "'");
  }
  // Positional: the order must match the struct's members, whose common type hides a swap from the
  // compiler.
  return HubForecastRows{table.texts("reference_date"),  table.texts("target"),   table.texts("horizon"),
                         table.texts("target_end_date"), table.texts("location"), table.texts("output_type"),
                         table.texts("output_type_id"),  table.texts("value")};
}

}  // namespace core
