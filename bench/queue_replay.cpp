// Replaying a long retry queue: a queue file of N updates (one per page) left by an earlier
// session, taken in at start and sent by the background retry, against the fake Notion server
// in the same process. Prints the time until every update reached Notion and the queue file is
// empty again, the resident memory at its peak (the process's high-water mark, the fake
// server's pages included, and above the figure before the start), and how long Quit's last
// round takes, its file write included, with the same queue while Notion answers each update
// only after 200 ms.
//
//   queue_replay [updates, default 10000]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "services/notion_service.h"
#include "services/write_queue_file.h"
#include "support/tracker_fixture.h"

namespace {

using namespace std::chrono_literals;
using kelvado::testing::FakeNotionServer;
using kelvado::testing::FakeReply;
using nlohmann::json;

double status_mib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::string(field).size()) / 1024.0;
  }
  return 0.0;
}

void write_queue(const std::filesystem::path& folder, FakeNotionServer& server, int count) {
  std::vector<kelvado::TimeTracker::QueuedUpdate> updates;
  for (int i = 0; i < count; ++i) {
    const std::string id = "page-" + std::to_string(i);
    server.add_page({{"id", id}, {"parent", {{"database_id", "db-1"}}}, {"properties", json::object()}});
    kelvado::TimeTracker::QueuedUpdate item;
    item.update = kelvado::PendingUpdate{id, "2024-05-01T11:00:00+00:00", "End", "Status", "status", "Done"};
    updates.push_back(std::move(item));
  }
  std::filesystem::create_directories(folder);
  std::ofstream(folder / std::string(kelvado::kWriteQueueFileName))
      << json{{"pending_creates", json::array()}, {"pending_updates", kelvado::queued_updates_to_json(updates)}}.dump();
}

std::size_t queued_in_file(const std::filesystem::path& folder) {
  std::ifstream in(folder / std::string(kelvado::kWriteQueueFileName));
  const json kept = json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  return kept.is_object() ? kept["pending_updates"].size() : static_cast<std::size_t>(-1);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  FakeNotionServer server;
  kelvado::testing::TrackerTest::add_time_database(server);
  kelvado::testing::TempDir folder;

  // The replay at start.
  write_queue(folder.path(), server, count);
  const double before = status_mib("VmRSS:");
  const auto started = std::chrono::steady_clock::now();
  double replay_seconds = 0.0;
  {
    kelvado::testing::TestApp program{{.notion_base_url = server.base_url(), .data_dir = folder.path()}};
    kelvado::testing::keep_queues(program);
    auto state = program.app->state();
    program.app->spawn(kelvado::TimeTracker::retry_in_background(program.app, state->notion_service,
                                                                 state->time_tracker, 30s, 15min));
    // The stand-in's record of the requests is let go as they come, so that the peak is the
    // program's and the pages'.
    const std::string last = "page-" + std::to_string(count - 1);
    while (!server.page(last) || !(*server.page(last))["properties"].contains("Status")) {
      server.clear_requests();
      std::this_thread::sleep_for(20ms);
    }
    while (queued_in_file(folder.path()) != 0) std::this_thread::sleep_for(20ms);
    replay_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  const double peak = status_mib("VmHWM:");
  std::printf("replay of %d queued updates: all sent and the file empty after %.2f s\n", count, replay_seconds);
  std::printf("  resident before the start %.1f MiB, peak %.1f MiB (%.1f MiB above)\n", before, peak, peak - before);

  // Quit with the same queue while Notion is slow: the last round gets its grace, then the file
  // holds what did not get through.
  server.clear_requests();
  write_queue(folder.path(), server, count);
  server.reply_always("PATCH", "*", FakeReply::standard().delay(200ms));
  {
    kelvado::testing::TestApp program{{.notion_base_url = server.base_url(), .data_dir = folder.path()}};
    kelvado::testing::keep_queues(program);
    auto state = program.app->state();
    const auto quit_at = std::chrono::steady_clock::now();
    kelvado::block_on(program.app->runtime(),
                      kelvado::TimeTracker::finish_writes(program.app, state->notion_service, state->time_tracker,
                                                          quit_at + 3s));
    const double quit_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - quit_at).count();
    std::printf("Quit with %d queued updates, Notion answering each after 200 ms: done after %.2f s, %zu left in the file\n",
                count, quit_seconds, queued_in_file(folder.path()));
  }
  return 0;
}
