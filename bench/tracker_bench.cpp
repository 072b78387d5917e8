/*
 * Prepares the data folder a bench's program starts on, checks that folder once the program runs,
 * and reads the bench's own memory figures from /proc. The queue file has to be in place before
 * the program starts, while the table check needs a program whose log can already exist.
 */
#include "tracker_bench.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tracker/writes/write_log.h"
#include "tracker/writes/write_queue_file.h"
#include "shell/data_folder.h"
#include "support/test_app.h"

namespace kelvado::bench {

void write_update_queue(const std::filesystem::path& folder, int count) {
  std::filesystem::create_directories(folder);
  // Opening truncates, so a queue left in the folder by an earlier round is replaced, not added
  // to.
  std::ofstream out(folder / std::string(kWriteQueueFileName));
  out << "{\"pending_creates\":[],\"pending_updates\":[";
  for (int i = 0; i < count; ++i) {
    out << (i > 0 ? "," : "") << "{\"archive\":false,\"end_time\":\"2024-05-01T11:00:00+00:00\",\"end_time_prop\":\"End\","
        << "\"not_before\":null,\"page_id\":\"page-" << i << "\",\"refused\":null,\"sent_at\":null,"
        << "\"status_prop\":\"Status\",\"status_prop_type\":\"status\",\"status_value\":\"Done\"}";
  }
  out << "]}";
}

double status_mib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string name(field);
  while (std::getline(status, line)) {
    // The kernel gives these fields in kB: for "VmRSS:   10240 kB" atof skips the blanks, stops at
    // the unit, and the result is 10.0.
    if (line.starts_with(name)) return std::atof(line.c_str() + name.size()) / 1024.0;
  }
  return 0.0;
}

void require_table_in_files(testing::TestApp& program) {
  std::string why;
  // The log is looked for only after the folder has opened, since a refused result holds no folder
  // to dereference.
  auto folder = DataFolder::open(program.data_dir());
  if (!folder) {
    why = "the data folder " + program.data_dir().string() + " was refused: " + folder.error().text;
  } else if (write_log_generations(**folder).empty()) {
    why = "the write table keeps no log in " + program.data_dir().string();
  }
  if (why.empty()) return;
  std::fprintf(stderr,
               "bench: %s\nbench: the table would live in memory only and no command would sync anything; set TMPDIR "
               "to a folder of your own that only you can write to (the tests use %s)\n",
               why.c_str(), tests_temporary_folder());
  std::exit(2);
}

}  // namespace kelvado::bench
