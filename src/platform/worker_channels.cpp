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

// Larger than any message the workers exchange; a length beyond it is a damaged stream.
constexpr std::uint64_t kMaxFrame = std::uint64_t{1} << 36;

// One send for the length and the frame: the peer wakes once, to a whole frame.
bool write_frame(int fd, const std::string& frame) {
  const std::uint64_t size = frame.size();
  std::string bytes(sizeof size + frame.size(), '\0');
  std::memcpy(bytes.data(), &size, sizeof size);
  std::memcpy(bytes.data() + sizeof size, frame.data(), frame.size());
  return send_all(fd, bytes.data(), bytes.size());
}

// The length of the frame at the front of `buffer`, once the buffer holds that much.
std::optional<std::uint64_t> frame_length(const std::string& buffer) {
  if (buffer.size() < sizeof(std::uint64_t)) return std::nullopt;
  std::uint64_t size = 0;
  std::memcpy(&size, buffer.data(), sizeof size);
  return size;
}

bool holds_frame(const std::string& buffer) {
  const auto size = frame_length(buffer);
  return size && *size <= kMaxFrame && buffer.size() - sizeof(std::uint64_t) >= *size;
}

// The next frame of the stream, read in large pieces into `buffer` (what follows the frame stays
// there); nothing at the end of the stream, on an error or on a damaged length.
std::optional<std::string> read_frame(int fd, std::string& buffer) {
  while (!holds_frame(buffer)) {
    if (const auto size = frame_length(buffer); size && *size > kMaxFrame) return std::nullopt;
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  const std::size_t size = static_cast<std::size_t>(*frame_length(buffer));
  std::string frame = buffer.substr(sizeof(std::uint64_t), size);
  buffer.erase(0, sizeof(std::uint64_t) + size);
  return frame;
}

// Answer frames: 'O' and the payload, or 'E', the error's kind, a NUL and its message.
[[noreturn]] void serve_as_worker(int index, int socket, const WorkerChannels::Serve& serve,
                                  const WorkerChannels::Start& on_start) {
  int status = 0;
  try {
    if (on_start) on_start(index);
    std::string buffer;
    while (auto request = read_frame(socket, buffer)) {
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
  for (int i = 0; i < n; ++i) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      const int err = errno;
      stop_all();
      throw core::RuntimeError(std::string("Cannot create a socket for a worker: ") + std::strerror(err));
    }
    const pid_t pid = fork_worker();
    if (pid < 0) {
      const int fork_error = errno;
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
    buffers_.emplace_back();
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
  throw core::RuntimeError(name_ + " " + std::to_string(worker) + " failed: " + describe_worker_end(status));
}

void WorkerChannels::send(int worker, const std::string& request) {
  if (!write_frame(sockets_[static_cast<std::size_t>(worker)], request)) worker_gone(worker);
}

WorkerChannels::Answer WorkerChannels::receive(const std::vector<bool>& awaited) {
  auto is_awaited = [&awaited](std::size_t i) { return i < awaited.size() && awaited[i]; };
  std::vector<pollfd> polls;
  std::vector<int> which;
  int ready_worker = -1;
  for (std::size_t i = 0; i < sockets_.size(); ++i) {
    if (!is_awaited(i)) continue;
    if (holds_frame(buffers_[i])) {
      ready_worker = static_cast<int>(i);  // read with an earlier answer
      break;
    }
    polls.push_back({sockets_[i], POLLIN, 0});
    which.push_back(static_cast<int>(i));
  }
  if (ready_worker < 0 && polls.empty()) throw core::RuntimeError("No worker has an answer due");
  while (ready_worker < 0) {
    if (::poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw core::RuntimeError(std::string("Cannot wait for the workers: ") + std::strerror(errno));
    }
    for (std::size_t k = 0; k < polls.size() && ready_worker < 0; ++k) {
      if (polls[k].revents != 0) ready_worker = which[k];
    }
  }
  const auto i = static_cast<std::size_t>(ready_worker);
  std::optional<std::string> frame = read_frame(sockets_[i], buffers_[i]);
  if (!frame || frame->empty()) worker_gone(ready_worker);
  Answer answer;
  answer.worker = ready_worker;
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

}  // namespace platform
