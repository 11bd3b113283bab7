#pragma once
// What SIGINT, SIGTERM or SIGHUP must not leave behind: worker processes still computing, and
// temporary files. The handler sends the signal on to every registered worker, reaps them, removes
// the registered temporary files (core/temporary_files.hpp), then ends the process by the same
// signal, so that whoever started it sees it ended by that signal (a shell reports 128 + the
// signal's number). A worker never outlives the process that forked it: see die_with_parent.
#include <sys/types.h>

#include <string>

namespace platform {

// Installs the handler for SIGINT, SIGTERM and SIGHUP, except for a signal ignored when the process
// started (as under nohup), which stays ignored. Called once by the main process at start-up.
void install_fatal_signal_cleanup();

// The worker processes the handler passes a fatal signal on to. Fatal signals are held back
// while the list changes.
void add_worker(pid_t pid);
void remove_worker(pid_t pid);

// Text the handler writes to standard error, whole, before the process ends (e.g. how to go on
// from a checkpoint); "" for none. Fatal signals are held back while it changes.
void set_fatal_signal_note(const std::string& text);

// In a new worker, right after fork (fatal signals still held back by the parent's fork):
// forgets the parent's workers and temporaries, asks the kernel to kill this process when its
// parent ends, and ends at once when the parent has already ended.
void die_with_parent(pid_t parent);

// Forks a worker tied to this process: fatal signals held back across the fork, the new worker
// tied to its parent (die_with_parent) and registered with the handler (add_worker). Returns what
// fork returns; on failure -1, with errno set.
pid_t fork_worker();

// How a worker that sent no result ended, from its wait status: "worker was killed by signal 9
// (Killed)", "worker exited with status 1 without a result", ...
std::string describe_worker_end(int status);

}  // namespace platform
