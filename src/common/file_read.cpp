#include "common/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvado {

std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

Result<FileContents> read_regular_file(const std::filesystem::path& path, std::uintmax_t limit) {
  // Looked at before it is opened: opening some devices already does something.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return NoFile{};
    return Error(os_error_text(errno));
  }
  if (S_ISDIR(info.st_mode)) return Error(os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return Error("not a regular file");
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever. It has
  // no effect on the reads of a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return NoFile{};
    return Error(os_error_text(errno));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  // Again on what was opened: the path may have been replaced in between.
  if (::fstat(fd, &info) != 0) return Error(os_error_text(errno));
  if (S_ISDIR(info.st_mode)) return Error(os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return Error("not a regular file");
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

}  // namespace kelvado
