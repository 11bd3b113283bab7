/*
 * Runs jobs side by side as forked child processes, at most `parallel` at a time, and turns the
 * way each one ends into an outcome. The parent starts processes until the limit is reached, waits
 * for one to end, records it and fills the free place. A child sends its output to run.log in its
 * job's folder, and failure_of later reads the reason for a failure from there or from error.msg.
 * A stop signal is only noted by its handler; the waiting loop acts on it.
 */
#include "hub/runner.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include <fmt/format.h>

#include "core/errors.hpp"

namespace hub {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The signal that asked the runs to stop (0 while none did).
volatile std::sig_atomic_t g_stop_signal = 0;

// Only stores a number, since little else is allowed inside a signal handler.
extern "C" void note_stop_signal(int signal) { g_stop_signal = signal; }

// While the runs go on, SIGINT and SIGTERM are noted instead of ending the program at once, so that
// the runs can be told to stop and be reaped; the former handlers come back afterwards.
class StopSignals {
 public:
  StopSignals() {
    // Clears what an earlier call may have noted before the handlers go in.
    g_stop_signal = 0;
    struct sigaction action {};
    action.sa_handler = note_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: waitpid returns with EINTR
    sigaction(SIGINT, &action, &old_int_);
    sigaction(SIGTERM, &action, &old_term_);
  }
  ~StopSignals() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
  }
  // A copy would put the former handlers back a second time, possibly while runs are still going
  // on.
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

[[noreturn]] void run_child(const Job& job, std::size_t index, const std::function<int(std::size_t)>& work,
                            pid_t parent) {
  // a run ends with the program that started it, and answers signals as run_forecast does
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may have ended between the fork and the prctl call, in which case the death signal
  // would not come; a changed parent id reveals this.
  if (::getppid() != parent) std::_Exit(128 + SIGTERM);
  const std::string log = (fs::path(job.folder) / "run.log").string();
  // O_CLOEXEC applies to this descriptor only: the duplicates made by dup2 do not inherit it, so
  // standard output and error stay open for programs the run starts.
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "Cannot write %s: %s\n", log.c_str(), std::strerror(errno));
    std::_Exit(3);
  }
  // Text still buffered belongs to the former outputs and has to leave before the descriptors are
  // redirected.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  // Stays 3 when `work` raises, as the assignment below is then not reached.
  int status = 3;
  try {
    status = work(index);
  } catch (const core::Error& e) {
    std::cerr << "run_forecast: " << e.kind() << ": " << e.what() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "run_forecast: error: " << e.what() << std::endl;
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // _Exit skips the destructors and exit handlers copied from the parent, which are not the
  // child's to run. It does not flush either, hence the flushes above.
  std::_Exit(status);
}

// Blank lines are skipped. A file that cannot be opened yields no lines and so an empty text,
// which failure_of takes as having no message.
std::string first_line_of(const std::string& path, bool last) {
  std::ifstream in(path);
  std::string line, found;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    found = line;
    if (!last) break;
  }
  return found;
}

}  // namespace

// Tries the most telling source first: the validation message for status 1, then the last line of
// the log, then the bare status. Status 137, for example, reads as signal 9 when the log is empty.
std::string failure_of(const std::string& folder, int status) {
  std::string message = first_line_of((fs::path(folder) / "error.msg").string(), false);
  if (message.rfind("[ERROR]:", 0) == 0) message = message.substr(8);
  if (status == 1 && !message.empty()) return "validation failed: " + message + " (see error.msg)";
  const std::string last = first_line_of((fs::path(folder) / "run.log").string(), true);
  if (!last.empty()) return last;
  if (status > 128) return "ended by signal " + std::to_string(status - 128);
  return "exit status " + std::to_string(status);
}

std::vector<JobOutcome> run_jobs(const std::vector<Job>& jobs, int parallel,
                                 const std::function<int(std::size_t)>& work, std::ostream& progress) {
  std::vector<JobOutcome> outcomes(jobs.size());
  std::map<pid_t, std::pair<std::size_t, Clock::time_point>> running;
  // `next` counts the jobs taken up and `finished` those that ended, including any that could not
  // be started.
  std::size_t next = 0, finished = 0;
  const pid_t parent = ::getpid();
  StopSignals stop_signals;
  const auto start_next = [&] {
    const std::size_t index = next++;
    // A fork copies unwritten buffers, so without flushing the same text could be printed by both
    // parent and child.
    std::fflush(nullptr);
    std::cout.flush();
    std::cerr.flush();
    const auto started = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
      // A job without a process is counted as finished at once, as no wait would ever report it
      // and the loop would not end.
      outcomes[index] = {3, 0, std::string("cannot start a process: ") + std::strerror(errno)};
      ++finished;
      progress << fmt::format("forecast_hub: [{}/{}] {} failed: {}", finished, jobs.size(), jobs[index].label,
                              outcomes[index].error)
               << std::endl;
      return;
    }
    // run_child does not return, so only the parent reaches the line below.
    if (pid == 0) run_child(jobs[index], index, work, parent);
    running.emplace(pid, std::pair{index, started});
  };
  while (finished < jobs.size()) {
    if (g_stop_signal != 0) {
      // stop: pass the signal on to every run, reap them all, then end as the signal asks
      const int signal = g_stop_signal;
      for (const auto& [pid, job] : running) ::kill(pid, signal);
      for (const auto& [pid, job] : running) ::waitpid(pid, nullptr, 0);
      progress << "forecast_hub: stopped by signal " << signal << "; " << running.size()
               << " location runs were stopped, " << (jobs.size() - next) << " not started" << std::endl;
      // With the default action back in place, raising the signal ends this program by that
      // signal, so its caller sees an interruption rather than an ordinary exit. The _Exit is a
      // fallback.
      std::signal(signal, SIG_DFL);
      ::raise(signal);
      std::_Exit(128 + signal);
    }
    while (next < jobs.size() && running.size() < static_cast<std::size_t>(std::max(1, parallel))) start_next();
    // Nothing runs when the remaining jobs all failed to start; waiting would then fail for lack
    // of children, while the loop condition ends the loop.
    if (running.empty()) continue;
    int wstatus = 0;
    const pid_t pid = ::waitpid(-1, &wstatus, 0);
    if (pid < 0) {
      // A noted signal interrupts the wait, and going round again leads to the check at the top of
      // the loop.
      if (errno == EINTR) continue;
      throw core::RuntimeError(std::string("waiting for the location runs failed: ") + std::strerror(errno));
    }
    const auto it = running.find(pid);
    if (it == running.end()) continue;
    // Copies the pair, so the values outlive the erase on the next line.
    const auto [index, started] = it->second;
    running.erase(it);
    JobOutcome& outcome = outcomes[index];
    outcome.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // Death by signal is folded into the status as shells do it: signal 15 becomes 143, which
    // failure_of can take apart again.
    outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    ++finished;
    if (outcome.status == 0) {
      progress << fmt::format("forecast_hub: [{}/{}] {} done in {:.1f} s", finished, jobs.size(), jobs[index].label,
                              outcome.seconds)
               << std::endl;
    } else {
      outcome.error = failure_of(jobs[index].folder, outcome.status);
      progress << fmt::format("forecast_hub: [{}/{}] {} failed in {:.1f} s: {}", finished, jobs.size(),
                              jobs[index].label, outcome.seconds, outcome.error)
               << std::endl;
    }
  }
  return outcomes;
}

}  // namespace hub
