#pragma once
// Files written whole or not at all. A table is written to a temporary file in its own folder and
// renamed into place; the temporary is created exclusively (never an existing file, never through a
// symbolic link) under a name nobody can guess, and is removed on every way out: an error, the
// destructor, or a fatal signal (see remove_registered_temporaries).
#include <signal.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {

class TemporaryFile {
 public:
  // A new empty file beside `target` (".<name>.<random>.tmp"), mode 0666 less the umask.
  // RuntimeError "Cannot write <target>: <reason>" when it cannot be created.
  explicit TemporaryFile(std::string target);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Writes the whole text, flushes it to the disk and closes the file. RuntimeError "Cannot write
  // <target>: <reason>" (e.g. "No space left on device"); the temporary is then removed.
  void write(std::string_view text);
  // Renames the written temporary over the target (a symbolic link there is replaced, not
  // followed). RuntimeError "Cannot write <target>: <reason>".
  void rename_into_place();

  const std::string& target() const { return target_; }
  const std::string& path() const { return path_; }

 private:
  [[noreturn]] void fail(int error);
  void discard();

  std::string target_;
  std::string path_;
  int fd_ = -1;
  bool in_place_ = false;
};

// Writes every (path, text) to its temporary first, then renames them all, with the fatal
// signals held back during the renames: either every file is replaced or (on a failure before
// the renames) none is.
void write_files_together(const std::vector<std::pair<std::string, std::string>>& files);

// Appends `text` to `path` in one write, creating the file when missing; a symbolic link at
// `path` is refused, not followed. When the text cannot be written whole, the file is left as it
// was (removed when this call created it), and RuntimeError "Cannot write <path>: <reason>".
void append_to_file(const std::string& path, std::string_view text);

// Removes every temporary file not yet renamed or removed. Only async-signal-safe calls: the
// fatal-signal handler calls it.
void remove_registered_temporaries() noexcept;

// Forgets the registered temporaries without removing them: in a forked worker, whose parent owns
// them.
void forget_registered_temporaries() noexcept;

// Holds back SIGINT, SIGTERM and SIGHUP for its lifetime (restoring the previous mask after):
// for the few steps that a signal must not split.
class FatalSignalsHeld {
 public:
  FatalSignalsHeld();
  ~FatalSignalsHeld();
  FatalSignalsHeld(const FatalSignalsHeld&) = delete;
  FatalSignalsHeld& operator=(const FatalSignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace core
