// The program as the data-file fuzz targets start it: one data folder of the target's own, and
// a fresh application on it for each start, so that its stores read their files anew.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>

#include "config/app_context.h"
#include "shell/app.h"
#include "shell/headless/headless_shell.h"

namespace kelvado::fuzz {

// The target's data folder, made at the first call and removed when the target exits.
inline const std::filesystem::path& data_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvado-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] { std::filesystem::remove_all(data_dir()); });
    return std::filesystem::path(pattern);
  }();
  return dir;
}

// Empties the data folder and writes the input as its file `name`.
inline std::filesystem::path write_only_file(std::string_view name, const uint8_t* data, size_t size) {
  for (const auto& entry : std::filesystem::directory_iterator(data_dir())) std::filesystem::remove_all(entry.path());
  const auto file = data_dir() / name;
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return file;
}

// One start of the program on the data folder.
inline AppHandle start() {
  static const auto shell = std::make_shared<HeadlessShell>(build_app_context(nullptr));
  AppOptions options;
  options.data_dir = data_dir();
  options.worker_threads = 2;
  return App::create(shell, options);
}

// True when every file in the data folder, a set-aside one too, is readable by its owner only:
// each may hold the token or the user's entries.
inline bool files_are_private() {
  for (const auto& entry : std::filesystem::directory_iterator(data_dir())) {
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || (S_ISREG(info.st_mode) && (info.st_mode & 07777) != 0600)) {
      return false;
    }
  }
  return true;
}

}  // namespace kelvado::fuzz
