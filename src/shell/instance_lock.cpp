#include "shell/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/file_read.h"

namespace kelvado {
namespace {

Status make_folder(const std::filesystem::path& dir) {
  std::error_code error;
  if (std::filesystem::is_directory(dir, error)) return {};
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), error);
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have taken the owner's own rights, and the lock file is made in it next.
    (void)::chmod(dir.c_str(), 0700);
  } else if (errno != EEXIST) {
    return Error(os_error_text(errno));
  }
  if (!std::filesystem::is_directory(dir, error)) return Error(os_error_text(ENOTDIR));
  return {};
}

}  // namespace

Result<std::optional<InstanceLock>> InstanceLock::take(const std::filesystem::path& data_dir) {
  const auto path = data_dir / std::string(kFileName);
  auto failed = [&](const std::string& reason) { return Error("cannot lock " + path.string() + ": " + reason); };
  if (auto made = make_folder(data_dir); !made) return failed(made.error());
  // O_NONBLOCK: something planted at the path that is no file (a FIFO) must not hold the start up.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return failed(os_error_text(errno));
  InstanceLock lock(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return failed(os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return failed("not a regular file");
  // A restrictive umask may have made it read-only for its owner: the next start could not
  // open it for writing any more.
  if ((info.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<InstanceLock>();
    return failed(os_error_text(errno));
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
