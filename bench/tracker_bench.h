// What the tracker's benchmarks share: the queue file an earlier session leaves, the process's
// memory figures, and the check that the table is kept in the data folder's files at all (a
// bench run on a refused folder would measure commands that sync nothing).
#pragma once

#include <filesystem>

#include "safe_temporary_folder.h"

namespace kelvado::testing {
class TestApp;
}

namespace kelvado::bench {

// Writes into `folder` the queue file of `count` updates, one per page ("page-<i>"), line by
// line: a JSON value of it here would stay in the bench's heap and blur the figures.
void write_update_queue(const std::filesystem::path& folder, int count);

// A field of /proc/self/status ("VmRSS:", "VmHWM:") in MiB; 0 when it is missing.
double status_mib(const char* field);

// Ends the bench with a message that says why unless `program` keeps its write table in its
// data folder: the folder opened, and this session's log in it.
void require_table_in_files(testing::TestApp& program);

}  // namespace kelvado::bench
