// Files and folders as a test needs them to stand in the data folder: sparse files far larger
// than the disk holds, and entries that not even root can change (the immutable flag).
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kelvado::testing {

// A user id that no one on the machine has: the owner of "someone else's" folders.
inline constexpr uid_t kStrangerUid = 54321;

// Makes `path` a file of `size` bytes that takes no room on the disk (all zeros but `start`,
// written at its beginning). False when the file system refuses.
inline bool make_sparse_file(const std::filesystem::path& path, std::uintmax_t size, std::string_view start = {}) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool made = ::write(fd, start.data(), start.size()) == static_cast<ssize_t>(start.size()) &&
                    ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  ::close(fd);
  return made;
}

// Sets or clears the immutable flag of a file or folder: while set, not even root may change
// its mode, rename it or replace what is in it. False where the file system or the process's
// capabilities do not allow it.
inline bool set_immutable(const std::filesystem::path& path, bool immutable) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

}  // namespace kelvado::testing
