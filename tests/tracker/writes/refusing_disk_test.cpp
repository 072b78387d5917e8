// A disk that refuses the table's writes for a while (full, or failing its syncs): the commands
// still answer, the user hears at once that the writes are kept only until Quit, and once the
// disk takes writes again they land without a new command, the notice ends, and neither a kill
// nor a power cut then loses a run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>

#include "shell/runtime.h"
#include "tracker/writes/write_log.h"
#include "tracker/writes/write_notices.h"
#include "support/test_disk.h"
#include "support/tracker_fixture.h"

namespace kelvado {
namespace {

using testing::FakeReply;
using testing::FolderImage;
using testing::TrackerTest;

// What the folder holds now, as a kill leaves it (the kernel keeps what was written).
FolderImage as_a_kill_leaves(const std::filesystem::path& folder) {
  FolderImage image;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file()) image[entry.path().filename().string()] = testing::file_text(entry.path());
  }
  return image;
}

// The logs in `folder` that hold nothing.
std::vector<std::string> empty_logs(const std::filesystem::path& folder) {
  std::vector<std::string> empty;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("pending_writes.") && name.ends_with(".log") && entry.file_size() == 0) empty.push_back(name);
  }
  return empty;
}

TEST(RefusingDisk, WritesLandOnTheirOwnOnceTheDiskTakesThemAgainAndTheNoticeEnds) {
  const std::pair<const char*, std::function<void(testing::TestDisk&, bool)>> cases[] = {
      {"a full disk", [](testing::TestDisk& disk, bool on) { disk.set_full(on); }},
      {"syncs that fail", [](testing::TestDisk& disk, bool on) { disk.set_syncs_failing(on); }},
  };
  for (const auto& [name, refuse] : cases) {
    SCOPED_TRACE(name);
    testing::FakeNotionServer server;
    TrackerTest::add_time_database(server);
    server.reply_always("POST", "/v1/pages", FakeReply::json(503, testing::notion_error(503, "service_unavailable")));
    testing::TestApp program{{.notion_base_url = server.base_url()}};
    std::filesystem::create_directories(program.data_dir());
    testing::TestDisk disk(program.data_dir());
    ::testing::internal::CaptureStderr();
    testing::keep_queues(program);
    ASSERT_TRUE(program.invoke("timer_start", TrackerTest::start_args({{"description", "before"}})));
    EXPECT_TRUE(program.shell->events_named(kQueueFileFailedEvent).empty());

    refuse(disk, true);
    // The pause answers, and the user has heard by then that the writes are not kept.
    ASSERT_TRUE(program.invoke("timer_pause", TrackerTest::end_args()));
    const auto failed = program.shell->events_named(kQueueFileFailedEvent);
    ASSERT_EQ(failed.size(), 1u) << "told when the pause answered";
    EXPECT_TRUE(program.invoke_ok("notices_load")["queue_file"].is_object());
    ASSERT_TRUE(program.invoke("timer_stop", TrackerTest::end_args()));
    ASSERT_TRUE(program.invoke("timer_start", TrackerTest::start_args({{"description", "while refused"}})));
    ASSERT_TRUE(program.invoke("timer_stop", TrackerTest::end_args()));
    // The table tries again by itself, and each try that fails leaves no empty log behind.
    const auto refused = disk.refusals();
    ASSERT_TRUE(testing::eventually([&] { return disk.refusals() >= refused + 2; })) << "no try of its own";
    // A try opens the next log before its snapshot fails: gone again right after.
    EXPECT_TRUE(testing::eventually([&] { return empty_logs(program.data_dir()).empty(); }))
        << empty_logs(program.data_dir()).size() << " empty logs left";
    EXPECT_EQ(program.shell->events_named(kQueueFileFailedEvent).size(), 1u) << "told once while it lasts";
    EXPECT_TRUE(program.shell->events_named(kQueueFileSavedEvent).empty());

    // The disk takes writes again: no command follows, and the writes land.
    refuse(disk, false);
    ASSERT_TRUE(testing::eventually([&] { return program.shell->events_named(kQueueFileSavedEvent).size() == 1; }))
        << "the notice never ended";
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(program.invoke_ok("notices_load")["queue_file"], nullptr);
    const std::map<std::string, bool> both = {{"before", true}, {"while refused", true}};
    EXPECT_EQ(testing::runs_found_on(disk.after_power_cut()), both) << "after a power cut";
    EXPECT_EQ(testing::runs_found_on(as_a_kill_leaves(program.data_dir())), both) << "after a kill";
  }
}

}  // namespace
}  // namespace kelvado
