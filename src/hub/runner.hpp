#pragma once
// Runs one job per location side by side in forked processes, at most `jobs` at a time. A job
// that fails does not stop the others; each finished job is reported on one line as it ends.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace hub {

struct Job {
  std::string label;   // "Texas (48)"
  std::string folder;  // the run folder: the job's output goes to <folder>/run.log
};

struct JobOutcome {
  int status = 0;  // the job's exit status; 128 + signal when a signal ended it
  double seconds = 0;
  std::string error;  // one line when the job failed
};

// `work` runs in the child with standard output and error sent to <folder>/run.log (appended)
// and returns the exit status; an error it raises ends the child with status 3 and its message.
// Progress lines go to `progress`. Outcomes come back in the order of `jobs`.
std::vector<JobOutcome> run_jobs(const std::vector<Job>& jobs, int parallel,
                                 const std::function<int(std::size_t)>& work, std::ostream& progress);

// The first problem a failed run left: the first message of error.msg, else the last line of
// run.log, else the exit status.
std::string failure_of(const std::string& folder, int status);

}  // namespace hub
