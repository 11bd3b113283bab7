/*
 * Runs one calibration across the ranks of an MPI job by passing byte messages. Rank 0 sends the
 * run seed, then plans and batch requests, and its transport turns the replies into results for
 * calibrate_shared. A serving rank loops on receive and works through the evaluator it holds, so
 * the start has to come before a plan and a plan before its batches. An error on a serving rank
 * travels back as text and is raised on rank 0 at its next receive. The loop is left on the stop
 * message that end_ranks sends, so rank 0 has to reach end_ranks when its run is over.
 */
#include "forecast/mpi_calibration.hpp"

#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "calibration/candidate_transport.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/random.hpp"
#include "definition/run_settings.hpp"
#include "forecast/command_line.hpp"
#include "forecast/forecast_stage.hpp"
#include "forecast/pipeline.hpp"
#include "forecast/results_codec.hpp"
#include "platform/mpi_world.hpp"

namespace forecast {

namespace {

// The messages between rank 0 and the others, by tag.
enum Tag : int {
  kStart = 1,    // rank 0 → all: the run seed; build the sampler
  kPlan = 2,     // rank 0 → all: a generation's plan
  kBatch = 3,    // rank 0 → one: a batch request
  kResults = 4,  // one → rank 0: a batch's results
  kFailure = 5,  // one → rank 0: the kind, a NUL and the message of what it could not do
  kStop = 6,     // rank 0 → all: the run is over
};

// The seed's bytes in this machine's own order. seed_of copies them straight back, so both ends
// must share a byte order.
std::string seed_bytes(std::uint64_t seed) {
  std::string bytes(sizeof seed, '\0');
  std::memcpy(bytes.data(), &seed, sizeof seed);
  return bytes;
}

// The length is checked before the copy, which would read past the end of a shorter message.
std::uint64_t seed_of(const std::string& bytes) {
  std::uint64_t seed = 0;
  if (bytes.size() != sizeof seed) throw core::RuntimeError("Malformed start message from rank 0");
  std::memcpy(&seed, bytes.data(), sizeof seed);
  return seed;
}

// Worker numbers start at 0 and serving ranks at 1, because rank 0 coordinates: with 4 ranks,
// workers() is 3 and workers 0, 1 and 2 are ranks 1, 2 and 3.
class MpiTransport : public calibration::CandidateTransport {
 public:
  int workers() const override { return platform::mpi::world().size - 1; }

  void start_generation(const calibration::GenerationPlan& plan) override {
    const std::string bytes = encode_generation_plan(plan);
    for (int rank = 1; rank <= workers(); ++rank) platform::mpi::send(rank, kPlan, bytes);
  }

  void send(int worker, std::int64_t first, std::int64_t count) override {
    platform::mpi::send(worker + 1, kBatch, encode_batch_request(first, count));
  }

  Batch receive() override {
    platform::mpi::Message message = platform::mpi::receive();
    if (message.tag == kFailure) {
      // Without a NUL, find gives npos: the whole message becomes the kind and the text stays
      // empty, as npos + 1 must not be used as a position.
      const auto nul = message.bytes.find('\0');
      const std::string kind = message.bytes.substr(0, nul);
      const std::string text = nul == std::string::npos ? "" : message.bytes.substr(nul + 1);
      throw core::RuntimeError("Calibration rank " + std::to_string(message.rank) + " failed: " + kind + ": " + text);
    }
    if (message.tag != kResults) {
      throw core::RuntimeError("Unexpected message from rank " + std::to_string(message.rank));
    }
    return {message.rank - 1, decode_candidate_results(message.bytes)};
  }
};

// What a serving rank holds once rank 0 has started the calibration.
struct Served {
  // Empty until a start message is served. A further start replaces it.
  std::optional<calibration::CandidateEvaluator> evaluator;
};

// Only a batch is answered. A start or a plan that succeeds sends nothing, so rank 0 learns of one
// that failed when it next waits for results.
void serve_message(const platform::mpi::Message& message, const std::optional<RunOptions>& options, Served& served) {
  switch (message.tag) {
    case kStart: {
      // A command line that gave no options is reported here, once a calibration is started, not
      // when the rank comes up.
      if (!options) throw core::RuntimeError("the command line was refused");
      std::ostringstream quiet;  // rank 0 prints the warnings
      const auto parser = validated_parser(*options, quiet);
      const definition::RunSettings settings = definition::read_run_settings(parser);
      const calibration::ABCSampler sampler = make_sampler(parser, settings);
      served.evaluator.emplace(sampler, seed_of(message.bytes), settings.strategy, *settings.strategy_options);
      return;
    }
    case kPlan:
      if (!served.evaluator) throw core::RuntimeError("a plan came before the start");
      served.evaluator->start(decode_generation_plan(message.bytes));
      return;
    case kBatch: {
      if (!served.evaluator) throw core::RuntimeError("a batch came before the start");
      const auto [first, count] = decode_batch_request(message.bytes);
      platform::mpi::send(0, kResults, encode_candidate_results(served.evaluator->evaluate_batch(first, count)));
      return;
    }
    default:
      throw core::RuntimeError("unexpected message " + std::to_string(message.tag));
  }
}

}  // namespace

// One rank gives max(1, 0) = 1, and four ranks give 3.
long mpi_workers() { return std::max(1, platform::mpi::world().size - 1); }

calibration::SharedCalibration run_mpi_calibration(calibration::ABCSampler& sampler, const std::string& strategy,
                                                   const calibration::Options& options, std::int64_t max_batch) {
  if (!platform::mpi::supported()) {
    throw core::InvalidValueError(
        "calibration.parallelization.backend is mpi, but this run_forecast was built without MPI support");
  }
  // Settled once: the local evaluator and the serving ranks must all work from the same number,
  // even when it comes from entropy.
  const std::uint64_t seed = sampler.seed().value_or(core::entropy_seed());
  calibration::SharedSettings settings;
  settings.max_batch = max_batch;
  calibration::CandidateEvaluator evaluator(sampler, seed, strategy, options);
  if (platform::mpi::world().size <= 1) {
    core::print_message(std::cerr,
                        "run_forecast: calibration.parallelization.backend is mpi, and this run has one rank (it was "
                        "not started by mpirun): the calibration runs in this process alone");
    calibration::InlineTransport transport(std::move(evaluator), 1);
    return calibration::calibrate_shared(sampler, transport, strategy, options, settings);
  }
  const std::string start = seed_bytes(seed);
  for (int rank = 1; rank < platform::mpi::world().size; ++rank) platform::mpi::send(rank, kStart, start);
  MpiTransport transport;
  return calibration::calibrate_shared(sampler, transport, strategy, options, settings);
}

int serve_as_rank(int argc, char** argv) {
  std::ostringstream quiet;
  auto parsed = parse_command_line(argc, argv, quiet, quiet);
  std::optional<RunOptions> options;
  if (parsed.options) options = *parsed.options;
  Served served;
  for (;;) {
    const platform::mpi::Message message = platform::mpi::receive(0);
    if (message.tag == kStop) break;
    // The try covers one message, so a rank that failed stays in the loop and can still read the
    // stop.
    try {
      serve_message(message, options, served);
    } catch (const std::exception& e) {
      // rank 0 raises it with this rank's number, and ends the job
      platform::mpi::send(0, kFailure, std::string(failure_kind(e)) + '\0' + e.what());
    }
  }
  platform::mpi::finish();
  return 0;
}

int end_ranks(int status) {
  const platform::mpi::World& world = platform::mpi::world();
  if (!world.active) return status;
  if (status != 0 && status != 1 && status != 2) platform::mpi::abort(status);
  // The stop goes out before finish, since a serving rank calls its own finish only after reading
  // it.
  for (int rank = 1; rank < world.size; ++rank) platform::mpi::send(rank, kStop, {});
  platform::mpi::finish();
  return status;
}

}  // namespace forecast
