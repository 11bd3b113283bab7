#include "platform/process_pool.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

#include "core/errors.hpp"
#include "core/temporary_files.hpp"
#include "platform/fatal_signals.hpp"

namespace platform {

namespace {

// Frame on the pipe: one status byte ('O' ok, 'E' error), then for 'E' the kind, a NUL and
// the message; for 'O' the payload. The end of the pipe ends the frame.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

[[noreturn]] void serve_as_worker(int fd, int index, const WorkerTask& task, const WorkerStart& on_start) {
  std::string frame;
  try {
    if (on_start) on_start(index);
    std::string payload = task(index);
    frame.reserve(payload.size() + 1);
    frame += 'O';
    frame += payload;
  } catch (const core::Error& e) {
    frame = std::string("E") + e.kind() + '\0' + e.what();
  } catch (const std::exception& e) {
    frame = std::string("E") + "error" + '\0' + e.what();
  } catch (...) {
    frame = std::string("E") + "error" + '\0' + "unknown error";
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::cout.flush();
  std::cerr.flush();
  bool ok = write_all(fd, frame.data(), frame.size());
  ::close(fd);
  // _exit: the worker must not run the parent's atexit handlers or static destructors.
  ::_exit(ok ? 0 : 1);
}

WorkerResult decode(const std::string& bytes) {
  WorkerResult r;
  if (bytes.empty()) {
    r.status = WorkerResult::Status::Died;
    return r;
  }
  if (bytes[0] == 'O') {
    r.status = WorkerResult::Status::Ok;
    r.payload = bytes.substr(1);
  } else {
    r.status = WorkerResult::Status::Error;
    auto nul = bytes.find('\0', 1);
    r.error_kind = bytes.substr(1, nul == std::string::npos ? std::string::npos : nul - 1);
    r.message = nul == std::string::npos ? "" : bytes.substr(nul + 1);
  }
  return r;
}

}  // namespace

std::vector<WorkerResult> run_in_workers(int n, const WorkerTask& task, const WorkerStart& on_start) {
  if (n <= 0)
    throw core::InvalidValueError("The number of worker processes must be 1 or more, got " + std::to_string(n));
  std::fflush(stdout);
  std::fflush(stderr);
  std::cout.flush();
  std::cerr.flush();

  std::vector<pid_t> pids;
  std::vector<int> fds;
  // Reaps a worker and forgets it in one step that no fatal signal splits: the signal handler
  // never waits for a process already reaped (whose number may be in use again).
  auto reap = [](pid_t pid) {
    core::FatalSignalsHeld held;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    remove_worker(pid);
    return status;
  };
  auto stop_started = [&] {
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) reap(pid);
    for (int fd : fds) ::close(fd);
  };

  for (int i = 0; i < n; ++i) {
    int p[2];
    if (::pipe(p) != 0) {
      int err = errno;
      stop_started();
      throw core::RuntimeError(std::string("Cannot create a pipe for a worker: ") + std::strerror(err));
    }
    const pid_t pid = fork_worker();
    if (pid < 0) {
      const int fork_error = errno;
      ::close(p[0]);
      ::close(p[1]);
      stop_started();
      throw core::RuntimeError(std::string("Cannot start a worker process: ") + std::strerror(fork_error));
    }
    if (pid == 0) {
      ::close(p[0]);
      for (int fd : fds) ::close(fd);  // the other workers' read ends belong to the parent
      serve_as_worker(p[1], i, task, on_start);
    }
    ::close(p[1]);
    pids.push_back(pid);
    fds.push_back(p[0]);
  }

  // Read every pipe to its end, all at once, so that no worker blocks on a full pipe.
  std::vector<std::string> received(n);
  std::vector<bool> open(n, true);
  int still_open = n;
  std::vector<pollfd> polls;
  while (still_open > 0) {
    polls.clear();
    std::vector<int> which;
    for (int i = 0; i < n; ++i) {
      if (open[i]) {
        polls.push_back({fds[i], POLLIN, 0});
        which.push_back(i);
      }
    }
    int ready = ::poll(polls.data(), polls.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t k = 0; k < polls.size(); ++k) {
      if (polls[k].revents == 0) continue;
      int i = which[k];
      char buffer[65536];
      ssize_t got = ::read(fds[i], buffer, sizeof buffer);
      if (got > 0) {
        received[i].append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        open[i] = false;
        --still_open;
      }
    }
  }

  std::vector<WorkerResult> results(n);
  for (int i = 0; i < n; ++i) {
    ::close(fds[i]);
    const int status = reap(pids[i]);
    bool clean_exit = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    results[i] = clean_exit ? decode(received[i]) : WorkerResult{};
    if (!clean_exit || results[i].status == WorkerResult::Status::Died) {
      results[i].status = WorkerResult::Status::Died;
      results[i].message = describe_worker_end(status);
    }
  }
  return results;
}

}  // namespace platform
