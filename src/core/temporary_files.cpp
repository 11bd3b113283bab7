#include "core/temporary_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

#include "core/errors.hpp"

namespace core {

namespace {

// The temporaries not yet renamed or removed. Changed only while the fatal signals are held
// back, so that the signal handler never reads a list in the middle of a change; built before
// main, so that the handler never constructs it.
std::vector<std::string> registered;

void unregister_path(const std::string& path) {
  FatalSignalsHeld held;
  for (auto it = registered.begin(); it != registered.end(); ++it) {
    if (*it == path) {
      registered.erase(it);
      return;
    }
  }
}

std::string reason(int error) {
  if (error == ELOOP) return "it is a symbolic link, which is not followed";
  return std::strerror(error);
}

[[noreturn]] void cannot_write(const std::string& path, int error) {
  throw RuntimeError("Cannot write " + path + ": " + reason(error));
}

// 0, or the errno of the write that failed.
int write_all(int fd, std::string_view text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

std::string random_suffix() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device entropy;
  std::string out;
  for (int i = 0; i < 12; ++i) out += kLetters[entropy() % (sizeof kLetters - 1)];
  return out;
}

}  // namespace

FatalSignalsHeld::FatalSignalsHeld() {
  sigset_t fatal;
  sigemptyset(&fatal);
  sigaddset(&fatal, SIGINT);
  sigaddset(&fatal, SIGTERM);
  sigaddset(&fatal, SIGHUP);
  sigprocmask(SIG_BLOCK, &fatal, &previous_);
}

FatalSignalsHeld::~FatalSignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

TemporaryFile::TemporaryFile(std::string target) : target_(std::move(target)) {
  namespace fs = std::filesystem;
  const fs::path where(target_);
  const fs::path folder = where.parent_path().empty() ? fs::path(".") : where.parent_path();
  const std::string stem = "." + where.filename().string() + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = (folder / (stem + random_suffix() + ".tmp")).string();
    int error = 0;
    {
      // created and registered in one step that no fatal signal splits
      FatalSignalsHeld held;
      const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0) {
        registered.push_back(candidate);
        fd_ = fd;
        path_ = std::move(candidate);
        return;
      }
      error = errno;
    }
    if (error != EEXIST) cannot_write(target_, error);
  }
  cannot_write(target_, EEXIST);
}

TemporaryFile::~TemporaryFile() { discard(); }

void TemporaryFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty() && !in_place_) {
    ::unlink(path_.c_str());
    unregister_path(path_);
  }
  path_.clear();
}

void TemporaryFile::fail(int error) {
  discard();
  cannot_write(target_, error);
}

void TemporaryFile::write(std::string_view text) {
  if (fd_ < 0) throw RuntimeError("Cannot write " + target_ + ": the temporary file is closed");
  if (const int error = write_all(fd_, text)) fail(error);
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) fail(errno);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) fail(errno);
}

void TemporaryFile::rename_into_place() {
  if (path_.empty() || fd_ >= 0) throw RuntimeError("Cannot write " + target_ + ": the temporary file is not written");
  if (::rename(path_.c_str(), target_.c_str()) != 0) fail(errno);
  in_place_ = true;
  unregister_path(path_);
}

void write_files_together(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<std::unique_ptr<TemporaryFile>> temporaries;
  for (const auto& [path, text] : files) {
    // a folder in a table's place would refuse the rename after the others were done
    struct stat there {};
    if (::lstat(path.c_str(), &there) == 0 && S_ISDIR(there.st_mode)) cannot_write(path, EISDIR);
    temporaries.push_back(std::make_unique<TemporaryFile>(path));
    temporaries.back()->write(text);
  }
  FatalSignalsHeld held;
  for (auto& temporary : temporaries) temporary->rename_into_place();
}

void append_to_file(const std::string& path, std::string_view text) {
  bool created = true;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    struct stat there {};
    if (::lstat(path.c_str(), &there) == 0 && !S_ISREG(there.st_mode) && !S_ISLNK(there.st_mode)) {
      throw RuntimeError("Cannot write " + path + ": it is not a regular file");
    }
    // O_NONBLOCK: a FIFO planted there must not hold the run up; it is refused below
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  }
  if (fd < 0) cannot_write(path, errno);
  struct stat before {};
  if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
    ::close(fd);
    throw RuntimeError("Cannot write " + path + ": it is not a regular file");
  }
  int error = write_all(fd, text);
  // leave the file as it was: an empty or half-written message file helps nobody
  if (error != 0 && !created && ::ftruncate(fd, before.st_size) != 0) {
    // nothing more to do: the write's own error is the one reported
  }
  if (::close(fd) != 0 && errno != EINTR && error == 0) error = errno;
  if (error == 0) return;
  if (created) ::unlink(path.c_str());
  cannot_write(path, error);
}

void remove_registered_temporaries() noexcept {
  for (const std::string& path : registered) ::unlink(path.c_str());
}

void forget_registered_temporaries() noexcept {
  FatalSignalsHeld held;
  registered.clear();
}

}  // namespace core
