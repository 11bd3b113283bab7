#pragma once
// Runs one task in each of n forked worker processes and brings their results back through
// pipes. Each worker starts as a copy of the caller (so it owns copies of everything the
// task captured), runs its task once and exits; nothing is shared afterwards.
#include <functional>
#include <string>
#include <vector>

namespace platform {

// What a worker's task hands back: its payload, or the kind and message of the error it raised.
struct WorkerResult {
  enum class Status { Ok, Error, Died };
  Status status = Status::Died;
  std::string payload;     // Ok: the task's bytes
  std::string error_kind;  // Error: the kind of error the task raised (e.g. "invalid value")
  std::string message;     // Error: its message; Died: how the worker ended
};

// The task of worker i (0-based). It returns its result as bytes, or throws.
using WorkerTask = std::function<std::string(int worker_index)>;

// Hook run first in every worker after the fork (e.g. to reseed its generators).
using WorkerStart = std::function<void(int worker_index)>;

// Forks n workers, waits until every one of them has ended, and returns their results in
// worker order. Never leaves a zombie: every child is reaped before returning, also when
// reading from it fails. Throws core::RuntimeError when a worker cannot be started (after
// stopping and reaping the ones already started).
std::vector<WorkerResult> run_in_workers(int n, const WorkerTask& task, const WorkerStart& on_start = {});

}  // namespace platform
