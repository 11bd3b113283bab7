#pragma once
// The picture a forecaster shows: per location the observed weeks, the fitted history, the
// forecast median with its 50 % and 95 % bands, a line at the reference date, a title naming the
// location and the date, the y axis saying what is counted. One location fills a page; several
// share an overview page as a grid of small panels.
#include <optional>
#include <string>
#include <vector>

#include "core/datetime.hpp"
#include "core/table.hpp"

namespace forecast {

struct ForecastPicture {
  std::string location;
  std::optional<core::Date> reference_date;  // the title names it; the line is drawn there
  core::Date forecast_start{};               // the last calibration date: history before, forecast after
  std::string y_label = "Value";             // "Weekly hospital admissions"
  // forecast.csv as written: target_end_date, value, output_type_id (and is_forecast).
  core::Table quantiles;
  // Observed points (date, value); empty values are left out.
  std::vector<std::pair<core::Date, double>> observed;
};

// What the run counts, from its frequency code: "Weekly hospital admissions" for W codes,
// "Daily ..." for D, "Monthly ..." for M.
std::string counted_label(const std::string& frequency);

// The picture of a finished run folder: its definition.yaml (location, dates, frequency, truth
// file, which is read as the run reads it: relative to the working directory, its own location's
// rows), and its forecast.csv.
ForecastPicture picture_of_run(const std::string& folder, std::optional<core::Date> reference_date = std::nullopt);

// One location on a page of 10 x 6 inches at `dots_per_inch` (3000 x 1800 pixels by default), as PNG.
void save_forecast_png(const ForecastPicture& picture, const std::string& path, int dots_per_inch = 300);

// Every location on one page, a grid of panels, as PNG and as PDF (either path may be empty).
void save_overview(const std::vector<ForecastPicture>& pictures, const std::string& title, const std::string& png_path,
                   const std::string& pdf_path);

}  // namespace forecast
