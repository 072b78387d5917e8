// The write table's log beside its snapshot: records that a crash tore are dropped alone, a
// command's write is in the log when the command answers (and so outlives a kill), the log is
// folded into the snapshot, and a start while a retry pass runs waits for that pass only.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "shell/runtime.h"
#include "tracker/writes/write_log.h"
#include "tracker/writes/write_queue_file.h"
#include "shell/data_folder.h"
#include "support/tracker_fixture.h"

namespace kelvado {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeReply;
using testing::file_text;
using testing::TrackerTest;

TEST(WriteLog, RecordsComeBackInOrderAndADamagedOrTornOneIsDroppedAlone) {
  testing::TempDir folder;
  auto opened = DataFolder::open(folder.path());
  ASSERT_TRUE(opened) << opened.error().text;
  const DataFolder& dir = **opened;
  {
    auto log = WriteLog::create(dir, 7);
    ASSERT_TRUE(log) << log.error();
    for (const char* record : {"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}) ASSERT_TRUE((*log)->append(record));
    ASSERT_TRUE((*log)->sync());
  }
  const auto path = folder.path() / write_log_file_name(7);
  EXPECT_EQ(write_log_generations(dir), std::vector<std::uint64_t>{7});
  EXPECT_EQ(read_write_log(dir, 7), (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}));
  const std::string whole = file_text(path);
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> records;
  };
  std::string damaged = whole;
  damaged[damaged.find("\"b\"") + 1] = 'x';  // the second record's byte, its checksum unchanged
  const Case cases[] = {
      {"the last record torn in its body", whole.substr(0, whole.size() - 4), {"{\"a\":1}", "{\"b\":2}"}},
      {"the last record torn in its frame", whole.substr(0, whole.rfind("{\"c\"") - 3), {"{\"a\":1}", "{\"b\":2}"}},
      {"the last record without its line end", whole.substr(0, whole.size() - 1), {"{\"a\":1}", "{\"b\":2}"}},
      {"a record in the middle damaged", damaged, {"{\"a\":1}", "{\"c\":3}"}},
      {"an empty log", "", {}},
      {"garbage", "not a log at all\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_EQ(read_write_log(dir, 7), c.records);
  }
  remove_write_logs_before(dir, 8);
  EXPECT_TRUE(write_log_generations(dir).empty());
}

// The records of a log applied to a snapshot: rows put, replaced and removed by write id,
// updates in their places, and those older than a write that reached Notion left out.
TEST(WriteLog, RecordsAppliedToASnapshotGiveTheTableAsItLastStood) {
  LoggedTable table;
  QueuedUpdate old_update;
  old_update.update = PendingUpdate{"page-1", "2024-05-01T11:00:00+00:00", "End", "Status", "status", "Done"};
  QueuedCreate old_create;
  old_create.entry.title = "From the snapshot";
  old_create.entry.mapping.database_id = "db-1";
  old_create.entry.start_time = "2024-05-01T10:00:00+00:00";
  std::uint64_t ids = 100;
  table.take({old_create}, {old_update}, [&] { return ids++; }, [&] { return ids++; });

  QueuedCreate made = old_create;
  made.entry.title = "Logged";
  made.write_id = 200;
  QueuedUpdate later = old_update;
  later.update.status_value = "Running";
  later.update.end_time.reset();
  later.write_id = 201;
  later.order = 300;
  QueuedUpdate other = later;
  other.update.page_id = "page-2";
  other.write_id = 202;
  other.order = 50;
  for (const std::string& record :
       {create_record(made), update_record(later), update_record(other), gone_record(100),
        written_record("page-1", 250), std::string("{\"broken\":"), update_record(later)}) {
    table.apply(record);
  }
  std::vector<QueuedCreate> creates;
  std::vector<QueuedUpdate> updates;
  table.into(creates, updates);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].entry.title, "Logged");
  // page-1's first update (place 101) lies before the write of place 250 that reached Notion.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].update.page_id, "page-2");
  EXPECT_EQ(updates[1], later);
}

class DurableCommandsTest : public TrackerTest {
 protected:
  DurableCommandsTest() {
    server.reply_always("POST", "/v1/pages", FakeReply::json(503, testing::notion_error(503, "service_unavailable")));
    server.reply_always("PATCH", "*", FakeReply::json(503, testing::notion_error(503, "service_unavailable")));
    testing::keep_queues(app);
  }
  // The table as the next start would read it: the snapshot and the logs after it, read now,
  // without waiting for any fold.
  std::pair<std::vector<QueuedCreate>, std::vector<QueuedUpdate>> as_on_disk() {
    const auto folder = app.data_dir();
    LoggedTable table;
    const json snapshot = testing::read_json_file(folder / std::string(kWriteQueueFileName));
    std::uint64_t first_log = 0;
    std::uint64_t ids = 1;
    if (snapshot.is_object()) {
      if (snapshot.contains("log")) first_log = snapshot["log"].get<std::uint64_t>();
      table.take(queued_creates_from_json(snapshot["pending_creates"]), queued_updates_from_json(snapshot["pending_updates"]),
                 [&] { return ids++; }, [&] { return ids++; });
    }
    const auto data = app.app->data_folder();
    EXPECT_TRUE(data);
    if (!data) return {};
    for (std::uint64_t generation : write_log_generations(*data)) {
      if (generation < first_log) continue;
      for (const auto& record : read_write_log(*data, generation)) table.apply(record);
    }
    std::vector<QueuedCreate> creates;
    std::vector<QueuedUpdate> updates;
    table.into(creates, updates);
    return {creates, updates};
  }
};

// Each command's change is on disk the moment the command answers: the start's creation, the
// pause kept with it while the page does not exist (as the run's end, all a later start would
// know), the resume that takes it back, the stop's end.
TEST_F(DurableCommandsTest, EachCommandsChangeIsOnDiskWhenItAnswers) {
  ASSERT_TRUE(app.invoke("timer_start", start_args({{"description", "durable"}})));
  auto [creates, updates] = as_on_disk();
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].entry.title, "durable");
  EXPECT_FALSE(creates[0].end.has_value());

  const auto before_pause = std::chrono::system_clock::now();
  ASSERT_TRUE(app.invoke("timer_pause", end_args()));
  std::tie(creates, updates) = as_on_disk();
  ASSERT_EQ(creates.size(), 1u);
  ASSERT_TRUE(creates[0].end.has_value());
  EXPECT_EQ(creates[0].end->status_value, "Done");
  EXPECT_GE(instant(creates[0].end->end_time), std::chrono::floor<std::chrono::milliseconds>(before_pause));

  ASSERT_TRUE(app.invoke("timer_resume", end_args()));
  std::tie(creates, updates) = as_on_disk();
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_FALSE(creates[0].end.has_value());

  const auto before_stop = std::chrono::system_clock::now();
  ASSERT_TRUE(app.invoke("timer_stop", end_args()));
  std::tie(creates, updates) = as_on_disk();
  ASSERT_EQ(creates.size(), 1u);
  ASSERT_TRUE(creates[0].end.has_value());
  EXPECT_GE(instant(creates[0].end->end_time), std::chrono::floor<std::chrono::milliseconds>(before_stop));
  EXPECT_TRUE(updates.empty());
}

// The log is folded into the snapshot once the table is quiet: the snapshot alone then holds
// the table, and the logs before it are gone.
TEST_F(DurableCommandsTest, TheLogIsFoldedIntoTheSnapshotOnceTheTableIsQuiet) {
  ASSERT_TRUE(app.invoke("timer_start", start_args({{"description", "folded"}})));
  ASSERT_TRUE(app.invoke("timer_stop", end_args()));
  const auto file = app.data_dir() / std::string(kWriteQueueFileName);
  // The snapshot is written first, then the logs before it are removed.
  ASSERT_TRUE(testing::eventually([&] {
    const json kept = testing::read_json_file(file);
    if (!kept.is_object() || kept["pending_creates"].size() != 1 || !kept["pending_creates"][0]["end"].is_object() ||
        !kept.contains("log")) {
      return false;
    }
    const auto logs = write_log_generations(*app.app->data_folder());
    return std::all_of(logs.begin(), logs.end(), [&](std::uint64_t n) { return n >= kept["log"].get<std::uint64_t>(); });
  })) << testing::read_json_file(file).dump(2);
}

// A replay that fails again and again (Notion out of reach, or answering 503) appends no record
// for the attempts after the first, yet what the log holds still counts each update as sent no
// earlier than its latest attempt: after a restart, a late arrival of any of them is waited out.
TEST(WriteLog, RepeatedFailingReplaysAppendNoRecordsButKeepTheSendingTime) {
  testing::FakeNotionServer server;
  server.reply_always("PATCH", "*", FakeReply::json(503, testing::notion_error(503, "service_unavailable")));
  struct Case {
    const char* name;
    std::string notion;
  };
  const Case cases[] = {{"Notion out of reach", "http://127.0.0.1:9/v1"}, {"Notion answering 503", server.base_url()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir folder;
    std::vector<QueuedUpdate> queued(3);
    for (std::size_t i = 0; i < queued.size(); ++i) {
      queued[i].update = PendingUpdate{"page-" + std::to_string(i), "2024-05-01T11:00:00+00:00", "End", "Status",
                                       "status", "Done"};
      queued[i].write_id = queued[i].order = 10 + i;
    }
    std::filesystem::create_directories(folder.path());
    std::ofstream(folder.path() / std::string(kWriteQueueFileName)) << queue_file_text({}, queued);
    const auto first_attempt = std::chrono::system_clock::now();
    {
      testing::TestApp program{{.notion_base_url = c.notion, .data_dir = folder.path()}};
      testing::keep_queues(program);
      auto tracker = program.app->state()->time_tracker;
      auto replay = [&] {
        (void)block_on(program.app->runtime(),
                       TimeTracker::replay_queues(program.app, program.app->state()->notion_service, tracker));
        return block_on(program.app->runtime(), TimeTracker::write_figures(tracker)).log_records;
      };
      const std::uint64_t after_first = replay();
      EXPECT_GE(after_first, queued.size());
      EXPECT_EQ(replay(), after_first);
      EXPECT_EQ(replay(), after_first);
    }
    testing::TestApp restarted{{.notion_base_url = c.notion, .data_dir = folder.path()}};
    testing::keep_queues(restarted);
    const auto rows = testing::write_rows(restarted, WriteKind::Update);
    ASSERT_EQ(rows.size(), queued.size());
    for (const WriteRow& row : rows) {
      ASSERT_TRUE(row.sent_at.has_value()) << row.update.page_id;
      EXPECT_GE(*row.sent_at, std::chrono::floor<std::chrono::milliseconds>(first_attempt)) << row.update.page_id;
    }
  }
}

// A start while a retry pass sends two updates that Notion answers slowly: its creation waits
// for that pass, which sends every write queued before the start, and not for one more.
TEST_F(TrackerTest, AStartDuringARetryPassWaitsForThatPassOnly) {
  for (const char* id : {"page-a", "page-b"}) {
    server.add_page({{"id", id}, {"object", "page"}, {"parent", {{"database_id", "db-1"}}}, {"properties", json::object()}});
  }
  std::vector<QueuedUpdate> queued(2);
  queued[0].update = PendingUpdate{"page-a", "2024-05-01T11:00:00+00:00", "End", "Status", "status", "Done"};
  queued[1].update = PendingUpdate{"page-b", "2024-05-01T11:00:00+00:00", "End", "Status", "status", "Done"};
  std::filesystem::create_directories(app.data_dir());
  std::ofstream(app.data_dir() / std::string(kWriteQueueFileName)) << queue_file_text({}, queued);
  // Each update fails after a while, so the pass is still under way when the clock starts.
  server.reply_always("PATCH", "*", FakeReply::json(503, testing::notion_error(503, "service_unavailable")).delay(1500ms));
  testing::keep_queues(app);
  auto state = app.app->state();
  app.app->spawn(TimeTracker::retry_in_background(app.app, state->notion_service, tracker(), 10min, 10min));
  ASSERT_TRUE(testing::eventually([&] { return server.requests_to("PATCH", "/v1/pages/page-a").size() == 1; }));
  ASSERT_TRUE(app.invoke("timer_start", start_args()));
  wait_for_page_id();
  const auto writes = page_writes();
  const auto creation = std::find_if(writes.begin(), writes.end(), [](const auto& r) { return r.method == "POST"; });
  ASSERT_NE(creation, writes.end());
  // The pass's two updates, and no second round of them, before the creation.
  EXPECT_EQ(std::count_if(writes.begin(), creation, [](const auto& r) { return r.method == "PATCH"; }), 2);
}

}  // namespace
}  // namespace kelvado
