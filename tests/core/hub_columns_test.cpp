/*
 * Checks that the rows of a forecast table are split into one list per column, and that an absent
 * column is reported with the file's name.
 */
#include "core/hub_columns.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "support/error_expectations.hpp"

namespace core {
namespace {

TEST(HubColumns, RowsOfAForecastFileByColumn) {
  // The columns stand in another order and weeks_ahead is extra, so they must be found by name.
  const Table table = Table::from_csv(
      "weeks_ahead,value,output_type_id,output_type,location,target_end_date,horizon,target,reference_date\n"
      "1,12,0.5,quantile,06,2024-01-13,1,wk inc flu hosp,2024-01-06\n",
      "f.csv");
  const HubForecastRows rows = hub_forecast_rows(table, "f.csv");
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.reference_date.front(), "2024-01-06");
  EXPECT_EQ(rows.target.front(), "wk inc flu hosp");
  EXPECT_EQ(rows.horizon.front(), "1");
  EXPECT_EQ(rows.target_end_date.front(), "2024-01-13");
  // Values stay text: as a number, 06 would lose its leading zero.
  EXPECT_EQ(rows.location.front(), "06");
  EXPECT_EQ(rows.output_type.front(), "quantile");
  EXPECT_EQ(rows.output_type_id.front(), "0.5");
  EXPECT_EQ(rows.value.front(), "12");

  // Even a table without rows must have the column.
  const Table without_target =
      Table::from_csv("reference_date,horizon,target_end_date,location,output_type,output_type_id,value\n", "f.csv");
  EXPECT_THROW_MSG(hub_forecast_rows(without_target, "f.csv"), MissingKeyError, "f.csv: no column 'target'");
}

}  // namespace
}  // namespace core
