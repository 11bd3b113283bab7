#pragma once
// The ranks of a program started by mpirun, and byte messages between them. MPI starts only
// when the environment shows an MPI launcher; a program built without MPI, or started without
// mpirun, is one rank and never calls into MPI. No MPI header leaks out of this file's source.
#include <string>

namespace platform::mpi {

// True when the program was built with MPI.
bool supported();

struct World {
  int rank = 0;
  int size = 1;
  bool active = false;  // MPI was started (and must be finished)
};

// Starts MPI when an MPI launcher started this process (and the program has MPI); otherwise the
// world of one rank. Called once, first thing in main.
World start(int& argc, char**& argv);
const World& world();
// Ends MPI cleanly; every rank must call it.
void finish();
// Ends every rank of the job at once, with `status`; mpirun exits non-zero.
[[noreturn]] void abort(int status);

struct Message {
  int rank = 0;
  int tag = 0;
  std::string bytes;
};
// Sends `bytes` to `rank` under `tag`.
void send(int rank, int tag, const std::string& bytes);
// Waits for the next message from any rank (`from` -1) or one, with any tag.
Message receive(int from = -1);

}  // namespace platform::mpi
