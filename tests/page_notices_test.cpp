// The notices the core sends apart from Notion's errors: the data files set aside at start, the
// refused write that waits and the queue file that cannot be written, each as an event of its
// own, what "notices_load" answers a page that loads or is shown after the core said it (the
// conditions as they stand), and what Quit says of the writes it could not keep.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "lib/headless_application.h"
#include "lib/set_aside_notice.h"
#include "services/write_notices.h"
#include "services/write_queue_file.h"
#include "support/test_app.h"
#include "support/tracker_fixture.h"
#include "tray/tray.h"

namespace kelvado {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json notices_of(HeadlessApplication& application) {
  auto reply = application.invoke("notices_load");
  EXPECT_TRUE(reply) << reply.error();
  return reply ? json::parse(*reply) : json();
}

TEST(PageNotices, DataFilesSetAsideAtStartAreToldByNameWithTheirKeptCopies) {
  HeadlessApplication application;
  std::filesystem::create_directories(application.data_dir());
  std::ofstream(application.settings_file()) << "{\"notion_api_token\": \"secret_abc\",";  // cut short
  std::ofstream(application.data_dir() / "pending_writes.json") << "[1, 2]";               // not an object
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(application.start());
  (void)::testing::internal::GetCapturedStderr();

  const auto told = application.shell()->events_named(kDataFilesSetAsideEvent);
  ASSERT_EQ(told.size(), 1u);
  const json& files = told[0].payload;
  ASSERT_TRUE(files.is_array()) << told[0].payload_json;
  ASSERT_EQ(files.size(), 2u) << told[0].payload_json;
  const std::string names[] = {"settings.json", "pending_writes.json"};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(files[i]["file"], names[i]);
    const std::string kept = files[i]["kept_as"].get<std::string>();
    EXPECT_TRUE(kept.starts_with(names[i] + ".corrupt-")) << kept;
    EXPECT_TRUE(std::filesystem::is_regular_file(application.data_dir() / kept)) << kept;
    EXPECT_EQ(files[i].size(), 2u) << files[i].dump();
  }
  // Apart from Notion's errors: nothing about the files goes as a sync error.
  EXPECT_TRUE(application.shell()->events_named(kSyncErrorEvent).empty());

  // A page that loads later, or asks again, hears the same.
  const json notices = notices_of(application);
  EXPECT_EQ(notices, json({{"data_files_set_aside", files}, {"refused_write", nullptr}, {"queue_file", nullptr}}));

  // Once the user has moved a kept copy away, it is dealt with: the pages are told of the other.
  const std::string settings_copy = files[0]["kept_as"];
  std::filesystem::rename(application.data_dir() / settings_copy, application.data_dir().parent_path() / settings_copy);
  EXPECT_EQ(notices_of(application)["data_files_set_aside"], json({files[1]}));
}

TEST(PageNotices, ReadableDataFilesTellNothing) {
  HeadlessApplication application;
  application.write_settings_file({{"language", "de"}});
  ASSERT_TRUE(application.start());
  EXPECT_TRUE(application.shell()->events_named(kDataFilesSetAsideEvent).empty());
  EXPECT_EQ(notices_of(application),
            json({{"data_files_set_aside", json::array()}, {"refused_write", nullptr}, {"queue_file", nullptr}}));
  EXPECT_TRUE(application.shell()->events_named(kQueueFileFailedEvent).empty());
}

// What the tracker hands over each time the newest refused write changes: one event for each
// change, the latest kept for notices_load, none once nothing is refused.
TEST(PageNotices, TheRefusedWriteThatWaitsIsKeptAndToldAtEachChange) {
  testing::TestApp program;
  auto answered = [&] { return program.invoke_ok("notices_load")["refused_write"]; };
  EXPECT_EQ(answered(), nullptr);

  const std::string long_error = "Update failed: " + std::string(10'000, 'x');
  const std::optional<std::string> steps[] = {"Update failed: Could not find page", "Update failed: Could not find page",
                                              long_error, std::nullopt, std::nullopt};
  for (const auto& step : steps) tell_pages_of_refused_writes(*program.app, step);

  const auto told = program.shell->events_named(kRefusedWritesEvent);
  ASSERT_EQ(told.size(), 3u) << "a repeated state is not told again";
  EXPECT_EQ(told[0].payload, json({{"entry", nullptr}, {"error", "Update failed: Could not find page"}, {"kind", "refused"}}));
  const std::string cut = told[1].payload["error"].get<std::string>();
  EXPECT_TRUE(cut.starts_with("Update failed: xxx")) << cut.substr(0, 40);
  EXPECT_LT(cut.size(), long_error.size()) << "the pages get a few KiB of a long body";
  EXPECT_TRUE(cut.ends_with("…"));
  EXPECT_EQ(told[2].payload, nullptr);
  EXPECT_EQ(answered(), nullptr);

  tell_pages_of_refused_writes(*program.app, "Notion API error: Done is not a valid option");
  EXPECT_EQ(answered(),
            json({{"entry", nullptr}, {"error", "Notion API error: Done is not a valid option"}, {"kind", "refused"}}));
  // None of it is a sync error: the pages tell a waiting refusal from a passing failure by the event.
  EXPECT_TRUE(program.shell->events_named(kSyncErrorEvent).empty());
}

// Whatever stands where the queue file belongs at start, the user hears of it then, with the
// cause, and a page that asks later hears the same: nothing can be kept until Quit.
TEST(PageNotices, AQueueFileThatCannotBeOpenedAtStartIsToldAtOnce) {
  const std::pair<const char*, std::function<void(const std::filesystem::path&)>> cases[] = {
      {"a folder", [](const std::filesystem::path& file) { std::filesystem::create_directory(file); }},
      {"a FIFO", [](const std::filesystem::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
  };
  for (const auto& [name, block] : cases) {
    SCOPED_TRACE(name);
    HeadlessApplication application;
    std::filesystem::create_directories(application.data_dir());
    block(application.data_dir() / std::string(kWriteQueueFileName));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(application.start());
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find(kWriteQueueFileName), std::string::npos) << errors;

    const auto told = application.shell()->events_named(kQueueFileFailedEvent);
    ASSERT_EQ(told.size(), 1u);
    const std::string cause = told[0].payload["error"];
    EXPECT_NE(cause.find(kWriteQueueFileName), std::string::npos) << cause;
    EXPECT_EQ(notices_of(application)["queue_file"], json({{"error", cause}}));
    EXPECT_TRUE(application.shell()->events_named(kSyncErrorEvent).empty());
  }
}

// A folder where the queue file should be, so that the file cannot be written.
std::filesystem::path blocked_queue_file(const std::filesystem::path& folder) {
  const auto file = folder / std::string(kWriteQueueFileName);
  std::filesystem::create_directories(file);
  return file;
}

// A program whose queue file cannot be written while Notion refuses every creation; its
// standard error is captured from before it loads its queue until quit().
struct BlockedQueueFile {
  BlockedQueueFile() {
    testing::TrackerTest::add_time_database(server);
    server.reply_always("POST", "/v1/pages", testing::FakeReply::json(503, testing::notion_error(503, "service_unavailable")));
    ::testing::internal::CaptureStderr();
    testing::keep_queues(program);
  }

  // Starts the clock on "Offline review"; whether Notion then refused its creation.
  bool start_offline() {
    return program.invoke("timer_start", testing::TrackerTest::start_args({{"description", "Offline review"}})) &&
           testing::eventually([&] { return program.shell->events_named(kSyncErrorEvent).size() >= 1; });
  }

  // Quits as the tray's menu does and waits for the end: what the program said on standard error.
  std::string quit() {
    request_quit(program.app);
    EXPECT_TRUE(program.shell->wait_for_exit(30s));
    return ::testing::internal::GetCapturedStderr();
  }

  testing::FakeNotionServer server;
  testing::TempDir folder;
  const std::filesystem::path file = blocked_queue_file(folder.path());
  testing::TestApp program{{.notion_base_url = server.base_url(), .data_dir = folder.path()}};
};

// The queue file's failure lasts until the file is written again: told once as it begins, kept
// for notices_load, and its end told once.
TEST(PageNotices, TheQueueFileFailureIsKeptUntilTheFileIsWrittenAgain) {
  BlockedQueueFile blocked;
  auto& program = blocked.program;
  ASSERT_TRUE(program.invoke("timer_start", testing::TrackerTest::start_args({{"description", "offline"}})));
  ASSERT_TRUE(program.invoke("timer_stop", testing::TrackerTest::end_args()));
  ASSERT_TRUE(testing::eventually([&] { return program.shell->events_named(kSyncErrorEvent).size() >= 1; }));
  EXPECT_EQ(program.shell->events_named(kQueueFileFailedEvent).size(), 1u) << "told once, as it began";
  const json failed = program.invoke_ok("notices_load")["queue_file"];
  ASSERT_TRUE(failed.is_object()) << failed.dump();
  EXPECT_NE(failed["error"].get<std::string>().find(kWriteQueueFileName), std::string::npos) << failed.dump();
  EXPECT_TRUE(program.shell->events_named(kQueueFileSavedEvent).empty());

  // The folder is gone: the next change of the queue is saved, and the failure is over.
  std::filesystem::remove_all(blocked.file);
  ASSERT_TRUE(program.invoke("timer_start", testing::TrackerTest::start_args({{"description", "again"}})));
  ASSERT_TRUE(program.invoke("timer_stop", testing::TrackerTest::end_args()));
  ASSERT_TRUE(testing::eventually([&] { return program.shell->events_named(kQueueFileSavedEvent).size() == 1; }));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(program.invoke_ok("notices_load")["queue_file"], nullptr);
  EXPECT_TRUE(std::filesystem::is_regular_file(blocked.file));
  EXPECT_EQ(program.shell->events_named(kQueueFileFailedEvent).size(), 1u);
  EXPECT_EQ(program.shell->events_named(kQueueFileSavedEvent).size(), 1u);
}

// At Quit, what waits for Notion and cannot go into the file is said on standard error: the
// file is tried once more first.
TEST(PageNotices, QuitSaysWhichWritesTheQueueFileCouldNotKeep) {
  BlockedQueueFile blocked;
  ASSERT_TRUE(blocked.start_offline());
  const std::string errors = blocked.quit();
  EXPECT_EQ(blocked.program.shell->exit_status(), 0);
  EXPECT_NE(errors.find("kelvado: 1 write waiting for Notion could not be kept"), std::string::npos) << errors;
  EXPECT_NE(errors.find("the entry \"Offline review\" started "), std::string::npos) << errors;
  EXPECT_NE(errors.find(", ended "), std::string::npos) << "Quit stopped the clock first: " << errors;
}

// A file that holds the table again by Quit leaves nothing to say.
TEST(PageNotices, QuitSaysNothingOnceTheQueueFileIsWrittenAgain) {
  BlockedQueueFile blocked;
  ASSERT_TRUE(blocked.start_offline());
  std::filesystem::remove_all(blocked.file);
  const std::string errors = blocked.quit();
  EXPECT_EQ(errors.find("could not be kept"), std::string::npos) << errors;
  const json kept = testing::read_json_file(blocked.file);
  ASSERT_TRUE(kept.is_object()) << "the last try did not write the file";
  EXPECT_EQ(kept["pending_creates"].size(), 1u) << kept.dump(2);
}

TEST(PageNotices, TheLinesOfUnkeptWritesNameEachEntry) {
  WriteRow creation;
  creation.kind = WriteKind::Creation;
  creation.entry.title = "Work";
  creation.entry.description = "Review";
  creation.entry.start_time = "2024-05-01T09:00:00+00:00";
  creation.end.emplace();
  creation.end->end_time = "2024-05-01T10:00:00+00:00";
  WriteRow stop;
  stop.update = PendingUpdate{"page-1", "2024-05-01T11:00:00+00:00", "End", "Status", "status", "Done"};
  WriteRow resume;
  resume.update = PendingUpdate{"page-2", std::nullopt, "End", "Status", "status", "Running"};
  WriteRow archive;
  archive.update.page_id = "page-3";
  archive.update.archive = true;

  EXPECT_EQ(unkept_writes_lines("No space left on device", {creation, stop, resume, archive}),
            (std::vector<std::string>{
                "kelvado: 4 writes waiting for Notion could not be kept (the queue file cannot be written: No space "
                "left on device):",
                "  the entry \"Work\" (Review) started 2024-05-01T09:00:00+00:00, ended 2024-05-01T10:00:00+00:00",
                "  the end of page page-1 at 2024-05-01T11:00:00+00:00, status Done",
                "  the resume of page page-2 (its end date cleared), status Running",
                "  moving the second copy page-3 to Notion's trash",
            }));
  EXPECT_TRUE(unkept_writes_lines("No space left on device", {}).empty()) << "nothing waits: nothing to say";
}

}  // namespace
}  // namespace kelvado
