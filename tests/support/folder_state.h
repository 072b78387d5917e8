// What a folder holds, as a value to compare before and after something that must not change it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace kelvado::testing {

// Every entry of `dir` by name, with what a change to it would alter: its type and mode, size,
// modification time and, for a file, its contents.
inline std::map<std::string, std::string> folder_state(const std::filesystem::path& dir) {
  std::map<std::string, std::string> state;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    std::string& described = state[entry.path().filename().string()];
    described = std::to_string(info.st_mode) + " " + std::to_string(info.st_size) + " " +
                std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
    if (S_ISREG(info.st_mode)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      described += ' ';  // in two steps: GCC 12 reads " " + a temporary as an overlapping copy
      described += text.str();
    }
  }
  return state;
}

}  // namespace kelvado::testing
