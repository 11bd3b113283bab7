// The WIS plot of the backtest: one panel per location, WIS by reference date.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "scoring/task_scores.hpp"

namespace scoring {
namespace {

// Colour channels on cairo's 0 to 1 scale, not 0 to 255.
struct Rgb {
  double r, g, b;
};
// Indexed modulo its length in both the panels and the legend, so a seventh horizon takes the
// first colour again.
constexpr Rgb kHorizonColours[] = {{0.11, 0.62, 0.47}, {0.85, 0.37, 0.01}, {0.46, 0.44, 0.70},
                                   {0.91, 0.16, 0.54}, {0.40, 0.65, 0.12}, {0.90, 0.67, 0.01}};
constexpr Rgb kBaselineColour{0.45, 0.45, 0.45};

constexpr int kWidth = 1400;
constexpr int kPanelHeight = 250;
// Margins in pixels. The right one holds the legend, which starts 20 pixels in from the plot edge,
// and the width left for the curves is 1400 - 90 - 170 = 1140.
constexpr double kLeft = 90, kRight = 170, kTop = 50, kBottom = 40, kGap = 30;

// Whole days since the epoch of the date's clock. Day numbers are whole, so the date labels in
// plot_wis can cast one back to int and recover the same date.
double day_number(core::Date d) { return static_cast<double>(d.time_since_epoch().count()); }

// Round tick spacing (1, 2 or 5 times a power of ten) giving about `count` ticks.
double tick_step(double span, int count) {
  // The span must be positive, since the logarithm of 0 has no finite power. A span of 12 with 4
  // ticks gives raw 3 and power 1, so 1 and 2 are too small and the step is 5.
  const double raw = span / count;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0}) {
    if (raw <= m * power) return m * power;
  }
  // Reached when raw lies above 5 times the power: a span of 37 with 4 ticks gives raw 9.25, hence
  // a step of 10.
  return 10 * power;
}

}  // namespace

// Points are left in task order here, and draw_line sorts them by day before joining them. Only a
// location with a model task gets a panel.
std::map<std::string, WisPanel> wis_panels(const ScoredSet& model, const ScoredSet& baseline) {
  std::map<std::string, WisPanel> panels;
  std::set<std::pair<std::string, core::Date>> forecast;
  for (const ScoredTask& t : model.tasks) {
    panels[t.task.location].by_horizon[t.task.horizon].points.emplace_back(day_number(t.task.reference_date),
                                                                           t.scores.wis.wis);
    forecast.insert({t.task.location, t.task.reference_date});
  }
  // the baseline only where the model forecast: a baseline folder may hold a whole season, whose
  // other dates would fall outside the panels
  std::map<std::pair<std::string, core::Date>, std::pair<double, int>> sums;
  for (const ScoredTask& t : baseline.tasks) {
    // Besides dropping dates, this keeps a location that only the baseline holds from creating a
    // panel in the loop over the sums.
    if (!forecast.contains({t.task.location, t.task.reference_date})) continue;
    auto& [sum, n] = sums[{t.task.location, t.task.reference_date}];
    sum += t.scores.wis.wis;
    ++n;
  }
  // An entry exists only once a task has been added to it, so the divisor is at least 1. Baseline
  // scores of 4, 6 and 8 for three horizons of one date become a single point at 6.
  for (const auto& [key, sum] : sums) {
    panels[key.first].baseline.points.emplace_back(day_number(key.second), sum.first / sum.second);
  }
  return panels;
}

namespace {

// Owns the cairo surface and its drawing context. Colour, line width and dash stay set on the
// context until changed, so callers set them before each drawing step.
class Canvas {
 public:
  Canvas(int width, int height)
      : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height), cairo_surface_destroy),
        cr_(cairo_create(surface_.get()), cairo_destroy) {
    // A new ARGB32 surface is transparent, so it is painted white before anything else is drawn.
    cairo_set_source_rgb(cr(), 1, 1, 1);
    cairo_paint(cr());
    cairo_select_font_face(cr(), "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  }
  cairo_t* cr() { return cr_.get(); }
  void colour(Rgb c) { cairo_set_source_rgb(cr(), c.r, c.g, c.b); }
  // `align` is the share of the text width placed left of x: 0 starts the text at x, 0.5 centres
  // it and 1 ends it there. y is the text's baseline, not its top.
  void text(double x, double y, const std::string& s, double size, double align = 0) {
    cairo_set_font_size(cr(), size);
    cairo_text_extents_t e;
    // Measured after the font size is set, as the width depends on it.
    cairo_text_extents(cr(), s.c_str(), &e);
    cairo_move_to(cr(), x - align * e.width, y);
    cairo_show_text(cr(), s.c_str());
  }
  void save(const std::string& path) {
    // Completes pending drawing before the pixels are read for the file.
    cairo_surface_flush(surface_.get());
    if (cairo_surface_write_to_png(surface_.get(), path.c_str()) != CAIRO_STATUS_SUCCESS) {
      throw core::RuntimeError("Cannot write " + path);
    }
  }

 private:
  // Declared before the context because the context is created from it. Members are destroyed in
  // reverse order, so the context goes first.
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface_;
  std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr_;
};

// Draws with the colour, width and dash the caller has set. A series with one point has no segment
// to stroke and shows as its dot alone.
void draw_line(Canvas& canvas, const WisLine& line, const std::function<double(double)>& px,
               const std::function<double(double)>& py) {
  auto points = line.points;
  std::sort(points.begin(), points.end());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double x = px(points[i].first), y = py(points[i].second);
    if (i == 0) {
      cairo_move_to(canvas.cr(), x, y);
    } else {
      cairo_line_to(canvas.cr(), x, y);
    }
  }
  // Stroking also clears the path. Otherwise the first arc would be joined to the end of the line
  // and filled with it.
  cairo_stroke(canvas.cr());
  for (const auto& [day, wis] : points) {
    cairo_arc(canvas.cr(), px(day), py(wis), 2.2, 0, 2 * M_PI);
    cairo_fill(canvas.cr());
  }
}

}  // namespace

// Takes the points from wis_panels, stacks the panels top to bottom on a shared date axis, gives
// each its own WIS scale, then adds one legend and writes the file.
void plot_wis(const ScoredSet& model, const ScoredSet& baseline, const std::string& path,
              const std::map<std::string, std::string>& location_names) {
  const auto panels = wis_panels(model, baseline);
  // At least one panel's height is kept when there is nothing to draw. Three panels give 90 + 3 *
  // 280 = 930 pixels.
  const int count = std::max<int>(1, static_cast<int>(panels.size()));
  const int height = static_cast<int>(kTop + kBottom) + count * (kPanelHeight + static_cast<int>(kGap));
  Canvas canvas(kWidth, height);
  canvas.colour({0, 0, 0});
  canvas.text(kLeft, 28,
              fmt::format("WIS by reference date: {} (lines by horizon), {} (dashed, mean over horizons)", model.name,
                          baseline.name),
              16);
  double first = 0, last = 1;
  std::set<double> days;
  for (const ScoredTask& t : model.tasks) days.insert(day_number(t.task.reference_date));
  if (!days.empty()) {
    first = *days.begin();
    // With a single reference date the range is widened to one day, so px does not divide by zero.
    last = std::max(*days.rbegin(), first + 1);
  }
  const double plot_width = kWidth - kLeft - kRight;
  const auto px = [&](double day) { return kLeft + (day - first) / (last - first) * plot_width; };
  int index = 0;
  for (const auto& [location, panel] : panels) {
    const double top = kTop + index * (kPanelHeight + kGap);
    // The last 20 pixels of the panel height are left for the date labels.
    const double bottom = top + kPanelHeight - 20;
    double highest = 0;
    for (const auto& [h, line] : panel.by_horizon) {
      for (const auto& p : line.points) highest = std::max(highest, p.second);
    }
    for (const auto& p : panel.baseline.points) highest = std::max(highest, p.second);
    // A panel whose scores are all 0 still needs a positive scale for tick_step and for the
    // division in py.
    if (!(highest > 0)) highest = 1;
    const double step = tick_step(highest, 4);
    // Rounded up to a whole number of steps so the top grid line bounds the data: a highest WIS of
    // 37 gives step 10 and ceiling 40.
    const double ceiling = std::ceil(highest / step) * step;
    // Cairo's y grows downwards, so WIS 0 maps to `bottom` and the ceiling to `top`.
    const auto py = [&](double wis) { return bottom - wis / ceiling * (bottom - top); };
    // frame, grid and labels
    cairo_set_line_width(canvas.cr(), 1);
    // The extra half step keeps the top grid line when repeated addition lands slightly above the
    // ceiling.
    for (double v = 0; v <= ceiling + step / 2; v += step) {
      canvas.colour({0.88, 0.88, 0.88});
      cairo_move_to(canvas.cr(), kLeft, py(v));
      cairo_line_to(canvas.cr(), kLeft + plot_width, py(v));
      cairo_stroke(canvas.cr());
      canvas.colour({0.2, 0.2, 0.2});
      canvas.text(kLeft - 8, py(v) + 4, fmt::format("{:g}", v), 11, 1);
    }
    std::size_t k = 0;
    for (double day : days) {
      // Labels every fourth reference date, starting with the first, to keep the labels apart.
      if (k++ % 4 != 0) continue;
      canvas.colour({0.2, 0.2, 0.2});
      const core::Date d{std::chrono::days(static_cast<int>(day))};
      canvas.text(px(day), bottom + 15, core::format_date(core::to_datetime(d)), 10, 0.5);
    }
    canvas.colour({0, 0, 0});
    const auto named = location_names.find(location);
    const bool has_name = named != location_names.end() && named->second != location;
    canvas.text(kLeft + 6, top + 14, has_name ? fmt::format("{} ({})", named->second, location) : location, 14);
    cairo_rectangle(canvas.cr(), kLeft, top, plot_width, bottom - top);
    cairo_stroke(canvas.cr());
    // baseline dashed, then the model's horizons
    const double dash[] = {6, 4};
    cairo_set_dash(canvas.cr(), dash, 2, 0);
    cairo_set_line_width(canvas.cr(), 1.5);
    canvas.colour(kBaselineColour);
    draw_line(canvas, panel.baseline, px, py);
    // The dash would otherwise carry over to the horizon lines and to the next panel's frame and
    // grid.
    cairo_set_dash(canvas.cr(), nullptr, 0, 0);
    int colour = 0;
    for (const auto& [h, line] : panel.by_horizon) {
      canvas.colour(kHorizonColours[colour++ % std::size(kHorizonColours)]);
      draw_line(canvas, line, px, py);
    }
    ++index;
  }
  // legend
  int row = 0;
  std::set<int> horizons;
  for (const ScoredTask& t : model.tasks) horizons.insert(t.task.horizon);
  for (int h : horizons) {
    canvas.colour(kHorizonColours[row % std::size(kHorizonColours)]);
    cairo_rectangle(canvas.cr(), kWidth - kRight + 20, kTop + 10 + row * 20, 18, 4);
    cairo_fill(canvas.cr());
    canvas.colour({0, 0, 0});
    canvas.text(kWidth - kRight + 44, kTop + 16 + row * 20, fmt::format("horizon {}", h), 12);
    ++row;
  }
  // `row` now equals the number of horizons, which puts the baseline entry just below the last of
  // them.
  canvas.colour(kBaselineColour);
  cairo_rectangle(canvas.cr(), kWidth - kRight + 20, kTop + 10 + row * 20, 18, 2);
  cairo_fill(canvas.cr());
  canvas.colour({0, 0, 0});
  canvas.text(kWidth - kRight + 44, kTop + 16 + row * 20, "baseline", 12);
  canvas.save(path);
}

}  // namespace scoring
