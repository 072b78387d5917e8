#include "shell/data_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/file_read.h"

namespace kelvado {
namespace {

constexpr mode_t kPrivate = 0700;

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

bool is_absolute(const char* path) { return path != nullptr && path[0] == '/'; }

// The home folder the password database gives the user; none when it has no entry.
std::optional<std::string> home_from_password_database() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || !is_absolute(found->pw_dir)) return std::nullopt;
    return std::string(found->pw_dir);
  }
}

// Makes the missing folders of `dir`, from the outermost in, each 0700: the umask would leave
// a parent open to everyone under umask 0, or without the owner's own access under 0277.
Status make_missing_folders(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = dir; !at.empty(); at = at.parent_path()) {
    struct stat info {};
    if (::stat(at.c_str(), &info) == 0 || errno != ENOENT) break;
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
    if (::mkdir(at->c_str(), kPrivate) == 0) {
      (void)::chmod(at->c_str(), kPrivate);
    } else if (errno != EEXIST) {  // another start made it meanwhile: it is checked like any other
      return Error("failed to create the data folder " + dir.string() + ": " + os_error_text(errno));
    }
  }
  return {};
}

std::string refused(const std::filesystem::path& dir, const std::string& what) {
  return "the data folder " + dir.string() + " " + what + ": kelvado uses only a folder of your own";
}

}  // namespace

Result<std::filesystem::path> default_data_dir(const std::string& identifier) {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); is_absolute(config)) {
    return std::filesystem::path(config) / identifier;
  }
  if (const char* home = std::getenv("HOME"); is_absolute(home)) {
    return std::filesystem::path(home) / ".config" / identifier;
  }
  // A folder in a shared place such as /tmp could be made first by anyone.
  if (auto home = home_from_password_database()) return std::filesystem::path(*home) / ".config" / identifier;
  return Error("no data folder: HOME is not set and the password database has no home folder for uid " +
               std::to_string(::geteuid()) + "; set HOME or XDG_CONFIG_HOME");
}

Status make_own_data_folder(const std::filesystem::path& dir) {
  if (auto made = make_missing_folders(dir); !made) return made;
  const uid_t user = ::geteuid();
  struct stat info {};
  auto unreachable = [&dir] {
    const int cause = errno;
    return Error("the data folder " + dir.string() + " cannot be reached: " + os_error_text(cause));
  };
  if (::stat(dir.c_str(), &info) != 0) return unreachable();
  std::string chmod_error;
  // Only a folder of the user's own is tightened. Someone else's is left as it is, even where
  // the process could change it (as root).
  if (S_ISDIR(info.st_mode) && info.st_uid == user && (info.st_mode & 07777) != kPrivate) {
    if (::chmod(dir.c_str(), kPrivate) != 0) chmod_error = " (" + os_error_text(errno) + ")";
    if (::stat(dir.c_str(), &info) != 0) return unreachable();  // what counts is the folder as it is now
  }
  if (!S_ISDIR(info.st_mode)) return Error("the data folder " + dir.string() + " is not a folder");
  if (info.st_uid != user) {
    return Error(refused(dir, "belongs to uid " + std::to_string(info.st_uid) + ", not to you (uid " +
                                  std::to_string(user) + ")"));
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error(refused(dir, "can be written by others (mode " + mode_text(info.st_mode) +
                                  ") and could not be made private" + chmod_error));
  }
  return {};
}

}  // namespace kelvado
