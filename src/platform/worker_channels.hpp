#pragma once
// Long-lived worker processes that answer requests, one length-prefixed frame each way over a
// socket pair per worker. Each worker starts as a copy of the caller (fork), serves requests
// until its socket closes, and dies with its parent; the fatal-signal cleanup knows every worker
// (platform/fatal_signals.hpp). Frames to and from one worker keep their order.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class WorkerChannels {
 public:
  // Answers one request in a worker; no answer for a request that needs none. An error it
  // throws goes back as the worker's last answer, and the worker ends.
  using Serve = std::function<std::optional<std::string>(int worker_index, const std::string& request)>;
  // Runs first in every worker after the fork.
  using Start = std::function<void(int worker_index)>;

  // Forks n workers; `name` begins the messages about them ("Calibration worker"). RuntimeError
  // when one cannot be started, after ending and reaping the others.
  WorkerChannels(int n, std::string name, Serve serve, const Start& on_start = {});
  // Ends every worker still running and reaps them all.
  ~WorkerChannels();
  WorkerChannels(const WorkerChannels&) = delete;
  WorkerChannels& operator=(const WorkerChannels&) = delete;

  int size() const { return static_cast<int>(pids_.size()); }

  // RuntimeError "<name> <i> failed: <how it ended>" when the worker has gone.
  void send(int worker, const std::string& request);

  struct Answer {
    int worker = 0;
    bool ok = true;
    std::string payload;     // ok: the answer
    std::string error_kind;  // not ok: the kind of the error the worker raised, and its message
    std::string message;
  };
  // Waits for the next answer of one of the workers marked in `awaited`. A worker that ended
  // without answering is a RuntimeError "<name> <i> failed: <how it ended>".
  Answer receive(const std::vector<bool>& awaited);

 private:
  [[noreturn]] void worker_gone(int worker);
  int reap(std::size_t worker);
  void stop_all();

  std::string name_;
  std::vector<pid_t> pids_;
  std::vector<int> sockets_;          // the parent's end of each worker's socket pair
  std::vector<std::string> buffers_;  // what was read from each socket past the last whole answer
  std::vector<bool> reaped_;
};

}  // namespace platform
