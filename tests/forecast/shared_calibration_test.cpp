// The shared mode over forked workers: the same record and lines as the coordinator evaluating
// alone, every worker ended and reaped, a worker's failure raised with its kind and message.
#include "forecast/shared_calibration.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cmath>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "calibration/candidate_transport.hpp"
#include "core/errors.hpp"
#include "forecast/results_codec.hpp"
#include "support/error_expectations.hpp"

namespace forecast {
namespace {

using calibration::ABCSampler;
using calibration::Options;
using calibration::SimulationOutput;

// Redirects std::cout into a buffer for the life of the object. buffer_ must stay declared before
// old_: members are initialised in declaration order, and old_'s initialiser already uses the
// buffer. The destructor puts the old buffer back before buffer_ is destroyed, so later output
// doesn't go to a dead stream.
class CaptureCout {
 public:
  CaptureCout() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~CaptureCout() { std::cout.rdbuf(old_); }
  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* old_;
};

// y ~ N(mu, 1) on the candidate's generator against an observed 1; a simulation of mu above
// `fail_above` raises an InvalidValueError, above `crash_above` a plain std::runtime_error, and
// above `die_above` its process is killed.
ABCSampler normal_sampler(double fail_above = 100.0, double crash_above = 100.0, double die_above = 100.0) {
  auto simulate = [fail_above, crash_above, die_above](core::RunParameterMap map, core::Rng& rng) {
    const double mu = std::get<double>(map.at("mu"));
    // The kill is tested first, then the plain error, then the typed one, so the most drastic
    // limit wins if several are passed. The default of 100 is far above what the prior on mu can
    // give, so a sampler made without arguments raises none of them.
    if (mu > die_above) ::raise(SIGKILL);
    if (mu > crash_above) throw std::runtime_error("no memory for mu");
    if (mu > fail_above) throw core::InvalidValueError("mu too large");
    SimulationOutput out;
    // The series holds the draw and mu itself. The distance reads only the first element, while
    // the second puts the parameter into the encoded record, where a candidate paired with
    // another's output would show up.
    out.insert_or_assign("data", core::Series{core::normal(rng, mu, 1.0), mu});
    return out;
  };
  auto distance = [](const SimulationOutput& observed, const SimulationOutput& simulated) {
    // A draw of 1.4 against the observed 1 gives a distance of 0.4, just inside the rejection
    // case's epsilon of 0.4 apart from rounding.
    return std::abs(std::get<core::Series>(simulated.at("data"))[0] - std::get<core::Series>(observed.at("data"))[0]);
  };
  ABCSampler sampler(simulate, {{"mu", calibration::Prior::uniform(-3, 6)}}, {}, core::Series{1.0}, distance);
  // The reference evaluator below is given the same 11; a different seed on either side would make
  // the records differ.
  sampler.set_seed(11);
  return sampler;
}

// What has to be equal between a run in one process and a run over workers: the encoded results,
// the printed lines and the number of simulations.
struct Outcome {
  std::string record;  // the whole record, encoded
  std::string lines;
  std::int64_t simulations = 0;
};

Outcome outcome(const calibration::SharedCalibration& shared, const std::string& lines) {
  // Works on a copy, so the caller's results keep their timings.
  calibration::CalibrationResults record = shared.results;
  for (auto& row : record.diagnostics) {
    row.seconds = 0;  // time and the work past the kept candidates depend on the machine
    row.discarded = 0;
  }
  std::string kept_lines;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    // Lines with an elapsed time differ from run to run and are dropped; the remaining lines must
    // match exactly, in order.
    if (line.find("Elapsed time") == std::string::npos) kept_lines += line + "\n";
  }
  return {encode_calibration_results(record), kept_lines, shared.simulations};
}

void expect_no_children_left() {
  int status;
  // With WNOHANG the call returns 0 while a child still runs and a process id for one that ended
  // but wasn't reaped. Only -1 with ECHILD means that no child is left at all.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(SharedCalibration, ForkedWorkersGiveTheRecordOfOneProcess) {
  const struct {
    const char* strategy;
    Options options;
  } cases[] = {
      {"smc", {{"num_particles", std::int64_t{120}}, {"num_generations", std::int64_t{3}}}},
      {"rejection", {{"num_particles", std::int64_t{80}}, {"epsilon", 0.4}}},
      {"top_fraction", {{"Nsim", std::int64_t{150}}, {"top_fraction", 0.2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.strategy);
    ABCSampler alone = normal_sampler();
    // The reference runs through the same calibrate_shared loop, but candidates are evaluated
    // inside this process, so a difference later points to the forked transport and not to the
    // algorithm.
    calibration::InlineTransport transport(calibration::CandidateEvaluator(alone, 11, c.strategy, c.options), 1);
    Outcome reference;
    {
      // The inner block ends the capture before the worker runs start their own, so each captured
      // text belongs to one run.
      CaptureCout capture;
      const calibration::SharedCalibration shared =
          calibration::calibrate_shared(alone, transport, c.strategy, c.options, {});
      reference = outcome(shared, capture.text());
    }
    for (long workers : {1L, 2L, 3L}) {
      SCOPED_TRACE(workers);
      ABCSampler sampler = normal_sampler();
      CaptureCout capture;
      const calibration::SharedCalibration shared = run_shared_calibration(sampler, c.strategy, c.options, workers, 4);
      const Outcome got = outcome(shared, capture.text());
      EXPECT_EQ(got.record, reference.record);
      EXPECT_EQ(got.lines, reference.lines);
      EXPECT_EQ(got.simulations, reference.simulations);
      // The results must be stored on the sampler as well as returned, and both must hold the same
      // posterior.
      ASSERT_TRUE(sampler.results.has_value());
      EXPECT_EQ(sampler.results->get_posterior_distribution(), shared.results.get_posterior_distribution());
      expect_no_children_left();
    }
  }
}

// What a worker raises comes back with its kind and message, when the generation reaches that
// candidate; a worker that dies ends the run saying how. Either way no worker is left.
TEST(SharedCalibration, AWorkersFailureOrDeathEndsTheRun) {
  // With 400 simulations some draws of mu are expected to pass the 2.5 limit used below; the seed
  // is fixed, so whether they do doesn't change between runs.
  const Options all{{"Nsim", std::int64_t{400}}, {"top_fraction", 0.5}, {"verbose", false}};
  {
    ABCSampler sampler = normal_sampler(2.5);
    EXPECT_THROW_MSG(run_shared_calibration(sampler, "top_fraction", all, 3), core::InvalidValueError, "mu too large");
  }
  {
    // A plain std::runtime_error has no kind of its own among the core errors: it arrives as
    // core::RuntimeError with "error: " in front of its text.
    ABCSampler sampler = normal_sampler(100.0, 2.5);
    EXPECT_THROW_MSG(run_shared_calibration(sampler, "top_fraction", all, 2), core::RuntimeError,
                     "error: no memory for mu");
  }
  {
    ABCSampler sampler = normal_sampler();
    EXPECT_THROW_MSG(run_shared_calibration(sampler, "top_fraction", all, 3, 8,
                                            [](int worker) {
                                              // The callback runs inside the worker process, so
                                              // raise ends worker 1 and not the test itself.
                                              if (worker == 1) ::raise(SIGKILL);
                                            }),
                     core::RuntimeError, "Calibration worker 1 failed: worker was killed by signal 9 (Killed)");
    // A failed run must not leave partial results on the sampler.
    EXPECT_FALSE(sampler.results.has_value());
  }
  {
    // killed part way through, after batches of its own came back, as by a signal from outside
    ABCSampler sampler = normal_sampler(100.0, 100.0, 2.5);
    try {
      run_shared_calibration(sampler, "top_fraction", all, 3, 8);
      ADD_FAILURE() << "no error";
    } catch (const core::RuntimeError& e) {
      // Which worker meets the first mu above 2.5 depends on how the batches were shared out, so
      // the worker number is left out and only the text around it is checked.
      const std::string message = e.what();
      EXPECT_EQ(message.rfind("Calibration worker ", 0), 0u) << message;
      EXPECT_NE(message.find(" failed: worker was killed by signal 9 (Killed)"), std::string::npos) << message;
    }
  }
  // One check after all four runs is enough, as a child left by an earlier one would still be
  // found here.
  expect_no_children_left();
}

TEST(SharedCalibration, RefusesNoWorkers) {
  ABCSampler sampler = normal_sampler();
  EXPECT_THROW_MSG(run_shared_calibration(sampler, "smc", {}, 0), core::InvalidValueError,
                   "num_processes must be 1 or more, got 0");
}

TEST(SharedCalibrationCodec, RoundTripsPlansAndResultsAndRefusesDamagedBytes) {
  calibration::GenerationPlan plan;
  plan.generation = 3;
  plan.epsilon = 0.25;
  plan.rule = calibration::AcceptRule::at_most;
  // Two rows and three columns differ on purpose in this check: a codec that swapped the
  // dimensions would keep the six values but fail on rows and cols.
  plan.particles = core::Array2D(2, 3, 0.5);
  plan.weights = {0.25, 0.75};
  const calibration::GenerationPlan back = decode_generation_plan(encode_generation_plan(plan));
  EXPECT_EQ(back.generation, 3);
  EXPECT_EQ(back.epsilon, 0.25);
  EXPECT_EQ(back.rule, calibration::AcceptRule::at_most);
  EXPECT_EQ(back.particles.rows, 2u);
  EXPECT_EQ(back.particles.cols, 3u);
  EXPECT_EQ(back.particles.data, plan.particles.data);
  EXPECT_EQ(back.weights, plan.weights);
  EXPECT_EQ(decode_batch_request(encode_batch_request(40, 8)), (std::pair<std::int64_t, std::int64_t>{40, 8}));

  std::vector<calibration::CandidateResult> results(3);
  // Three shapes of result go through the codec: a complete accepted one, one with just its index
  // set, and one that carries an error.
  results[0].index = 7;
  results[0].simulated = results[0].accepted = true;
  results[0].distance = 0.5;
  results[0].log_weight = -1.25;
  results[0].theta = {1.0, 2.0};
  results[0].output.insert_or_assign("data", core::Series{3.0});
  results[1].index = 8;
  results[2].index = 9;
  // An exception pointer has no meaning in another process, so the codec has to carry the error's
  // type and text and build a new exception on decoding.
  results[2].error = std::make_exception_ptr(core::IndexError("no such row"));
  const auto decoded = decode_candidate_results(encode_candidate_results(results));
  ASSERT_EQ(decoded.size(), 3u);
  EXPECT_EQ(decoded[0].index, 7);
  EXPECT_TRUE(decoded[0].accepted);
  EXPECT_EQ(decoded[0].theta, results[0].theta);
  EXPECT_EQ(decoded[0].output, results[0].output);
  EXPECT_EQ(decoded[0].log_weight, -1.25);
  EXPECT_FALSE(decoded[1].simulated);
  // A candidate that wasn't simulated has NaN as its distance. NaN is unequal to itself, so
  // EXPECT_EQ could not check this.
  EXPECT_TRUE(std::isnan(decoded[1].distance));
  EXPECT_THROW_MSG(std::rethrow_exception(decoded[2].error), core::IndexError, "no such row");

  const std::string bytes = encode_candidate_results(results);
  // No bytes at all, a cut after five bytes and a loss of only the last byte must all be refused
  // instead of giving a shorter list.
  for (std::size_t cut : {std::size_t{0}, std::size_t{5}, bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_THROW(decode_candidate_results(bytes.substr(0, cut)), core::RuntimeError);
  }
  std::string plan_bytes = encode_generation_plan(plan);
  // Offset 16 is tied to the encoded layout: a change to the fields written ahead of the rule
  // moves it, and this test would then damage something else.
  plan_bytes[16] = 9;  // the acceptance rule
  EXPECT_THROW_MSG(decode_generation_plan(plan_bytes), core::RuntimeError,
                   "Malformed calibration result from a worker: unknown acceptance rule");
}

}  // namespace
}  // namespace forecast
