// forecast_backtest: scores hub-format forecasts against the truth, beside a baseline (the
// built-in flat baseline or another folder of hub-format forecasts), and writes the per-task
// scores, a summary by location and horizon with the relative WIS, and a plot of the WIS.
#include <getopt.h>

#include <filesystem>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "core/csv.hpp"
#include "core/errors.hpp"
#include "scoring/hub_files.hpp"
#include "scoring/task_scores.hpp"

namespace {

constexpr const char* kUsage =
    "usage: forecast_backtest [-h] --forecasts DIR --truth FILE [--baseline flat|DIR] --out DIR\n";

constexpr const char* kHelp =
    "\noptions:\n"
    "  -h, --help            show this help message and exit\n"
    "  --forecasts DIR       hub-format forecast files (a file, or a folder of .csv files)\n"
    "  --truth FILE          hub target data: date,value,location (a file, or a folder of .csv files)\n"
    "  --baseline flat|DIR   the baseline of the relative WIS: 'flat' (default) builds the flat\n"
    "                        baseline from the truth up to each reference date - 7 days; a path\n"
    "                        reads hub-format baseline forecasts\n"
    "  --out DIR             folder for scores.csv, summary.csv and wis.png (created if needed)\n";

int usage_error(const std::string& message) {
  std::cerr << kUsage << "forecast_backtest: error: " << message << "\n";
  return 2;
}

struct Options {
  std::string forecasts, truth, baseline = "flat", out;
};

void report(const scoring::ScoredSet& model, const scoring::ScoredSet& baseline,
            const std::vector<scoring::SummaryRow>& rows) {
  std::cerr << fmt::format("{}: {} tasks scored, {} without an observed value\n", model.name, model.tasks.size(),
                           model.unobserved);
  std::cerr << fmt::format("{}: {} tasks scored, {} without an observed value\n", baseline.name, baseline.tasks.size(),
                           baseline.unobserved);
  for (const auto& r : rows) {
    if (r.location != "all") continue;
    std::cerr << fmt::format(
        "horizon {:>3}: tasks {:>4}  WIS {:>10.2f}  relative WIS {:.3f} ({} shared)  coverage 50% {:.2f}  95% {:.2f}\n",
        r.horizon, r.tasks, r.wis, r.relative.ratio, r.relative.shared_tasks, r.coverage_50, r.coverage_95);
  }
}

int run(const Options& options) {
  namespace fs = std::filesystem;
  const scoring::TruthByLocation truth = scoring::read_hub_truth(options.truth);
  const scoring::ForecastSet forecasts = scoring::read_hub_forecasts(options.forecasts);
  if (forecasts.other_output_rows > 0) {
    std::cerr << fmt::format("{}: {} rows of other output types than quantile left out\n", forecasts.name,
                             forecasts.other_output_rows);
  }
  scoring::ForecastSet baseline_forecasts;
  if (options.baseline == "flat") {
    scoring::BaselineSet built = scoring::flat_baseline_forecasts(forecasts.forecasts, truth);
    if (built.without_data > 0) {
      std::cerr << fmt::format("flat baseline: {} location and reference date pairs have no value a week before\n",
                               built.without_data);
    }
    baseline_forecasts = std::move(built.forecasts);
  } else {
    baseline_forecasts = scoring::read_hub_forecasts(options.baseline);
  }
  const scoring::ScoredSet model = scoring::score_forecasts(forecasts, truth);
  const scoring::ScoredSet baseline = scoring::score_forecasts(baseline_forecasts, truth);
  const auto rows = scoring::summarise(model, baseline);

  std::error_code ec;
  fs::create_directories(options.out, ec);
  if (ec) throw core::RuntimeError(fmt::format("Cannot create the folder {}: {}", options.out, ec.message()));
  const fs::path out(options.out);
  core::write_file_atomically((out / "scores.csv").string(), scoring::scores_csv({&model, &baseline}));
  core::write_file_atomically((out / "summary.csv").string(), scoring::summary_csv(rows));
  const std::string plot = (out / "wis.png").string();
  const std::string partial = plot + ".partial";
  scoring::plot_wis(model, baseline, partial);
  fs::rename(partial, plot, ec);
  if (ec) throw core::RuntimeError(fmt::format("Cannot write {}: {}", plot, ec.message()));
  report(model, baseline, rows);
  std::cerr << "wrote " << (out / "scores.csv").string() << ", summary.csv and wis.png\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  static const option long_options[] = {{"forecasts", required_argument, nullptr, 'f'},
                                        {"truth", required_argument, nullptr, 't'},
                                        {"baseline", required_argument, nullptr, 'b'},
                                        {"out", required_argument, nullptr, 'o'},
                                        {"help", no_argument, nullptr, 'h'},
                                        {nullptr, 0, nullptr, 0}};
  opterr = 0;
  Options options;
  for (int c; (c = getopt_long(argc, argv, "+h", long_options, nullptr)) != -1;) {
    switch (c) {
      case 'f':
        options.forecasts = optarg;
        break;
      case 't':
        options.truth = optarg;
        break;
      case 'b':
        options.baseline = optarg;
        break;
      case 'o':
        options.out = optarg;
        break;
      case 'h':
        std::cout << kUsage << kHelp;
        return 0;
      default:
        for (const option& o : long_options) {
          if (optopt != 0 && o.name != nullptr && o.val == optopt) {
            return usage_error(fmt::format("argument --{}: expected one argument", o.name));
          }
        }
        return usage_error(std::string("unrecognized arguments: ") + argv[optind - 1]);
    }
  }
  if (optind < argc) return usage_error(std::string("unrecognized arguments: ") + argv[optind]);
  std::string missing;
  for (const auto& [value, name] : {std::pair{&options.forecasts, "--forecasts"}, std::pair{&options.truth, "--truth"},
                                    std::pair{&options.out, "--out"}}) {
    if (value->empty()) missing += (missing.empty() ? "" : ", ") + std::string(name);
  }
  if (!missing.empty()) return usage_error("the following arguments are required: " + missing);
  try {
    return run(options);
  } catch (const core::Error& e) {
    std::cerr << "forecast_backtest: " << e.kind() << ": " << e.what() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "forecast_backtest: error: " << e.what() << std::endl;
  }
  return 3;
}
