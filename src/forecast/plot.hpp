#pragma once
// The quantile plot: median line, a shaded band between two levels and the truth points,
// drawn with cairo into a figure that can be saved as PNG.
#include <memory>
#include <string>

#include "core/table.hpp"

namespace forecast {

// A drawing area of a given size in inches at a given resolution.
class Figure {
 public:
  Figure(double width_inches = 10.0, double height_inches = 6.0, int dots_per_inch = 300);
  ~Figure();
  Figure(const Figure&) = delete;
  Figure& operator=(const Figure&) = delete;

  int width_px() const { return width_; }
  int height_px() const { return height_; }
  // Throws core::RuntimeError naming the path when the file cannot be written.
  void save_png(const std::string& path) const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  int width_, height_;
  std::unique_ptr<Impl> impl_;
};

// Draws the levels `lower_quantile`, `upper_quantile` and 0.5 of a quantile table
// (target_end_date, value, output_type_id, is_forecast as read from forecast.csv or as built
// by the run) and the truth table's points. The truth's `date` column is converted to
// date-times in place. With only_forecast, only rows whose is_forecast is true are drawn.
// Without a figure, one of 10 x 6 inches at 300 dpi is created (and discarded).
void plot_quantiles(const core::Table& quantiles, core::Table& truth, double upper_quantile = 0.95,
                    double lower_quantile = 0.05, Figure* figure = nullptr, bool only_forecast = false);

}  // namespace forecast
