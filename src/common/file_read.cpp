#include "common/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace kelvado {

std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

namespace {

// What a file found at a path is not allowed to be; none when it may be read.
std::optional<std::string> refusal(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return "a symbolic link, which is not followed";
  if (S_ISDIR(info.st_mode)) return os_error_text(EISDIR);
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  return std::nullopt;
}

// `follow`: a symbolic link at the path counts as what it points to; otherwise it is refused.
// `single_link`: a file with more than one link is not read.
Result<FileContents> read_file(int dir_fd, const char* name, std::uintmax_t limit, bool follow, bool single_link) {
  // Looked at before it is opened: opening some devices already does something.
  struct stat info {};
  if (::fstatat(dir_fd, name, &info, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return NoFile{};
    return Error(os_error_text(errno));
  }
  if (auto refused = refusal(info)) return Error(*refused);
  if (single_link && info.st_nlink > 1) return LinkedFile{static_cast<std::uintmax_t>(info.st_nlink)};
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever. It has
  // no effect on the reads of a regular file.
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    if (errno == ENOENT) return NoFile{};
    if (errno == ELOOP && !follow) return Error("a symbolic link, which is not followed");
    return Error(os_error_text(errno));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  // Again on what was opened: the path may have been replaced in between.
  if (::fstat(fd, &info) != 0) return Error(os_error_text(errno));
  if (auto refused = refusal(info)) return Error(*refused);
  if (single_link && info.st_nlink > 1) return LinkedFile{static_cast<std::uintmax_t>(info.st_nlink)};
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  if (info.st_size > 0 && size > limit) return FileTooLarge{size};
  std::string text;
  if (info.st_size > 0) text.reserve(static_cast<std::size_t>(size));
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(os_error_text(errno));
    }
    // The file may grow while it is read, and some report no size at all.
    if (static_cast<std::uintmax_t>(n) > limit - text.size()) return FileTooLarge{limit + 1};
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return FileContents(std::move(text));
}

}  // namespace

Result<FileContents> read_regular_file(const std::filesystem::path& path, std::uintmax_t limit) {
  return read_file(AT_FDCWD, path.c_str(), limit, true, false);
}

Result<FileContents> read_regular_file_at(int dir_fd, const std::string& name, std::uintmax_t limit) {
  return read_file(dir_fd, name.c_str(), limit, false, true);
}

}  // namespace kelvado
