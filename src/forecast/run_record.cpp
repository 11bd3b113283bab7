/*
 * Measures a run's time and renders its record as JSON. A RunTimer reads the clocks when it is
 * made, and finish reads them again and puts the differences in the record. run_record_json then
 * turns the filled record into text, so finish has to come first for the end time and durations to
 * appear.
 */
#include "forecast/run_record.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

namespace forecast {

namespace {

using Json = nlohmann::ordered_json;

// 2 seconds and 500000 microseconds give 2.5.
double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; }

// User and system time of this process and of the children it has waited for (the workers).
double cpu_seconds_so_far() {
  double total = 0.0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    if (::getrusage(who, &usage) == 0) total += seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  }
  return total;
}

// The steady clock is not moved by changes to the system time, but its starting point is
// arbitrary, so only differences between two readings mean anything.
double wall_seconds_so_far() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

std::string utc_now_text() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Taken from the same reading as the seconds: a second call to the clock could fall in the next
  // second and give a mismatched pair.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, millis < 0 ? millis + 1000 : millis);
}

RunTimer::RunTimer() : started_(utc_now_text()), wall_start_(wall_seconds_so_far()), cpu_start_(cpu_seconds_so_far()) {}

// Workers count towards the CPU time only once they have been waited for, so call this after they
// are reaped. The timer itself does not change, and a later call gives later figures.
void RunTimer::finish(RunRecord& record) const {
  record.started = started_;
  record.ended = utc_now_text();
  record.wall_seconds = wall_seconds_so_far() - wall_start_;
  record.cpu_seconds = cpu_seconds_so_far() - cpu_start_;
}

std::string run_record_json(const RunRecord& r) {
  // ordered_json keeps keys in the order they are inserted, so the order of these statements is
  // the order in the file. Absent optional values become null rather than missing keys.
  Json j;
  j["tool"] = "run_forecast";
  j["version"] = r.version;
  j["command_line"] = r.command_line;
  j["run_folder"] = r.run_folder;
  j["seed"] = r.seed ? Json(*r.seed) : Json(nullptr);
  // Starting from an empty object makes a record without inputs show {} and not null; the outputs
  // below do the same.
  Json inputs = Json::object();
  for (const auto& [role, input] : r.inputs)
    inputs[role] = {{"path", input.path}, {"sha256", optional_text(input.sha256)}};
  j["inputs"] = inputs;
  j["started"] = r.started;
  j["ended"] = optional_text(r.ended);
  j["wall_seconds"] = r.wall_seconds;
  j["cpu_seconds"] = r.cpu_seconds;
  j["simulations"] = {{"calibration", r.calibration_simulations},
                      {"discarded", r.discarded_simulations},
                      {"projection", r.projection_simulations}};
  j["workers"] = r.workers;
  j["mode"] = r.mode;
  j["resumed_after_generation"] = r.resumed_after ? Json(*r.resumed_after) : Json(nullptr);
  j["resumed_after_simulation"] = r.resumed_after_simulations ? Json(*r.resumed_after_simulations) : Json(nullptr);
  j["outcome"] = r.outcome;
  j["exit_status"] = r.exit_status ? Json(*r.exit_status) : Json(nullptr);
  // The kind decides whether there is an error object at all: without it a message or problems in
  // the record are not written.
  if (r.error_kind) {
    Json error = {{"kind", *r.error_kind}, {"message", r.error_message.value_or("")}};
    if (!r.problems.empty()) error["problems"] = r.problems;
    j["error"] = error;
  } else {
    j["error"] = nullptr;
  }
  Json outputs = Json::object();
  for (const auto& [name, digest] : r.outputs) outputs[name] = {{"sha256", digest}};
  j["outputs"] = outputs;
  // invalid UTF-8 (a command-line argument, a path) is replaced rather than refused
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace forecast
