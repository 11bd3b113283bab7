#include "platform/worker_channels.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <thread>

#include "core/errors.hpp"
#include "core/temporary_files.hpp"
#include "platform/fatal_signals.hpp"

namespace platform {

namespace {

// MSG_NOSIGNAL: a peer that has gone is an error here, never a SIGPIPE that ends the process.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// false at the end of the stream (or on an error) before `size` bytes came.
bool read_all(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_frame(int fd, const std::string& frame) {
  const std::uint64_t size = frame.size();
  return send_all(fd, reinterpret_cast<const char*>(&size), sizeof size) && send_all(fd, frame.data(), frame.size());
}

// Larger than any message the workers exchange; a length beyond it is a damaged stream.
constexpr std::uint64_t kMaxFrame = std::uint64_t{1} << 36;

std::optional<std::string> read_frame(int fd) {
  std::uint64_t size = 0;
  if (!read_all(fd, reinterpret_cast<char*>(&size), sizeof size)) return std::nullopt;
  if (size > kMaxFrame) return std::nullopt;
  std::string frame(static_cast<std::size_t>(size), '\0');
  if (!read_all(fd, frame.data(), frame.size())) return std::nullopt;
  return frame;
}

// Answer frames: 'O' and the payload, or 'E', the error's kind, a NUL and its message.
[[noreturn]] void serve_as_worker(int index, int socket, const WorkerChannels::Serve& serve,
                                  const WorkerChannels::Start& on_start) {
  int status = 0;
  try {
    if (on_start) on_start(index);
    while (auto request = read_frame(socket)) {
      std::optional<std::string> answer = serve(index, *request);
      if (answer && !write_frame(socket, 'O' + *answer)) {
        status = 1;
        break;
      }
    }
  } catch (const core::Error& e) {
    write_frame(socket, std::string("E") + e.kind() + '\0' + e.what());
    status = 1;
  } catch (const std::exception& e) {
    write_frame(socket, std::string("E") + "error" + '\0' + e.what());
    status = 1;
  } catch (...) {
    write_frame(socket, std::string("E") + "error" + '\0' + "unknown error");
    status = 1;
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);  // never the parent's atexit handlers or static destructors
}

std::string describe_end(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = ::strsignal(sig);
    return "worker was killed by signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : "");
  }
  if (WIFEXITED(status)) {
    return "worker exited with status " + std::to_string(WEXITSTATUS(status)) + " without a result";
  }
  return "worker ended without a result";
}

void flush_all() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

}  // namespace

WorkerChannels::WorkerChannels(int n, std::string name, Serve serve, const Start& on_start) : name_(std::move(name)) {
  if (n <= 0) {
    throw core::InvalidValueError("The number of worker processes must be 1 or more, got " + std::to_string(n));
  }
  flush_all();  // nothing buffered is written twice, once by a worker
  const pid_t parent = ::getpid();
  for (int i = 0; i < n; ++i) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      const int err = errno;
      stop_all();
      throw core::RuntimeError(std::string("Cannot create a socket for a worker: ") + std::strerror(err));
    }
    pid_t pid;
    int fork_error = 0;
    {
      // no fatal signal between the fork and the worker's registration (in the parent) or its
      // tie to the parent (in the worker)
      core::FatalSignalsHeld held;
      pid = ::fork();
      if (pid < 0) fork_error = errno;
      if (pid == 0) die_with_parent(parent);
      if (pid > 0) add_worker(pid);
    }
    if (pid < 0) {
      ::close(pair[0]);
      ::close(pair[1]);
      stop_all();
      throw core::RuntimeError(std::string("Cannot start a worker process: ") + std::strerror(fork_error));
    }
    if (pid == 0) {
      ::close(pair[0]);
      for (int fd : sockets_) ::close(fd);  // the other workers' ends belong to the parent
      serve_as_worker(i, pair[1], serve, on_start);
    }
    ::close(pair[1]);
    pids_.push_back(pid);
    sockets_.push_back(pair[0]);
    reaped_.push_back(false);
  }
}

WorkerChannels::~WorkerChannels() { stop_all(); }

// Reaps a worker and forgets it in one step that no fatal signal splits: the signal handler
// never waits for a process already reaped (whose number may be in use again).
int WorkerChannels::reap(std::size_t worker) {
  core::FatalSignalsHeld held;
  int status = 0;
  while (::waitpid(pids_[worker], &status, 0) < 0 && errno == EINTR) {
  }
  remove_worker(pids_[worker]);
  reaped_[worker] = true;
  return status;
}

void WorkerChannels::stop_all() {
  for (std::size_t i = 0; i < pids_.size(); ++i) {
    if (!reaped_[i]) ::kill(pids_[i], SIGKILL);
  }
  for (std::size_t i = 0; i < pids_.size(); ++i) {
    if (!reaped_[i]) reap(i);
  }
  for (int fd : sockets_) {
    if (fd >= 0) ::close(fd);
  }
  sockets_.clear();
}

void WorkerChannels::worker_gone(int worker) {
  const auto i = static_cast<std::size_t>(worker);
  int status = 0;
  if (!reaped_[i]) {
    // a worker whose stream ended is ending; one that is somehow still there is ended here
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    pid_t done = 0;
    while ((done = ::waitpid(pids_[i], &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (done == pids_[i]) {
      core::FatalSignalsHeld held;
      remove_worker(pids_[i]);
      reaped_[i] = true;
    } else {
      ::kill(pids_[i], SIGKILL);
      status = reap(i);
    }
  }
  throw core::RuntimeError(name_ + " " + std::to_string(worker) + " failed: " + describe_end(status));
}

void WorkerChannels::send(int worker, const std::string& request) {
  if (!write_frame(sockets_[static_cast<std::size_t>(worker)], request)) worker_gone(worker);
}

WorkerChannels::Answer WorkerChannels::receive(const std::vector<bool>& awaited) {
  std::vector<pollfd> polls;
  std::vector<int> which;
  for (std::size_t i = 0; i < sockets_.size(); ++i) {
    if (i < awaited.size() && awaited[i]) {
      polls.push_back({sockets_[i], POLLIN, 0});
      which.push_back(static_cast<int>(i));
    }
  }
  if (polls.empty()) throw core::RuntimeError("No worker has an answer due");
  for (;;) {
    if (::poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw core::RuntimeError(std::string("Cannot wait for the workers: ") + std::strerror(errno));
    }
    for (std::size_t k = 0; k < polls.size(); ++k) {
      if (polls[k].revents == 0) continue;
      const int worker = which[k];
      std::optional<std::string> frame = read_frame(sockets_[static_cast<std::size_t>(worker)]);
      if (!frame || frame->empty()) worker_gone(worker);
      Answer answer;
      answer.worker = worker;
      if ((*frame)[0] == 'O') {
        answer.payload = frame->substr(1);
      } else {
        answer.ok = false;
        const auto nul = frame->find('\0', 1);
        answer.error_kind = frame->substr(1, nul == std::string::npos ? std::string::npos : nul - 1);
        answer.message = nul == std::string::npos ? "" : frame->substr(nul + 1);
      }
      return answer;
    }
  }
}

}  // namespace platform
