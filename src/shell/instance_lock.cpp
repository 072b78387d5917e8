#include "shell/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "common/file_read.h"

namespace kelvado {

std::expected<std::optional<InstanceLock>, FolderRefusal> InstanceLock::take(const DataFolder& folder) {
  auto failed = [&](FolderProblem problem, const std::string& what, int cause) {
    return std::unexpected(
        FolderRefusal{problem, folder.path(), what + " the data folder " + folder.path().string() + ": " +
                                                  os_error_text(cause)});
  };
  // A descriptor of its own: a lock belongs to the open folder it was taken on, so a second
  // claim in this process, on a descriptor of its own, finds it held as a second program does.
  InstanceLock lock(::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (lock.fd_ < 0) return failed(FolderProblem::Unreachable, "cannot lock", errno);
  while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<InstanceLock>();
    return failed(FolderProblem::Unreachable, "cannot lock", errno);
  }
  // A folder that cannot be written is found now rather than at the first save: the program
  // could keep none of the user's changes.
  if (::faccessat(folder.fd(), ".", W_OK, AT_EACCESS) != 0) {
    const int cause = errno;
    const bool read_only = cause == EROFS || cause == EACCES || cause == EPERM;
    return failed(read_only ? FolderProblem::NotWritable : FolderProblem::Unreachable, "cannot write in", cause);
  }
  return std::optional<InstanceLock>(std::move(lock));
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kelvado
