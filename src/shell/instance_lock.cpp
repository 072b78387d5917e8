#include "shell/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "common/file_read.h"

namespace kelvado {
std::expected<std::optional<InstanceLock>, FolderRefusal> InstanceLock::take(const DataFolder& folder) {
  auto failed = [&](FolderProblem problem, const std::string& reason) {
    return std::unexpected(
        FolderRefusal{problem, folder.path(), "cannot lock " + folder.path_of(kFileName).string() + ": " + reason});
  };
  // O_RDWR: a lock file that cannot be written means a folder that cannot be either.
  auto file = folder.open_file(kFileName, O_RDWR | O_CREAT);
  if (!file) {
    const int cause = errno;
    // A hard link: the file is someone else's as well, and its mode is not changed.
    if (cause == EMLINK) return failed(FolderProblem::LinkedFile, file.error());
    const bool read_only = cause == EROFS || cause == EACCES || cause == EPERM;
    return failed(read_only ? FolderProblem::NotWritable : FolderProblem::Unreachable, file.error());
  }
  InstanceLock lock(file->release());
  struct stat info {};
  if (::fstat(lock.fd_, &info) != 0) return failed(FolderProblem::Unreachable, os_error_text(errno));
  // A restrictive umask may have made it read-only for its owner: the next start could not
  // open it for writing any more.
  if ((info.st_mode & 07777) != 0600) (void)::fchmod(lock.fd_, 0600);
  while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<InstanceLock>();
    return failed(FolderProblem::Unreachable, os_error_text(errno));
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
