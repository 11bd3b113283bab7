/*
 * Scores a set of forecasts and a baseline against the same observed values, then writes two CSV
 * tables and a plot and prints a short summary. Reading and scoring finish before the output
 * folder is created, so a baseline that cannot be read leaves no new folder behind. The summary
 * rows are computed once and feed both summary.csv and the printed lines, which keeps the two in
 * agreement.
 */
#include "scoring/backtest_report.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "core/csv.hpp"
#include "core/errors.hpp"
#include "scoring/task_scores.hpp"

namespace scoring {
namespace {

void report(const ScoredSet& model, const ScoredSet& baseline, const std::vector<SummaryRow>& rows,
            std::ostream& progress) {
  for (const ScoredSet* set : {&model, &baseline}) {
    progress << fmt::format("{}: {} tasks scored, {} without an observed value\n", set->name, set->tasks.size(),
                            set->unobserved);
  }
  for (const auto& r : rows) {
    // Just the rows over all locations are printed; those of single locations are found in
    // summary.csv.
    if (r.location != "all") continue;
    progress << fmt::format(
        "horizon {:>3}: tasks {:>4}  WIS {:>10.2f}  relative WIS {:.3f} ({} shared)  coverage 50% {:.2f}  95% "
        "{:.2f}\n",
        r.horizon, r.tasks, r.wis, r.relative.ratio, r.relative.shared_tasks, r.coverage_50, r.coverage_95);
  }
}

}  // namespace

void write_backtest_report(const ForecastSet& forecasts, const TruthByLocation& truth, const std::string& baseline,
                           const std::string& out, std::ostream& progress,
                           const std::map<std::string, std::string>& location_names) {
  namespace fs = std::filesystem;
  if (forecasts.other_output_rows > 0) {
    progress << fmt::format("{}: {} rows of other output types than quantile left out\n", forecasts.name,
                            forecasts.other_output_rows);
  }
  ForecastSet baseline_forecasts;
  // The word "flat" selects the built-in baseline; any other text is handed to read_hub_forecasts
  // as the place to read from.
  if (baseline == "flat") {
    BaselineSet built = flat_baseline_forecasts(forecasts.forecasts, truth);
    if (built.without_data > 0) {
      progress << fmt::format("flat baseline: {} location and reference date pairs have no value a week before\n",
                              built.without_data);
    }
    baseline_forecasts = std::move(built.forecasts);
  } else {
    baseline_forecasts = read_hub_forecasts(baseline);
  }
  const ScoredSet model = score_forecasts(forecasts, truth);
  const ScoredSet scored_baseline = score_forecasts(baseline_forecasts, truth);
  const auto rows = summarise(model, scored_baseline);

  std::error_code ec;
  fs::create_directories(out, ec);
  // Tests ec and not the return value, because create_directories also returns false when the
  // folder already exists.
  if (ec) throw core::RuntimeError(fmt::format("Cannot create the folder {}: {}", out, ec.message()));
  const fs::path folder(out);
  core::write_file_atomically((folder / "scores.csv").string(), scores_csv({&model, &scored_baseline}));
  core::write_file_atomically((folder / "summary.csv").string(), summary_csv(rows));
  const std::string plot = (folder / "wis.png").string();
  // The plot is drawn under a temporary name and renamed once complete, so a failure while drawing
  // leaves an earlier wis.png as it was.
  const std::string partial = plot + ".partial";
  plot_wis(model, scored_baseline, partial, location_names);
  fs::rename(partial, plot, ec);
  if (ec) throw core::RuntimeError(fmt::format("Cannot write {}: {}", plot, ec.message()));
  // Runs after the rename, so the scores are printed once all three files are in place.
  report(model, scored_baseline, rows, progress);
  progress << "wrote " << (folder / "scores.csv").string() << ", summary.csv and wis.png" << std::endl;
}

}  // namespace scoring
