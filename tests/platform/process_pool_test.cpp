/*
 * Runs small jobs in forked workers and checks what the parent gets back: a payload, an error
 * carried over as kind and message, or a note that the worker died. Results are indexed by worker
 * number, and changes a worker makes to captured variables stay in that worker.
 */
#include "platform/process_pool.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/errors.hpp"

namespace platform {
namespace {

// With WNOHANG, waitpid gives 0 while a child still runs and a process id for one that was not yet
// reaped; -1 with ECHILD means that no child is left.
void expect_no_children_left() {
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessPool, ResultsComeBackInWorkerOrder) {
  // Worker 0 returns an empty text and worker 3 returns 300000 times 'd', so a swapped or
  // shortened result shows in both length and letter.
  auto results = run_in_workers(4, [](int i) { return std::string(static_cast<std::size_t>(i) * 100000, 'a' + i); });
  ASSERT_EQ(results.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(results[i].status, WorkerResult::Status::Ok);
    EXPECT_EQ(results[i].payload, std::string(static_cast<std::size_t>(i) * 100000, 'a' + i));
  }
  expect_no_children_left();
}

TEST(ProcessPool, WorkerStateIsACopy) {
  int counter = 0;
  auto results = run_in_workers(2, [&](int) {
    counter += 5;
    return std::to_string(counter);
  });
  // Both workers start from 0 and reach 5; with shared memory one of them could have seen 10.
  EXPECT_EQ(results[0].payload, "5");
  EXPECT_EQ(results[1].payload, "5");
  EXPECT_EQ(counter, 0);
}

TEST(ProcessPool, ErrorsSignalsAndSilentExitsAreReported) {
  auto results = run_in_workers(4, [](int i) -> std::string {
    if (i == 1) throw core::InvalidValueError("bad option");
    // SIGKILL cannot be caught, so this worker has no chance to report anything itself.
    if (i == 2) ::raise(SIGKILL);
    if (i == 3) ::_exit(0);
    return "fine";
  });
  EXPECT_EQ(results[0].status, WorkerResult::Status::Ok);
  EXPECT_EQ(results[1].status, WorkerResult::Status::Error);
  EXPECT_EQ(results[1].error_kind, "invalid value");
  EXPECT_EQ(results[1].message, "bad option");
  EXPECT_EQ(results[2].status, WorkerResult::Status::Died);
  EXPECT_NE(results[2].message.find("killed by signal 9"), std::string::npos) << results[2].message;
  EXPECT_EQ(results[3].status, WorkerResult::Status::Died);
  EXPECT_EQ(results[3].message, "worker exited with status 0 without a result");
  expect_no_children_left();
}

TEST(ProcessPool, StartHookRunsInEveryWorker) {
  int seen = -1;
  auto results = run_in_workers(
      3, [&](int) { return std::to_string(seen); }, [&](int i) { seen = i * 10; });
  // The hook ran before the job and in the same process: worker 2 set its own copy to 2 * 10,
  // while the parent's stays -1.
  EXPECT_EQ(results[2].payload, "20");
  EXPECT_EQ(seen, -1);
}

TEST(ProcessPool, RefusesZeroOrNegativeWorkers) {
  for (int n : {0, -2}) {
    try {
      run_in_workers(n, [](int) { return std::string(); });
      ADD_FAILURE();
    } catch (const core::InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), "The number of worker processes must be 1 or more, got " + std::to_string(n));
    }
  }
}

}  // namespace
}  // namespace platform
