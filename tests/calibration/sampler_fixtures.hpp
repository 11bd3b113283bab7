#pragma once
// Small helpers shared by the sampler tests: stdout capture, a fake clock and simulations
// whose distances are scripted.
#include <cmath>
#include <cstddef>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "calibration/abc_sampler.hpp"

namespace calibration::testing {

// Redirects std::cout into a string for its lifetime.
class CaptureCout {
 public:
  CaptureCout() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~CaptureCout() { std::cout.rdbuf(old_); }
  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* old_;
};

// Distance of a scripted output: the output carries its own distance under "d".
inline double scripted_distance(const SimulationOutput&, const SimulationOutput& simulated) {
  return std::get<core::Series>(simulated.at("d"))[0];
}

// A simulation that returns the scripted distances in order (repeating the last one), counts
// its calls, records the parameter maps it saw and advances a fake clock by `seconds_per_call`.
struct Script {
  Script() = default;
  explicit Script(std::vector<double> d, double seconds = 0.0) : distances(std::move(d)), seconds_per_call(seconds) {}
  Script(const Script&) = delete;  // its function points back at it

  std::vector<double> distances;
  double seconds_per_call = 0.0;
  double clock = 0.0;
  std::size_t calls = 0;
  std::vector<core::RunParameterMap> seen;

  SimulationFunction function() {
    return [this](core::RunParameterMap map, core::Rng&) {
      const double d = distances.empty() ? 0.0 : distances[std::min(calls, distances.size() - 1)];
      ++calls;
      clock += seconds_per_call;
      seen.push_back(std::move(map));
      SimulationOutput out;
      out.insert_or_assign("d", core::Series{d});
      return out;
    };
  }
};

// A sampler over one uniform prior "a" on [0, 1] driven by `script`, seeded and on its clock.
inline ABCSampler scripted_sampler(Script& script, PriorMap priors = {{"a", Prior::uniform(0, 1)}}) {
  ABCSampler sampler(script.function(), std::move(priors), core::RunParameterMap{{"base", 1.0}}, core::Series{0.0},
                     scripted_distance);
  sampler.set_rng(core::Rng(42));
  sampler.set_clock([&script] { return script.clock; });
  return sampler;
}

// A sampler for resume tests: two parameters, a simulation whose output depends on its own
// generator (a distance and two noise values), and a clock that moves with every simulation, so
// that every source of a difference between a resumed and an uninterrupted run would show.
struct ClockedSampler {
  double clock = 0.0;
  ABCSampler sampler() {
    PriorMap priors{{"a", Prior::uniform(0, 1)}, {"b", Prior::uniform(0, 2)}};
    ABCSampler s(
        [this](core::RunParameterMap map, core::Rng& gen) {
          clock += 0.5;
          const double d = std::fabs(std::get<double>(map.at("a")) - 0.3) +
                           std::fabs(std::get<double>(map.at("b")) - 1.0) + 0.05 * core::uniform01(gen);
          SimulationOutput out;
          out.insert_or_assign("d", core::Series{d});
          out.insert_or_assign("noise", core::Series{core::uniform01(gen), core::uniform01(gen)});
          return out;
        },
        std::move(priors), {}, core::Series{0.0}, scripted_distance);
    s.set_seed(20231007);
    s.set_clock([this] { return clock; });
    return s;
  }
};

}  // namespace calibration::testing
