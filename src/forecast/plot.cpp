/*
 * Turns a quantile table and a truth table into one cairo drawing. Rows are first picked out by
 * quantile level into plain x and y series, with x in days since the epoch; the series together
 * set the axis ranges, and two small lambdas map data to pixels for everything drawn inside the
 * axes. Painting order matters, since later shapes cover earlier ones: grid, frame, band, median,
 * truth points, labels, then the legend. The cairo handles belong to Figure, and the plot only
 * borrows its context.
 */
#include "forecast/plot.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/errors.hpp"
#include "core/number_format.hpp"

namespace forecast {

// Keeps the cairo types out of the header. The unique_ptr to it needs the complete type when it is
// destroyed, so the destructor has to be defined in this file, after this struct.
struct Figure::Impl {
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
};

// The pixel size is inches times dots per inch, cut to whole pixels: 10 x 6 inches at 300 give
// 3000 x 1800. The white paint matters because a new ARGB32 surface is transparent.
Figure::Figure(double width_inches, double height_inches, int dots_per_inch)
    : width_(static_cast<int>(width_inches * dots_per_inch)),
      height_(static_cast<int>(height_inches * dots_per_inch)),
      impl_(std::make_unique<Impl>()) {
  impl_->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_, height_);
  impl_->cr = cairo_create(impl_->surface);
  cairo_set_source_rgb(impl_->cr, 1, 1, 1);
  cairo_paint(impl_->cr);
}

Figure::~Figure() {
  // The context holds its own reference to the surface, so both handles have to be released.
  cairo_destroy(impl_->cr);
  cairo_surface_destroy(impl_->surface);
}

void Figure::save_png(const std::string& path) const {
  // Completes pending drawing before the pixels are read. Cairo reports failures through a status
  // instead of throwing, so the result has to be tested here.
  cairo_surface_flush(impl_->surface);
  if (cairo_surface_write_to_png(impl_->surface, path.c_str()) != CAIRO_STATUS_SUCCESS) {
    throw core::RuntimeError("Cannot write " + path);
  }
}

namespace {

struct Rgb {
  double r, g, b;
};
// Skips the leading # and scales the three bytes to 0..1, so 81 in hexadecimal, 129, becomes about
// 0.506.
Rgb hex(const char* text) {
  unsigned v = static_cast<unsigned>(std::stoul(text + 1, nullptr, 16));
  return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0};
}

struct Series {
  std::vector<double> x;  // days since epoch
  std::vector<double> y;
};

double to_days(core::DateTime t) {
  return static_cast<double>(t.time_since_epoch().count()) / static_cast<double>(core::kMicrosPerDay);
}

// Levels are compared with a tolerance because they are floating-point numbers. With
// only_forecast, a table that has no is_forecast column yields an empty series.
Series rows_of_level(const core::Table& q, double level, bool only_forecast) {
  const auto& dates = q.dates("target_end_date");
  const auto& values = q.numbers("value");
  const auto& levels = q.numbers("output_type_id");
  const core::TextColumn* flags = q.has_column("is_forecast") ? &q.texts("is_forecast") : nullptr;
  Series s;
  for (std::size_t r = 0; r < dates.size(); ++r) {
    if (std::fabs(levels[r] - level) > 1e-12) continue;
    if (only_forecast && (!flags || (*flags)[r] != "True")) continue;
    s.x.push_back(to_days(dates[r]));
    s.y.push_back(values[r]);
  }
  return s;
}

// Round tick spacing (1, 2 or 5 times a power of ten) giving about `count` ticks.
double nice_step(double span, int count) {
  // Written as a negation so that NaN gives 1 as well as zero and negative spans. For a span of
  // 210 and 6 ticks, raw is 35 and power 10; 10 and 20 are too small, so the step is 50.
  if (!(span > 0)) return 1.0;
  double raw = span / count;
  double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (raw <= m * power) return m * power;
  }
  // Reached only if rounding in the logarithm or the power leaves raw just above ten times power.
  return 10.0 * power;
}

std::string tick_text(double v) {
  std::string s = core::format_number(v);
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

}  // namespace

void plot_quantiles(const core::Table& quantiles_in, core::Table& truth, double upper_quantile, double lower_quantile,
                    Figure* figure, bool only_forecast) {
  // The conversions change a table in place, so the quantiles are converted in a copy; the truth
  // table is the caller's own and stays converted.
  core::Table q = quantiles_in;
  q.convert_to_dates("target_end_date", "quantile table");
  q.convert_to_numbers("output_type_id", "quantile table");
  q.convert_to_numbers("value", "quantile table");
  truth.convert_to_dates("date", "truth table");
  truth.convert_to_numbers("value", "truth table");

  std::unique_ptr<Figure> own;
  if (!figure) {
    own = std::make_unique<Figure>();
    figure = own.get();
  }
  Series lower = rows_of_level(q, lower_quantile, only_forecast);
  Series upper = rows_of_level(q, upper_quantile, only_forecast);
  Series median = rows_of_level(q, 0.5, only_forecast);
  Series points;
  for (std::size_t r = 0; r < truth.num_rows(); ++r) {
    double v = truth.numbers("value")[r];
    if (std::isnan(v)) continue;
    points.x.push_back(to_days(truth.dates("date")[r]));
    points.y.push_back(v);
  }

  // The value axis starts from 0 and goes lower only for negative values; infinite and NaN values
  // don't count. The fallbacks below keep both spans above zero, since px and py divide by them:
  // no rows give dates 0 to 1, and a single date gets a span of one day. Values up to 200 then end
  // at 210 after the 5% headroom.
  double x0 = std::numeric_limits<double>::infinity(), x1 = -x0, y0 = 0.0, y1 = -x0;
  for (const Series* s : {&lower, &upper, &median, &points}) {
    for (double x : s->x) x0 = std::min(x0, x), x1 = std::max(x1, x);
    for (double y : s->y) {
      if (std::isfinite(y)) y0 = std::min(y0, y), y1 = std::max(y1, y);
    }
  }
  if (!std::isfinite(x0)) x0 = 0, x1 = 1;
  if (x1 <= x0) x1 = x0 + 1;
  if (!std::isfinite(y1) || y1 <= y0) y1 = y0 + 1;
  y1 += 0.05 * (y1 - y0);
  const double pad_x = 0.02 * (x1 - x0);
  x0 -= pad_x;
  x1 += pad_x;

  cairo_t* cr = figure->impl().cr;
  const double W = figure->width_px(), H = figure->height_px();
  // Text, lines and margins scale with the height: 3 pixels at 1800.
  const double unit = H / 1800.0 * 3.0;  // one "point" at the figure's scale
  const double left = 0.1 * W, right = 0.97 * W, top = 0.05 * H, bottom = 0.85 * H;
  auto px = [&](double x) { return left + (x - x0) / (x1 - x0) * (right - left); };
  // Cairo's y grows downwards, so values are subtracted from the bottom edge.
  auto py = [&](double y) { return bottom - (y - y0) / (y1 - y0) * (bottom - top); };

  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 10 * unit);
  // grid and ticks
  cairo_set_line_width(cr, 0.8 * unit);
  double ystep = nice_step(y1 - y0, 6);
  for (double y = std::ceil(y0 / ystep) * ystep; y <= y1; y += ystep) {
    cairo_set_source_rgb(cr, 0.9, 0.9, 0.9);
    cairo_move_to(cr, left, py(y));
    cairo_line_to(cr, right, py(y));
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    std::string label = tick_text(y);
    cairo_text_extents_t e;
    cairo_text_extents(cr, label.c_str(), &e);
    cairo_move_to(cr, left - e.width - 6 * unit, py(y) + e.height / 2);
    cairo_show_text(cr, label.c_str());
  }
  // Rounds the spacing up to whole weeks: a span of 62.4 days gives a nice step of 20 and so 21
  // days. Ticks start on a whole day, so the cast in the label loses nothing.
  double xstep = std::max(1.0, std::ceil(nice_step(x1 - x0, 6) / 7.0) * 7.0);
  for (double x = std::ceil(x0); x <= x1; x += xstep) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    std::string label =
        core::format_date(core::DateTime{core::Micros{static_cast<std::int64_t>(x) * core::kMicrosPerDay}});
    cairo_text_extents_t e;
    cairo_text_extents(cr, label.c_str(), &e);
    cairo_move_to(cr, px(x) - e.width / 2, bottom + e.height + 8 * unit);
    cairo_show_text(cr, label.c_str());
    cairo_move_to(cr, px(x), bottom);
    cairo_line_to(cr, px(x), bottom + 4 * unit);
    cairo_stroke(cr);
  }
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_rectangle(cr, left, top, right - left, bottom - top);
  cairo_stroke(cr);

  const Rgb band = hex("#81D8D0"), dots = hex("#3C635F");
  cairo_save(cr);
  cairo_rectangle(cr, left, top, right - left, bottom - top);
  cairo_clip(cr);
  // band between the two levels over the lower rows' dates, no outline
  const std::size_t n = std::min(lower.x.size(), upper.y.size());
  if (n > 0) {
    cairo_move_to(cr, px(lower.x[0]), py(lower.y[0]));
    for (std::size_t i = 1; i < n; ++i) cairo_line_to(cr, px(lower.x[i]), py(lower.y[i]));
    // Walks back along the upper values to close the outline; testing before the decrement lets
    // the unsigned index stop after 0.
    for (std::size_t i = n; i-- > 0;) cairo_line_to(cr, px(lower.x[i]), py(upper.y[i]));
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, band.r, band.g, band.b, 0.3);
    cairo_fill(cr);
  }
  if (!median.x.empty()) {
    cairo_set_source_rgb(cr, band.r, band.g, band.b);
    cairo_set_line_width(cr, 1.5 * unit);
    cairo_move_to(cr, px(median.x[0]), py(median.y[0]));
    for (std::size_t i = 1; i < median.x.size(); ++i) cairo_line_to(cr, px(median.x[i]), py(median.y[i]));
    cairo_stroke(cr);
  }
  cairo_set_source_rgb(cr, dots.r, dots.g, dots.b);
  for (std::size_t i = 0; i < points.x.size(); ++i) {
    // Filling clears the path, so the next arc is not joined to this dot by a line.
    cairo_arc(cr, px(points.x[i]), py(points.y[i]), 3 * unit, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  cairo_restore(cr);

  // axis labels
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_font_size(cr, 12 * unit);
  cairo_text_extents_t e;
  cairo_text_extents(cr, "=Date", &e);
  cairo_move_to(cr, (left + right) / 2 - e.width / 2, H - 0.04 * H);
  cairo_show_text(cr, "=Date");
  cairo_save(cr);
  cairo_text_extents(cr, "Value", &e);
  // The text runs upwards once rotated, so it starts half its width below the middle.
  cairo_move_to(cr, 0.03 * W, (top + bottom) / 2 + e.width / 2);
  cairo_rotate(cr, -M_PI / 2);
  cairo_show_text(cr, "Value");
  cairo_restore(cr);

  // legend, top left inside the axes
  cairo_set_font_size(cr, 10 * unit);
  const std::string band_label =
      core::format_number(upper_quantile) + "-" + core::format_number(lower_quantile) + " Quantile";
  const double lx = left + 12 * unit, ly = top + 12 * unit, row = 16 * unit;
  cairo_set_source_rgba(cr, 1, 1, 1, 0.85);
  cairo_rectangle(cr, lx - 6 * unit, ly - 6 * unit, 150 * unit, 3 * row + 6 * unit);
  // Keeps the rectangle as the current path for the border stroked next.
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, 0.8, 0.8, 0.8);
  cairo_set_line_width(cr, 0.8 * unit);
  cairo_stroke(cr);
  // Takes the centre of a legend row and lowers the baseline a little; it resets the colour to
  // black, so each sample sets its own colour first.
  auto text_at = [&](double y, const std::string& text) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_move_to(cr, lx + 30 * unit, y + 4 * unit);
    cairo_show_text(cr, text.c_str());
  };
  cairo_set_source_rgb(cr, band.r, band.g, band.b);
  cairo_set_line_width(cr, 1.5 * unit);
  cairo_move_to(cr, lx, ly + 0.5 * row);
  cairo_line_to(cr, lx + 24 * unit, ly + 0.5 * row);
  cairo_stroke(cr);
  text_at(ly + 0.5 * row, "Median");
  cairo_set_source_rgba(cr, band.r, band.g, band.b, 0.3);
  cairo_rectangle(cr, lx, ly + 1.5 * row - 5 * unit, 24 * unit, 10 * unit);
  cairo_fill(cr);
  text_at(ly + 1.5 * row, band_label);
  cairo_set_source_rgb(cr, dots.r, dots.g, dots.b);
  cairo_arc(cr, lx + 12 * unit, ly + 2.5 * row, 3 * unit, 0, 2 * M_PI);
  cairo_fill(cr);
  text_at(ly + 2.5 * row, "Truth");
}

}  // namespace forecast
