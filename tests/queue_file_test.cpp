// The queue file itself: a file that cannot be written is reported and tried again, and saving
// stays linear however many items a replay settles.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "services/notion_service.h"
#include "services/notion_writes.h"
#include "services/write_queue_file.h"
#include "support/tracker_fixture.h"

namespace kelvado {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeReply;
using testing::TrackerTest;

// Whatever stands in the file's place, the user hears once that the writes waiting in the
// queues would not outlive the program, with the cause; once the place is free again, the next
// change of the queues is saved.
TEST(QueueFile, AFileThatCannotBeWrittenIsReportedOnceAndTriedAgain) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> block;
    std::function<void(const std::filesystem::path&)> free;
  };
  const auto remove = [](const std::filesystem::path& file) { std::filesystem::remove_all(file); };
  const Case cases[] = {
      {"a folder", [](const std::filesystem::path& file) { std::filesystem::create_directory(file); }, remove},
      {"a FIFO", [](const std::filesystem::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, remove},
      {"a read-only file",
       [](const std::filesystem::path& file) {
         std::ofstream(file) << "{}";
         ::chmod(file.c_str(), 0400);
       },
       [](const std::filesystem::path& file) { ::chmod(file.c_str(), 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeNotionServer server;
    TrackerTest::add_time_database(server);
    server.reply_always("POST", "/v1/pages", FakeReply::json(429, testing::notion_error(429, "rate_limited")));
    testing::TempDir folder;
    const auto file = folder.path() / std::string(kWriteQueueFileName);
    std::filesystem::create_directories(folder.path());
    c.block(file);
    testing::TestApp program{{.notion_base_url = server.base_url(), .data_dir = folder.path()}};
    testing::keep_queues(program);

    // Each run's creation fails and waits in the queue, which cannot be saved.
    for (int run = 0; run < 2; ++run) {
      ASSERT_TRUE(program.invoke("timer_start", TrackerTest::start_args({{"description", "run " + std::to_string(run)}})));
      ASSERT_TRUE(program.invoke("timer_stop", TrackerTest::end_args()));
      std::this_thread::sleep_for(kQueueSaveInterval * 3);
    }
    const auto errors = program.shell->events_named("notion-sync-error");
    std::vector<std::string> about_the_file;
    for (const auto& event : errors) {
      const std::string text = event.payload.get<std::string>();
      if (text.find(kWriteQueueFileName) != std::string::npos) about_the_file.push_back(text);
    }
    ASSERT_EQ(about_the_file.size(), 1u) << json(errors.size()).dump();
    EXPECT_EQ(errors.size(), 3u) << "two creations and the file";

    c.free(file);
    ASSERT_TRUE(program.invoke("timer_start", TrackerTest::start_args({{"description", "run 2"}})));
    ASSERT_TRUE(program.invoke("timer_stop", TrackerTest::end_args()));
    ASSERT_TRUE(TrackerTest::wait_until([&] {
      const json kept = testing::read_json_file(file);
      return kept.is_object() && kept["pending_creates"].size() == 3;
    })) << testing::read_json_file(file).dump(2);
  }
}

// A replay that settles many queued updates writes the file a few times a second, not once for
// each of them: its cost grows with the queue, not with its square.
TEST(QueueFile, SavingIsOneSnapshotPerBatchOfChanges) {
  testing::FakeNotionServer server;
  TrackerTest::add_time_database(server);
  testing::TempDir folder;
  constexpr int kUpdates = 2000;
  std::vector<TimeTracker::QueuedUpdate> updates;
  for (int i = 0; i < kUpdates; ++i) {
    const std::string id = "page-" + std::to_string(i);
    server.add_page({{"id", id}, {"parent", {{"database_id", "db-1"}}}, {"properties", json::object()}});
    TimeTracker::QueuedUpdate item;
    item.update = PendingUpdate{id, "2024-05-01T11:00:00+00:00", "End", "Status", "status", "Done"};
    updates.push_back(std::move(item));
  }
  std::filesystem::create_directories(folder.path());
  std::ofstream(folder.path() / std::string(kWriteQueueFileName))
      << json{{"pending_creates", json::array()}, {"pending_updates", queued_updates_to_json(updates)}}.dump();

  testing::TestApp program{{.notion_base_url = server.base_url(), .data_dir = folder.path()}};
  testing::keep_queues(program);
  auto tracker = program.app->state()->time_tracker;
  auto snapshots = [&] {
    return block_on(program.app->runtime(), [](std::shared_ptr<TrackerLock> lock) -> Task<uint64_t> {
      auto access = co_await lock->lock();
      co_return access->queue_file.snapshots;
    }(tracker));
  };
  const auto before = snapshots();
  const auto from = std::chrono::steady_clock::now();
  ASSERT_TRUE(block_on(program.app->runtime(),
                       TimeTracker::replay_queues(program.app, program.app->state()->notion_service, tracker)));
  ASSERT_TRUE(block_on(program.app->runtime(), TimeTracker::wait_for_writes(tracker, 30s)));
  const auto took = std::chrono::steady_clock::now() - from;
  std::this_thread::sleep_for(kQueueSaveInterval * 2);  // the last batch's write
  EXPECT_EQ(server.requests_to("PATCH", "/v1/pages/page-0").size(), 1u);
  EXPECT_LE(snapshots() - before, static_cast<uint64_t>(took / kQueueSaveInterval) + 3)
      << "replayed " << kUpdates << " updates in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms";
  const json kept = testing::read_json_file(folder.path() / std::string(kWriteQueueFileName));
  EXPECT_TRUE(kept["pending_updates"].empty()) << kept["pending_updates"].size();
}

}  // namespace
}  // namespace kelvado
