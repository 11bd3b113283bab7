// forecast_backtest: scores hub-format forecasts against the truth beside a baseline (the
// built-in flat baseline or another folder of hub-format forecasts) and writes the per-task
// scores, a summary by location and horizon with the relative WIS, and a plot of the WIS.
// With --config it first makes the forecasts: every location of a hub config for every
// Saturday of a range, each from the truth as it stood a week before its reference date.
#include <getopt.h>

#include <charconv>
#include <iostream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/datetime.hpp"
#include "core/errors.hpp"
#include "hub/backtest.hpp"
#include "scoring/backtest_report.hpp"
#include "scoring/hub_files.hpp"

namespace {

// Printed before the message of a usage error, and in front of kHelp on -h.
constexpr const char* kUsage =
    "usage: forecast_backtest [-h] (--forecasts DIR | --config HUB.yaml --reference-dates FIRST:LAST [--jobs N])\n"
    "                         [--truth FILE] [--baseline flat|DIR] --out DIR\n";

constexpr const char* kHelp =
    "\noptions:\n"
    "  -h, --help            show this help message and exit\n"
    "  --forecasts DIR       score these hub-format forecast files (a file, or a folder of .csv files)\n"
    "  --config HUB.yaml     forecast every location of this hub config for every reference date, each\n"
    "                        from the truth up to its reference date - 7 days, then score them\n"
    "  --reference-dates FIRST:LAST\n"
    "                        the reference dates (Saturdays) of --config, both included\n"
    "  --jobs N              locations run side by side with --config (default: one per core)\n"
    "  --truth FILE          hub target data: date,value,location (a file, or a folder of .csv files);\n"
    "                        with --config, the config's truth file by default\n"
    "  --baseline flat|DIR   the baseline of the relative WIS: 'flat' (default) builds the flat\n"
    "                        baseline from the truth up to each reference date - 7 days; a path\n"
    "                        reads hub-format baseline forecasts\n"
    "  --out DIR             folder for scores.csv, summary.csv and wis.png (created if needed)\n";

// Hands back 2 so that main can return the call itself; 3 is kept for errors that come up once the
// work has begun.
int usage_error(const std::string& message) {
  std::cerr << kUsage << "forecast_backtest: error: " << message << "\n";
  return 2;
}

// The option values as typed. An empty string stands for "not given", so an empty value such as
// --jobs "" counts as absent; only baseline starts with a value.
struct Options {
  std::string forecasts, config, dates, jobs, truth, baseline = "flat", out;
};

// "FIRST:LAST" as two dates; nothing when the text has another form.
std::optional<std::pair<core::Date, core::Date>> parse_range(const std::string& text) {
  // The text is cut at its first colon: "2023-10-07:2023-12-30" gives the two dates, while a
  // single date without a colon gives nothing.
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto first = core::parse_datetime(text.substr(0, colon));
  const auto last = core::parse_datetime(text.substr(colon + 1));
  // A time of day other than midnight is refused rather than cut off, so floor_to_day below
  // changes no value and only turns the time into a date.
  if (!first || !last || !core::is_midnight(*first) || !core::is_midnight(*last)) return std::nullopt;
  return std::pair{core::floor_to_day(*first), core::floor_to_day(*last)};
}

// The whole text must be one number: from_chars stops at the first character it can't use, so "4x"
// reads 4 but leaves ptr before the x and is refused. A number too large for int sets ec, and "0"
// or "-2" fails the lower bound.
std::optional<int> parse_jobs(const std::string& text) {
  int value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value < 1) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  // Values from 1000 on lie above the character codes, so they can't clash with the letters used
  // for the other options or with the '?' that getopt_long returns for an error.
  enum { kConfig = 1000, kDates, kJobs };
  static const option long_options[] = {{"forecasts", required_argument, nullptr, 'f'},
                                        {"config", required_argument, nullptr, kConfig},
                                        {"reference-dates", required_argument, nullptr, kDates},
                                        {"jobs", required_argument, nullptr, kJobs},
                                        {"truth", required_argument, nullptr, 't'},
                                        {"baseline", required_argument, nullptr, 'b'},
                                        {"out", required_argument, nullptr, 'o'},
                                        {"help", no_argument, nullptr, 'h'},
                                        {nullptr, 0, nullptr, 0}};
  // Silences getopt's own messages; usage_error words them instead.
  opterr = 0;
  Options options;
  // The '+' stops parsing at the first word that isn't an option instead of moving such words to
  // the end. That word is then reported by the optind check after the loop.
  for (int c; (c = getopt_long(argc, argv, "+h", long_options, nullptr)) != -1;) {
    switch (c) {
      case 'f':
        options.forecasts = optarg;
        break;
      case kConfig:
        options.config = optarg;
        break;
      case kDates:
        options.dates = optarg;
        break;
      case kJobs:
        options.jobs = optarg;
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
        // Without a leading ':' in the option string, a missing value and an unknown option both
        // come back as '?', and optopt tells them apart. A final --jobs without a value leaves
        // kJobs in optopt and gets "expected one argument"; an unknown long option leaves 0 and
        // falls through to the message below. The name test skips the null entry that ends the
        // table.
        for (const option& o : long_options) {
          if (optopt != 0 && o.name != nullptr && o.val == optopt) {
            return usage_error(fmt::format("argument --{}: expected one argument", o.name));
          }
        }
        return usage_error(std::string("unrecognized arguments: ") + argv[optind - 1]);
    }
  }
  if (optind < argc) return usage_error(std::string("unrecognized arguments: ") + argv[optind]);
  // The presence of --config alone picks the mode: make forecasts and score them, or score those
  // already there.
  const bool forecasting = !options.config.empty();
  if (forecasting && !options.forecasts.empty()) {
    return usage_error("argument --forecasts: not allowed with argument --config");
  }
  // These two options have no effect on ready-made forecasts, so they are refused rather than
  // ignored. When both are given, the message names --reference-dates.
  if (!forecasting && (!options.dates.empty() || !options.jobs.empty())) {
    return usage_error(
        fmt::format("argument --{}: only with argument --config", options.dates.empty() ? "jobs" : "reference-dates"));
  }
  std::string missing;
  // Gathers the names instead of stopping at the first: a call without arguments reports
  // "--forecasts, --truth, --out" in one message.
  const auto require = [&](const std::string& value, const char* name) {
    if (value.empty()) missing += (missing.empty() ? "" : ", ") + std::string(name);
  };
  if (forecasting) {
    require(options.dates, "--reference-dates");
  } else {
    require(options.forecasts, "--forecasts");
    // Needed only here, since with --config the truth file has a default.
    require(options.truth, "--truth");
  }
  require(options.out, "--out");
  if (!missing.empty()) return usage_error("the following arguments are required: " + missing);
  try {
    if (!forecasting) {
      const scoring::TruthByLocation truth = scoring::read_hub_truth(options.truth);
      const scoring::ForecastSet forecasts = scoring::read_hub_forecasts(options.forecasts);
      scoring::write_backtest_report(forecasts, truth, options.baseline, options.out, std::cerr);
      return 0;
    }
    // Read only in this mode and after the check for missing arguments, so the text is never empty
    // here. A bad range still returns 2, as the usage errors above do.
    const auto range = parse_range(options.dates);
    if (!range) {
      return usage_error("argument --reference-dates: expected FIRST:LAST (YYYY-MM-DD:YYYY-MM-DD), not " +
                         options.dates);
    }
    hub::BacktestOptions backtest;
    backtest.config = options.config;
    backtest.first = range->first;
    backtest.last = range->second;
    // Set only when given, so that otherwise BacktestOptions keeps its own default; the same holds
    // for jobs below.
    if (!options.truth.empty()) backtest.truth = options.truth;
    backtest.baseline = options.baseline;
    backtest.out = options.out;
    if (!options.jobs.empty()) {
      const auto jobs = parse_jobs(options.jobs);
      if (!jobs) return usage_error("argument --jobs: expected a whole number of at least 1, not " + options.jobs);
      backtest.jobs = *jobs;
    }
    // The status of the backtest becomes the exit status of the program.
    return hub::run_backtest(backtest, std::cerr);
  } catch (const core::Error& e) {
    // This handler stands before the general one, so an error that fits both is still printed with
    // its kind.
    std::cerr << "forecast_backtest: " << e.kind() << ": " << e.what() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "forecast_backtest: error: " << e.what() << std::endl;
  }
  // Reached only from the two handlers, since each path through the try block returns.
  return 3;
}
