/*
 * Ties forked workers to this process and cleans up when a fatal signal ends it. Ordinary code
 * edits the worker list and the note while fatal signals are held back, because the handler reads
 * both and may interrupt at any other moment. Forking, detaching the child from the inherited
 * state and registering it in the parent all happen under one hold.
 */
#include "platform/fatal_signals.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/temporary_files.hpp"

namespace platform {

namespace {

constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Changed only while the fatal signals are held back; read by the handler.
std::vector<pid_t> workers;
std::string note;

// One write may take only part of the text, so the loop continues from what was accepted. An
// interrupted write is retried; any other failure drops the rest.
void write_note() {
  std::size_t done = 0;
  while (done < note.size()) {
    const ssize_t n = ::write(STDERR_FILENO, note.data() + done, note.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// All workers are signalled before the first wait, so they wind down together, and they are reaped
// before the temporaries go. The raised signal stays pending while blocked and ends the process at
// the unblock; _exit is the fallback, giving 143 for SIGTERM (15).
void on_fatal_signal(int sig) {
  const int saved_errno = errno;
  for (pid_t pid : workers) ::kill(pid, sig);
  for (pid_t pid : workers) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  core::remove_registered_temporaries();
  write_note();
  // end by the same signal: its default action, delivered as soon as it is unblocked
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(sig, &default_action, nullptr);
  ::raise(sig);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  errno = saved_errno;
  ::_exit(128 + sig);
}

}  // namespace

void install_fatal_signal_cleanup() {
  for (int sig : kFatalSignals) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    // Blocks all three signals during the handler, so a SIGTERM cannot start a second cleanup
    // inside the one for SIGINT.
    for (int other : kFatalSignals) sigaddset(&action.sa_mask, other);
    ::sigaction(sig, &action, nullptr);
  }
}

// push_back may move the array the handler walks, hence the hold.
void add_worker(pid_t pid) {
  core::FatalSignalsHeld held;
  workers.push_back(pid);
}

void remove_worker(pid_t pid) {
  core::FatalSignalsHeld held;
  for (auto it = workers.begin(); it != workers.end(); ++it) {
    if (*it == pid) {
      workers.erase(it);
      return;
    }
  }
}

// The old text ends up in the local string, which is freed only after the hold is released.
void set_fatal_signal_note(const std::string& text) {
  std::string replacement = text;  // allocated before the signals are held back
  core::FatalSignalsHeld held;
  note.swap(replacement);
}

void die_with_parent(pid_t parent) {
  workers.clear();
  note.clear();
  core::forget_registered_temporaries();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // the parent may have ended between the fork and the line above
  if (::getppid() != parent) ::_exit(1);
}

// The parent's pid is taken before the fork, since a child whose parent has already ended would
// see another one from getppid.
pid_t fork_worker() {
  const pid_t parent = ::getpid();
  core::FatalSignalsHeld held;
  const pid_t pid = ::fork();
  if (pid == 0) die_with_parent(parent);
  if (pid > 0) {
    const int saved = errno;
    add_worker(pid);
    errno = saved;
  }
  return pid;
}

std::string describe_worker_end(int status) {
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

}  // namespace platform
