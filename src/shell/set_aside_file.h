// Data files that cannot be read: how large a data file may be before it is not read at all,
// and the moving aside of one that is damaged, so the user keeps it. Needs neither Asio nor
// JSON, so that what only reads or sets aside a file (the write log) does not pull in the store.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"

namespace kelvado {

class DataFolder;

// A data file that could not be read when its store was opened, and the name it was kept under
// in the same folder ("settings.json", "settings.json.corrupt-1700000000").
struct SetAsideFile {
  std::string file_name;
  std::string kept_as;
};

// The largest file a store reads. "settings.json" holds two dozen short keys: a mebibyte is a
// hundred times what they take. The other stores (the retry queues) hold far more than 100,000
// queued writes within 256 MiB.
inline constexpr std::uintmax_t kSettingsFileSizeLimit = std::uintmax_t{1} << 20;
inline constexpr std::uintmax_t kDataFileSizeLimit = std::uintmax_t{256} << 20;

// Moves the data file `name` of `folder` aside under a name that no earlier one holds, so the
// user keeps every version: "<name>.corrupt-<seconds>", then "-2", "-3", ... within one second.
// The file set aside is made mode 0600 (it may hold the token) unless it has another link, is
// no regular file or is not the user's own (DataFolder::open_file refuses it): it keeps its mode. The name it was kept under, or why it could not be moved. Thread-safe.
Result<std::string> set_aside_data_file(const DataFolder& folder, const std::string& name);

}  // namespace kelvado
