#include "common/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

namespace kelvado {

std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

namespace {

// foreign_file_reason's text, with its verbs as given ("belongs", "can"), or none.
std::optional<std::string> foreign_reason(const struct stat& info, const char* belongs, const char* can) {
  if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    return std::string(belongs) + " to uid " + std::to_string(info.st_uid) + " (neither you nor root)";
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return std::string(can) + " be written by others (mode " + mode + ")";
  }
  return std::nullopt;
}

// What a file found at a path is not allowed to be; none when it may be read.
std::optional<std::string> refusal(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return "a symbolic link, which is not followed";
  if (S_ISDIR(info.st_mode)) return os_error_text(EISDIR);
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  return std::nullopt;
}

// What a file of the data folder may not be: as refusal, and another user's or one that others
// may write; none when it may be read.
std::optional<std::string> folder_file_refusal(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return "was a symbolic link, which is not followed";
  if (S_ISDIR(info.st_mode)) return "was a folder";
  if (!S_ISREG(info.st_mode)) return "was not a regular file";
  // In the past tense, as the other reasons read after the file's name.
  return foreign_reason(info, "belonged", "could");
}

// `follow`: a symbolic link at the path counts as what it points to; otherwise it is refused.
// `in_folder`: a file of the data folder (folder_file_refusal), with one link only.
Result<FileContents> read_file(int dir_fd, const char* name, std::uintmax_t limit, bool follow, bool in_folder) {
  // Looked at before it is opened: opening some devices already does something.
  struct stat info {};
  if (::fstatat(dir_fd, name, &info, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return NoFile{};
    return Error(os_error_text(errno));
  }
  if (in_folder) {
    if (auto refused = folder_file_refusal(info)) return UnusableFile{*refused, S_ISREG(info.st_mode)};
  } else if (auto refused = refusal(info)) {
    return Error(*refused);
  }
  if (in_folder && info.st_nlink > 1) return LinkedFile{static_cast<std::uintmax_t>(info.st_nlink)};
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever. It has
  // no effect on the reads of a regular file.
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    if (errno == ENOENT) return NoFile{};
    if (errno == ELOOP && in_folder) return UnusableFile{"was a symbolic link, which is not followed", false};
    return Error(os_error_text(errno));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  // Again on what was opened: the path may have been replaced in between.
  if (::fstat(fd, &info) != 0) return Error(os_error_text(errno));
  if (in_folder) {
    if (auto refused = folder_file_refusal(info)) return UnusableFile{*refused, S_ISREG(info.st_mode)};
  } else if (auto refused = refusal(info)) {
    return Error(*refused);
  }
  if (in_folder && info.st_nlink > 1) return LinkedFile{static_cast<std::uintmax_t>(info.st_nlink)};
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

std::optional<std::string> foreign_file_reason(const struct stat& info) {
  return foreign_reason(info, "belongs", "can");
}

Result<FileContents> read_regular_file(const std::filesystem::path& path, std::uintmax_t limit) {
  return read_file(AT_FDCWD, path.c_str(), limit, true, false);
}

Result<FileContents> read_regular_file_at(int dir_fd, const std::string& name, std::uintmax_t limit) {
  return read_file(dir_fd, name.c_str(), limit, false, true);
}

}  // namespace kelvado
