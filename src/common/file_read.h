// Reading a whole small file (the settings file) without being held up or misled by what a
// desktop can leave at its path: a folder, a FIFO, a device, a file that cannot be read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace kelvado {

// The text of an OS error number: "<strerror> (os error <n>)".
std::string os_error_text(int error);

// The whole contents of the regular file at `path` (a symbolic link to one counts); none when
// nothing is at `path`. Anything that is not a regular file is refused without being opened for
// reading, so a FIFO never blocks; a read error is returned as its OS error text. Thread-safe.
Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path);

}  // namespace kelvado
