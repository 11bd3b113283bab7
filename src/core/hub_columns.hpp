#pragma once
// Hub-format forecast files (the hubverse layout forecast hubs collect): their columns, and the
// text cells of a table read from one. Shared by the submission writer and validator and by the
// scoring of forecast files, which read the same layout.
#include <cstddef>
#include <string>
#include <vector>

#include "core/table.hpp"

namespace core {

// reference_date, target, horizon, target_end_date, location, output_type, output_type_id, value
const std::vector<std::string>& hub_forecast_columns();

// The text cells of every hub column of a table, as references into the table (which must
// outlive this view). Other columns of the table are not looked at.
struct HubForecastRows {
  const TextColumn& reference_date;
  const TextColumn& target;
  const TextColumn& horizon;
  const TextColumn& target_end_date;
  const TextColumn& location;
  const TextColumn& output_type;
  const TextColumn& output_type_id;
  const TextColumn& value;

  std::size_t size() const { return reference_date.size(); }
};

// The view of a table read as text (Table::from_csv). Throws MissingKeyError
// "<file>: no column '<name>'" for the first hub column the table lacks.
HubForecastRows hub_forecast_rows(const Table& table, const std::string& file);

}  // namespace core
