/*
 * Turns a finished forecast run into pictures drawn with cairo. A run folder is read into a
 * ForecastPicture, whose quantile table is regrouped into one record per date when a panel is
 * drawn. One panel routine serves both the single page and the overview grid; it works in points
 * and takes a scale for fonts and marks, so the same drawing code feeds PNG and PDF. Colour, font,
 * dash and path live in the shared cairo context, so the order of calls matters throughout. Pages
 * are written to a temporary name and renamed once complete.
 */
#include "forecast/forecast_picture.hpp"

#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>

#include "core/csv.hpp"
#include "core/errors.hpp"
#include "core/number_format.hpp"
#include "definition/parser.hpp"
#include "definition/truth.hpp"
#include "platform/json_reader.hpp"

namespace forecast {

namespace {

namespace fs = std::filesystem;

// Components run from 0 to 1, the range cairo takes; opacity is given separately in set().
struct Rgb {
  double r, g, b;
};
constexpr Rgb kObserved{0.13, 0.13, 0.13};
constexpr Rgb kHistory{0.45, 0.45, 0.45};
constexpr Rgb kForecast{0.12, 0.48, 0.45};
constexpr Rgb kReference{0.75, 0.22, 0.17};

// The colour stays in the context for every later fill, stroke and text until the next call, which
// is why drawing steps set their own before they start.
void set(cairo_t* cr, Rgb c, double alpha = 1.0) { cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha); }

std::string date_text(core::Date d) { return core::format_date(core::to_datetime(d)); }

// Per date, the levels the picture needs.
struct Week {
  core::Date date;
  // NAN marks a level the table does not give for this date; the drawing code tests with isfinite
  // and leaves such values out.
  double q025 = NAN, q25 = NAN, q50 = NAN, q75 = NAN, q975 = NAN;
};

// Pivots the long table, with one row per date and level, into one Week per date. It works on its
// own copy because the conversions below change columns in place, and the caller's picture is
// const.
std::vector<Week> weeks_of(const core::Table& quantiles) {
  core::Table q = quantiles;
  if (q.num_rows() == 0) return {};
  // Only text columns are converted, so a table read from CSV and one already holding dates and
  // numbers both work.
  if (std::holds_alternative<core::TextColumn>(*q.columns.get("target_end_date"))) {
    q.convert_to_dates("target_end_date", "forecast table");
  }
  if (std::holds_alternative<core::TextColumn>(*q.columns.get("output_type_id"))) {
    q.convert_to_numbers("output_type_id", "forecast table");
  }
  if (std::holds_alternative<core::TextColumn>(*q.columns.get("value")))
    q.convert_to_numbers("value", "forecast table");
  std::map<core::Date, Week> by_date;
  const auto& dates = q.dates("target_end_date");
  const auto& levels = q.numbers("output_type_id");
  const auto& values = q.numbers("value");
  for (std::size_t r = 0; r < dates.size(); ++r) {
    // The first row of a date creates a Week with all levels NAN and later rows fill it in, so
    // rows may come in any order. If a level occurs twice for a date, the last row wins.
    Week& w = by_date[core::floor_to_day(dates[r])];
    w.date = core::floor_to_day(dates[r]);
    const double level = levels[r];
    // Levels are compared with a tolerance because they are floating-point values. A level that is
    // not among the five, such as 0.1, matches nothing and is ignored.
    const auto near = [&](double l) { return std::fabs(level - l) < 1e-9; };
    if (near(0.025)) w.q025 = values[r];
    if (near(0.25)) w.q25 = values[r];
    if (near(0.5)) w.q50 = values[r];
    if (near(0.75)) w.q75 = values[r];
    if (near(0.975)) w.q975 = values[r];
  }
  std::vector<Week> out;
  // The map hands the weeks over in ascending date order, which the bands and lines rely on since
  // they join neighbours as they come.
  for (const auto& [date, week] : by_date) out.push_back(week);
  return out;
}

// Rounds span / count up to 1, 2, 2.5, 5 or 10 times a power of ten. For a span of 1080 and a
// count of 5 the raw step is 216 and the power 100; 200 is too small, so the step is 250.
double nice_step(double span, int count) {
  // Written as a negation so that NaN is caught along with zero and negative spans, none of which
  // has a usable logarithm.
  if (!(span > 0)) return 1.0;
  const double raw = span / count;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    if (raw <= m * power) return m * power;
  }
  return 10.0 * power;
}

// Whole numbers from 1000 up are grouped by thousands; everything else goes through format_number.
std::string tick_text(double v) {
  if (std::fabs(v) >= 1000 && std::fabs(v - std::round(v)) < 1e-9) {
    // 12000 -> 12,000: admissions counts read better grouped
    std::string digits = std::to_string(static_cast<long long>(std::llround(std::fabs(v))));
    // Commas go in from the right, so an insertion never shifts a position still to come: 1234567
    // becomes 1234,567 and then 1,234,567.
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
      digits.insert(static_cast<std::size_t>(at), ",");
    return (v < 0 ? "-" : "") + digits;
  }
  std::string s = core::format_number(v);
  // A trailing ".0" is cut, so 250.0 is shown as 250.
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

void text_at(cairo_t* cr, double x, double y, const std::string& text, double align_x = 0.0, double align_y = 0.0) {
  cairo_text_extents_t e;
  cairo_text_extents(cr, text.c_str(), &e);
  cairo_move_to(cr, x - align_x * e.width - e.x_bearing, y + align_y * e.height);
  cairo_show_text(cr, text.c_str());
}

// One panel in the rectangle (x, y, w, h), in points; `s` scales fonts and marks.
void draw_panel(cairo_t* cr, double x, double y, double w, double h, const ForecastPicture& p, double s, bool legend) {
  const std::vector<Week> weeks = weeks_of(p.quantiles);
  // The margins hold what stands outside the plot: value labels and the turned axis label on the
  // left, the title above, dates and the axis label below.
  const double left = x + 58 * s, right = x + w - 32 * s, top = y + 26 * s, bottom = y + h - 38 * s;

  // x range: the quantile dates, with the observed weeks of the same span and four weeks before
  double x0 = std::numeric_limits<double>::infinity(), x1 = -x0, y1 = 0;
  const auto day_number = [](core::Date d) { return static_cast<double>(d.time_since_epoch().count()); };
  for (const auto& wk : weeks) {
    x0 = std::min(x0, day_number(wk.date));
    x1 = std::max(x1, day_number(wk.date));
    // The top of the scale follows the 97.5 % level and the median; the other levels are expected
    // to lie below, and missing values are skipped.
    for (double v : {wk.q975, wk.q50}) {
      if (std::isfinite(v)) y1 = std::max(y1, v);
    }
  }
  // Without any quantile rows x0 is still infinite. With a reference date, the range then runs
  // from 70 days before it to 28 days after it, before the widening below.
  if (!std::isfinite(x0)) {
    x0 = p.reference_date ? day_number(*p.reference_date) - 70 : 0;
    x1 = x0 + 98;
  }
  x0 -= 28;
  std::vector<std::pair<double, double>> points;
  for (const auto& [date, value] : p.observed) {
    const double d = day_number(date);
    // Points outside the range are dropped before they can raise y1, so an old peak that is not
    // shown does not flatten the visible curves.
    if (d < x0 || d > x1 || !std::isfinite(value)) continue;
    points.emplace_back(d, value);
    y1 = std::max(y1, value);
  }
  if (p.reference_date) x1 = std::max(x1, day_number(*p.reference_date));
  // The margin is taken from the range before either end moves, so both sides get the same, and
  // marks on the first and last date are not cut in half by the clip.
  const double pad = 0.02 * (x1 - x0);
  x0 -= pad;
  x1 += pad;
  // With nothing above zero to show, a height of 1 keeps py() from dividing by zero.
  if (!(y1 > 0)) y1 = 1;
  // Leaves 8 % of headroom, then rounds the top up to a whole step: a maximum of 1000 gives 1080,
  // a step of 250 and an axis ending at 1250.
  const double ystep = nice_step(y1 * 1.08, 5);
  y1 = std::ceil(y1 * 1.08 / ystep) * ystep;
  // The division is sound even for a single date, because x0 has been moved back by 28 days and so
  // lies below x1.
  const auto px = [&](double d) { return left + (d - x0) / (x1 - x0) * (right - left); };
  const auto py = [&](double v) { return bottom - v / y1 * (bottom - top); };

  // title
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 11 * s);
  set(cr, {0, 0, 0});
  const std::string title = p.location + (p.reference_date ? ", reference date " + date_text(*p.reference_date)
                                                           : ", forecast from " + date_text(p.forecast_start));
  text_at(cr, (left + right) / 2, y + 15 * s, title, 0.5);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

  // y grid and ticks
  cairo_set_font_size(cr, 8 * s);
  cairo_set_line_width(cr, 0.5 * s);
  // The small slack keeps the top grid line when repeated addition of the step ends a hair above
  // y1.
  for (double v = 0; v <= y1 + 1e-9; v += ystep) {
    set(cr, {0.9, 0.9, 0.9});
    cairo_move_to(cr, left, py(v));
    cairo_line_to(cr, right, py(v));
    cairo_stroke(cr);
    set(cr, {0, 0, 0});
    text_at(cr, left - 4 * s, py(v), tick_text(v), 1.0, 0.5);
  }
  // x ticks on the data's own dates (the weeks of the forecast table), every k-th, one of them
  // on the reference date
  std::vector<core::Date> dates;
  for (const auto& wk : weeks) dates.push_back(wk.date);
  for (const auto& [date, value] : p.observed) {
    if (day_number(date) >= x0 && day_number(date) <= x1) dates.push_back(date);
  }
  if (p.reference_date) dates.push_back(*p.reference_date);
  // Forecast and observed weeks often share dates, and unique() removes only neighbouring repeats,
  // so the sort must come first.
  std::sort(dates.begin(), dates.end());
  dates.erase(std::unique(dates.begin(), dates.end()), dates.end());
  // Allows 62 scaled points per date label, and at least two labels. On the single page the plot
  // is 577.5 points wide and a label takes 89.9, so six fit.
  const int fit = std::max(2, static_cast<int>((right - left) / (62 * s)));
  // Division rounded up: 20 dates with room for six give (20 + 5) / 6 = 4, a label on every fourth
  // week.
  const int every = std::max<int>(
      1, static_cast<int>((dates.size() + static_cast<std::size_t>(fit) - 1) / static_cast<std::size_t>(fit)));
  const core::Date anchor = p.reference_date ? *p.reference_date : p.forecast_start;
  for (core::Date d : dates) {
    const long weeks_away = static_cast<long>((d - anchor).count()) / 7;
    // The remainder of a negative number is negative in C++, so it is folded back into 0 to every
    // - 1. With every = 4, a date 8 weeks before the anchor gives 0 and is labelled, one 3 weeks
    // before gives 1 and is not.
    if (((weeks_away % every) + every) % every != 0) continue;
    set(cr, {0, 0, 0});
    cairo_move_to(cr, px(day_number(d)), bottom);
    cairo_line_to(cr, px(day_number(d)), bottom + 3 * s);
    cairo_stroke(cr);
    text_at(cr, px(day_number(d)), bottom + 12 * s, date_text(d), 0.5);
  }
  set(cr, {0, 0, 0});
  cairo_rectangle(cr, left, top, right - left, bottom - top);
  cairo_stroke(cr);

  // axis labels
  cairo_set_font_size(cr, 9 * s);
  text_at(cr, (left + right) / 2, y + h - 6 * s, "Date", 0.5);
  // Moving the origin to the label's centre and turning a quarter anticlockwise lets text_at
  // centre it at (0, 0), reading upwards. The restore undoes both, or all later coordinates would
  // be turned too.
  cairo_save(cr);
  cairo_translate(cr, x + 11 * s, (top + bottom) / 2);
  cairo_rotate(cr, -M_PI / 2);
  text_at(cr, 0, 0, p.y_label, 0.5, 0.5);
  cairo_restore(cr);

  // Everything up to the matching restore is clipped to the plot rectangle, so no band, line or
  // dot spills over the tick labels.
  cairo_save(cr);
  cairo_rectangle(cr, left, top, right - left, bottom - top);
  cairo_clip(cr);
  // The member pointers choose which two levels bound the band. The outline runs forward along the
  // lower level and back along the upper one; a week lacking either is left out and the band spans
  // the gap.
  const auto band = [&](const std::vector<Week>& part, double Week::*low, double Week::*high, Rgb c, double alpha) {
    std::vector<const Week*> ok;
    for (const auto& wk : part) {
      if (std::isfinite(wk.*low) && std::isfinite(wk.*high)) ok.push_back(&wk);
    }
    // The path below starts at ok[0], so there must be at least one complete week.
    if (ok.empty()) return;
    cairo_move_to(cr, px(day_number(ok[0]->date)), py(ok[0]->*low));
    for (const Week* wk : ok) cairo_line_to(cr, px(day_number(wk->date)), py(wk->*low));
    for (auto it = ok.rbegin(); it != ok.rend(); ++it) cairo_line_to(cr, px(day_number((*it)->date)), py((*it)->*high));
    cairo_close_path(cr);
    set(cr, c, alpha);
    cairo_fill(cr);
  };
  // Joins the finite medians; the first of them starts the path, whichever week it is in, and a
  // missing one is bridged by a straight piece.
  const auto line = [&](const std::vector<Week>& part, Rgb c, double width, bool dashed) {
    bool first = true;
    for (const auto& wk : part) {
      if (!std::isfinite(wk.q50)) continue;
      if (first) {
        cairo_move_to(cr, px(day_number(wk.date)), py(wk.q50));
      } else {
        cairo_line_to(cr, px(day_number(wk.date)), py(wk.q50));
      }
      first = false;
    }
    set(cr, c);
    cairo_set_line_width(cr, width * s);
    const double dash[] = {4 * s, 2.5 * s};
    // A dash count of 0 means a solid line. The pattern is cleared after the stroke because it
    // would otherwise carry over to later strokes.
    cairo_set_dash(cr, dash, dashed ? 2 : 0, 0);
    cairo_stroke(cr);
    cairo_set_dash(cr, nullptr, 0, 0);
  };
  std::vector<Week> history, ahead;
  for (const auto& wk : weeks) {
    if (wk.date <= p.forecast_start) history.push_back(wk);
    // the forecast's bands start from the last fitted week, so the two parts join
    if (wk.date >= p.forecast_start) ahead.push_back(wk);
  }
  // Later drawing covers earlier: wide bands first, the narrower ones on them, then medians,
  // observed dots and the reference line on top.
  band(history, &Week::q025, &Week::q975, kHistory, 0.18);
  band(history, &Week::q25, &Week::q75, kHistory, 0.3);
  band(ahead, &Week::q025, &Week::q975, kForecast, 0.22);
  band(ahead, &Week::q25, &Week::q75, kForecast, 0.4);
  line(history, kHistory, 1.2, true);
  line(ahead, kForecast, 1.6, false);
  set(cr, kObserved);
  for (const auto& [d, v] : points) {
    cairo_arc(cr, px(d), py(v), 1.8 * s, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  if (p.reference_date) {
    set(cr, kReference);
    cairo_set_line_width(cr, 1.0 * s);
    const double dash[] = {3 * s, 2 * s};
    cairo_set_dash(cr, dash, 2, 0);
    cairo_move_to(cr, px(day_number(*p.reference_date)), top);
    cairo_line_to(cr, px(day_number(*p.reference_date)), bottom);
    cairo_stroke(cr);
    cairo_set_dash(cr, nullptr, 0, 0);
  }
  // Lifts the clip; the saved state also brings back the line width and colour from before the
  // plot.
  cairo_restore(cr);

  if (!legend) return;
  struct Entry {
    const char* text;
    int kind;  // 0 dot, 1 solid line, 2 dashed line, 3 band, 4 reference
    Rgb colour;
    double alpha;
  };
  // The 50 % band is drawn over the 95 % band, so the forecast's opacities combine to 1 - 0.78 *
  // 0.6 = 0.53; the legend swatch, which has no band beneath it, uses 0.55 to look alike.
  const Entry entries[] = {
      {"Observed", 0, kObserved, 1},
      {"Fitted history, median", 2, kHistory, 1},
      {"Fitted history, 50 % / 95 %", 3, kHistory, 0.3},
      {"Forecast median", 1, kForecast, 1},
      {"Forecast 50 % band", 3, kForecast, 0.55},
      {"Forecast 95 % band", 3, kForecast, 0.22},
      {"Reference date", 4, kReference, 1},
  };
  cairo_set_font_size(cr, 8 * s);
  const double lx = left + 8 * s, row = 11 * s;
  double ly = top + 8 * s;
  set(cr, {1, 1, 1}, 0.85);
  // The row counts 7 and 6 are the number of entries with and without the reference date, so they
  // must change together with the list above.
  cairo_rectangle(cr, lx - 4 * s, ly - 4 * s, 150 * s, row * (p.reference_date ? 7 : 6) + 4 * s);
  cairo_fill(cr);
  for (const auto& e : entries) {
    if (e.kind == 4 && !p.reference_date) continue;
    const double my = ly + row / 2;
    set(cr, e.colour, e.alpha);
    cairo_set_line_width(cr, 1.4 * s);
    if (e.kind == 0) {
      cairo_arc(cr, lx + 8 * s, my, 1.8 * s, 0, 2 * M_PI);
      cairo_fill(cr);
    } else if (e.kind == 3) {
      cairo_rectangle(cr, lx, my - 3.5 * s, 16 * s, 7 * s);
      cairo_fill(cr);
    } else {
      const double dash[] = {3 * s, 2 * s};
      cairo_set_dash(cr, dash, e.kind == 1 ? 0 : 2, 0);
      cairo_move_to(cr, lx, my);
      cairo_line_to(cr, lx + 16 * s, my);
      cairo_stroke(cr);
      cairo_set_dash(cr, nullptr, 0, 0);
    }
    set(cr, {0, 0, 0});
    // The text sits slightly above full centring, at 0.35 of its height below the row's middle.
    text_at(cr, lx + 22 * s, my, e.text, 0.0, 0.35);
    ly += row;
  }
}

// Draws `draw` (in points, on a page of `width` x `height` points) into a PNG at `dpi`.
template <typename Draw>
void png_page(const std::string& path, double width, double height, double dpi, Draw draw) {
  // A point is 1/72 inch, so at 144 dpi the scale is 2 and each point covers two pixels; draw()
  // goes on working in points.
  const double scale = dpi / 72.0;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width * scale),
                                                        static_cast<int>(height * scale));
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, scale, scale);
  // A new ARGB image is fully transparent, so the page is painted white before anything is drawn.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  draw(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  // Writing beside the target and renaming means a failed write leaves an earlier picture at
  // `path` as it was.
  const std::string temporary = path + ".tmp";
  const bool written = cairo_surface_write_to_png(surface, temporary.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  std::error_code ec;
  if (!written) {
    // The error_code form does not throw, so a failed removal cannot hide the error raised next.
    fs::remove(temporary, ec);
    throw core::RuntimeError("Cannot write " + path);
  }
  fs::rename(temporary, path, ec);
  if (ec) throw core::RuntimeError("Cannot write " + path + ": " + ec.message());
}

// PDF surfaces are measured in points, so no scaling is needed here, unlike for the PNG.
template <typename Draw>
void pdf_page(const std::string& path, double width, double height, Draw draw) {
  const std::string temporary = path + ".tmp";
  cairo_surface_t* surface = cairo_pdf_surface_create(temporary.c_str(), width, height);
  cairo_t* cr = cairo_create(surface);
  draw(cr);
  cairo_show_page(cr);
  cairo_destroy(cr);
  // Finishing writes the rest of the document, so the status is read only after it; checked
  // earlier, it would miss errors from that last step.
  cairo_surface_finish(surface);
  const bool ok = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  std::error_code ec;
  if (!ok) {
    fs::remove(temporary, ec);
    throw core::RuntimeError("Cannot write " + path);
  }
  fs::rename(temporary, path, ec);
  if (ec) throw core::RuntimeError("Cannot write " + path + ": " + ec.message());
}

// Lets a value that is not text, such as a numeric location code, serve as a label or key.
std::string text_of(const core::TreeValue& value) { return value.is_text() ? value.as_text() : value.to_text(); }

// The definition may hold a date, a date with a time or a text; the time of day is dropped. Any
// other kind is refused, with `what` naming the key in the message.
core::Date date_of(const core::TreeValue& value, const std::string& what) {
  if (value.is_date()) return value.as_date();
  if (value.is_datetime()) return core::floor_to_day(value.as_datetime());
  if (value.is_text()) return core::floor_to_day(core::parse_datetime_or_throw(value.as_text()));
  throw core::InvalidValueError(what + " must be a date, got " + value.to_text());
}

}  // namespace

// Only the first letter counts, so W-SAT is read like W. An empty code has no front() to read and
// gets the general label, as does any other letter.
std::string counted_label(const std::string& frequency) {
  const char unit = frequency.empty() ? '\0' : frequency.front();
  if (unit == 'W') return "Weekly hospital admissions";
  if (unit == 'D') return "Daily hospital admissions";
  if (unit == 'M') return "Monthly hospital admissions";
  return "Hospital admissions";
}

ForecastPicture picture_of_run(const std::string& folder, std::optional<core::Date> reference_date) {
  auto parser = definition::SimulationDefinitionParser::from_yaml((fs::path(folder) / "definition.yaml").string());
  ForecastPicture picture;
  picture.reference_date = reference_date;
  const core::TreeValue location = parser.get({"sim_settings", "sim_params", "location"});
  const std::string type = text_of(core::deep_get(location, {"type"}));
  picture.location = text_of(core::deep_get(location, {"value"}));
  if (type == "file") {
    // For type "file" the value is a path inside the run folder, and the name to show is taken
    // from that JSON file. The path is built before picture.location is overwritten with the name.
    const std::string file = (fs::path(folder) / picture.location).string();
    picture.location = text_of(core::deep_get(platform::read_json_file(file), {"location", "name"}));
  }
  picture.forecast_start = date_of(parser.get({"sim_settings", "sim_params", "end_date"}), "end_date");
  const std::string frequency = text_of(parser.get({"calibration", "truth_data", "frequency"}));
  picture.y_label = counted_label(frequency);

  const std::string forecast_path = (fs::path(folder) / "forecast.csv").string();
  picture.quantiles = core::Table::from_csv(core::read_text_file(forecast_path), forecast_path);

  const std::string truth_path = parser.parse_truth_data_path();
  core::Table truth = definition::import_truth_data(truth_path);
  if (definition::check_columns(truth)) {
    const core::TreeValue key = parser.get({"calibration", "truth_data", "location"});
    // a file of several places shows only the run's own rows; one it cannot pick shows none
    if (!definition::select_truth_location(truth, key.is_null() ? "" : text_of(key), "", truth_path).empty()) {
      truth = truth.take_rows({});
    }
    const auto& dates = truth.dates("date");
    const auto& values = truth.numbers("value");
    for (std::size_t r = 0; r < dates.size(); ++r) {
      // Only NaN is left out here; points outside the plotted range are dropped when the panel is
      // drawn, since the range depends on the quantiles.
      if (!std::isnan(values[r])) picture.observed.emplace_back(core::floor_to_day(dates[r]), values[r]);
    }
  }
  return picture;
}

void save_forecast_png(const ForecastPicture& picture, const std::string& path, int dots_per_inch) {
  const double width = 10 * 72.0, height = 6 * 72.0;
  png_page(path, width, height, dots_per_inch,
           [&](cairo_t* cr) { draw_panel(cr, 6, 6, width - 12, height - 12, picture, 1.45, true); });
}

void save_overview(const std::vector<ForecastPicture>& pictures, const std::string& title, const std::string& png_path,
                   const std::string& pdf_path) {
  // An empty list counts as one panel, which gives a page with just the title and keeps `columns`
  // from being zero in the division below.
  const std::size_t n = std::max<std::size_t>(1, pictures.size());
  // One or two pictures share a row, three or four use two columns, more use three. Five pictures
  // give three columns and (5 + 2) / 3 = 2 rows.
  const std::size_t columns = n <= 2 ? n : (n <= 4 ? 2 : 3);
  const std::size_t rows = (n + columns - 1) / columns;
  const double panel_w = 340, panel_h = 230, head = 34;
  const double width = panel_w * static_cast<double>(columns), height = head + panel_h * static_cast<double>(rows);
  // One drawing serves both outputs, since each page type hands it a context measured in points.
  const auto draw = [&](cairo_t* cr) {
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 14);
    set(cr, {0, 0, 0});
    text_at(cr, width / 2, 22, title, 0.5);
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      // panels fill the grid row by row: panel i stands in row i / columns (a whole division)
      const std::size_t row = i / columns, column = i % columns;
      const double x = panel_w * static_cast<double>(column);
      const double y = head + panel_h * static_cast<double>(row);
      // Only the first panel carries the legend, because the colours mean the same in all of them.
      draw_panel(cr, x + 4, y + 4, panel_w - 8, panel_h - 8, pictures[i], 0.9, i == 0);
    }
  };
  if (!png_path.empty()) png_page(png_path, width, height, 200, draw);
  if (!pdf_path.empty()) pdf_page(pdf_path, width, height, draw);
}

}  // namespace forecast
