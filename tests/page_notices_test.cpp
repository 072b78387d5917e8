// The notices the core sends apart from Notion's errors: the data files set aside at start, the
// refused write that waits and the queue file that cannot be written, each as an event of its
// own, what "notices_load" answers a page that loads or is shown after the core said it (the
// conditions as they stand), and what Quit says of the writes it could not keep.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <fstream>

#include "common/rfc3339.h"
#include "lib/headless_application.h"
#include "commands/set_aside_notice.h"
#include "shell/runtime.h"
#include "tracker/writes/write_log.h"
#include "tracker/writes/write_notices.h"
#include "tracker/writes/write_queue_file.h"
#include "support/file_flags.h"
#include "support/test_app.h"
#include "support/tracker_fixture.h"
#include "tray/quit_question.h"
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
  // `block_log`: no log can be made either (the folder takes no new file, as a full disk takes
  // none), so that nothing on disk keeps a write; `settings` are written first when not null.
  explicit BlockedQueueFile(bool block_log = false, const json& settings = nullptr) {
    if (!settings.is_null()) std::ofstream(folder.path() / "settings.json") << settings.dump();
    if (block_log) {
      std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_all);
      log_blocked = testing::set_immutable(folder.path(), true);
    }
    testing::TrackerTest::add_time_database(server);
    server.reply_always("POST", "/v1/pages", testing::FakeReply::json(503, testing::notion_error(503, "service_unavailable")));
    if (block_log && !log_blocked) return;  // the test skips
    ::testing::internal::CaptureStderr();
    testing::keep_queues(program);
  }

  // Starts the clock on "Offline review"; whether Notion then refused its creation.
  bool start_offline() {
    return program.invoke("timer_start", testing::TrackerTest::start_args({{"description", "Offline review"}})) &&
           testing::eventually([&] { return program.shell->events_named(kSyncErrorEvent).size() >= 1; });
  }

  // Quits as the tray's menu does (or as a logout does) and waits for the end: what the program
  // said on standard error.
  std::string quit(QuitAsk ask = QuitAsk::IfWritesWouldBeLost) {
    request_quit(program.app, ask);
    EXPECT_TRUE(program.shell->wait_for_exit(30s));
    return ::testing::internal::GetCapturedStderr();
  }

  ~BlockedQueueFile() {
    if (log_blocked) testing::set_immutable(folder.path(), false);
  }

  testing::FakeNotionServer server;
  testing::TempDir folder;
  const std::filesystem::path file = blocked_queue_file(folder.path());
  bool log_blocked = false;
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

// At a logout, what waits for Notion and cannot go into the file or its log is said on standard
// error: the file is tried once more first.
TEST(PageNotices, QuitSaysWhichWritesTheQueueFileCouldNotKeep) {
  BlockedQueueFile blocked(true);
  if (!blocked.log_blocked) GTEST_SKIP() << "the immutable flag cannot be set here";
  ASSERT_TRUE(blocked.start_offline());
  const std::string errors = blocked.quit(QuitAsk::Never);
  EXPECT_TRUE(blocked.program.shell->questions().empty()) << "a logout waits for no answer";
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

// Where only the snapshot is blocked, the log holds every write and the next start sends it:
// Quit has nothing to ask and nothing to say.
TEST(PageNotices, QuitAsksNothingWhereTheLogHoldsTheWrites) {
  BlockedQueueFile blocked;
  ASSERT_TRUE(blocked.start_offline());
  ASSERT_TRUE(blocked.program.shell->events_named(kQueueFileFailedEvent).size() >= 1) << "the snapshot is blocked";
  const std::string errors = blocked.quit();
  EXPECT_EQ(blocked.program.shell->exit_status(), 0);
  EXPECT_TRUE(blocked.program.shell->questions().empty());
  EXPECT_EQ(errors.find("could not be kept"), std::string::npos) << errors;
  const auto logged = read_write_log(*blocked.program.app->data_folder(), 1);
  EXPECT_FALSE(logged.empty()) << "the log holds the creation for the next start";
}

// Quit with writes that nothing on disk keeps asks, in the settings' language: "keep running"
// leaves the program running (a later Quit asks again), "quit anyway" ends it with the list on
// standard error.
TEST(PageNotices, QuitWithWritesKeptOnlyInMemoryAsksWhetherToKeepRunning) {
  BlockedQueueFile blocked(true, {{"language", "de"}});
  if (!blocked.log_blocked) GTEST_SKIP() << "the immutable flag cannot be set here";
  auto& program = blocked.program;
  ASSERT_TRUE(blocked.start_offline());

  request_quit(program.app);
  ASSERT_TRUE(program.shell->wait_for_questions(1, 30s));
  const Question asked = program.shell->questions()[0];
  EXPECT_EQ(asked.title, "kelvado beenden?");
  EXPECT_EQ(asked.answers, (std::vector<std::string>{"kelvado weiterlaufen lassen", "Trotzdem beenden"}));
  EXPECT_EQ(asked.safe_answer, kKeepRunningAnswer);
  EXPECT_NE(asked.details.find("„Offline review“, begonnen "), std::string::npos) << asked.details;
  EXPECT_NE(asked.details.find(", beendet "), std::string::npos) << "Quit stopped the clock first: " << asked.details;
  EXPECT_FALSE(program.shell->exit_status());

  ASSERT_TRUE(program.shell->answer_question(kKeepRunningAnswer));
  // Still running: a command is answered, and once the first Quit is given up, the next one is
  // a Quit of its own that asks again (a request while a Quit is under way changes nothing).
  EXPECT_TRUE(program.invoke("notices_load"));
  ASSERT_TRUE(testing::eventually([&] {
    request_quit(program.app);
    return program.shell->questions().size() >= 2;
  })) << "the first Quit was not given up";
  EXPECT_FALSE(program.shell->exit_status()) << "the program ended although the user kept it running";

  ASSERT_TRUE(program.shell->answer_question(kQuitAnywayAnswer));
  ASSERT_TRUE(program.shell->wait_for_exit(30s));
  EXPECT_EQ(program.shell->exit_status(), 0);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("the entry \"Offline review\" started "), std::string::npos) << errors;
}

// A desktop's logout while the question waits ends the program as "quit anyway" would.
TEST(PageNotices, ALogoutWhileQuitAsksEndsTheProgram) {
  BlockedQueueFile blocked(true);
  if (!blocked.log_blocked) GTEST_SKIP() << "the immutable flag cannot be set here";
  ASSERT_TRUE(blocked.start_offline());
  request_quit(blocked.program.app);
  ASSERT_TRUE(blocked.program.shell->wait_for_questions(1, 30s));
  const std::string errors = blocked.quit(QuitAsk::Never);
  EXPECT_EQ(blocked.program.shell->exit_status(), 0);
  EXPECT_NE(errors.find("kelvado: 1 write waiting for Notion could not be kept"), std::string::npos) << errors;
}

// The question names each entry by title, start and end, in English or German; text from
// outside is shown escaped, and a long list is cut with how many more there are.
TEST(PageNotices, TheQuitQuestionNamesEachEntry) {
  WriteRow creation;
  creation.kind = WriteKind::Creation;
  creation.entry.title = "Work\nall saved";
  creation.entry.description = "Review";
  creation.entry.start_time = "2024-05-01T09:00:00+00:00";
  creation.end.emplace();
  creation.end->end_time = "2024-05-01T10:30:00+00:00";
  WriteRow running = creation;
  running.entry.title = "Call";
  running.entry.description.reset();
  running.end.reset();
  WriteRow stop;
  stop.update = PendingUpdate{"page-1", "2024-05-01T11:00:00+00:00", "End", "Status", "status", "Done"};
  const auto local = [](const char* rfc3339) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(*parse_rfc3339(rfc3339));
    std::tm tm{};
    localtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
    return std::string(text);
  };
  const std::string start = local("2024-05-01T09:00:00+00:00");
  const std::string end = local("2024-05-01T10:30:00+00:00");
  const std::string stopped = local("2024-05-01T11:00:00+00:00");
  struct Case {
    std::string language;
    std::string title;
    std::vector<std::string> answers;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"en", "Quit kelvado?", {"Keep kelvado running", "Quit anyway"},
       {"• “Work\\nall saved” (Review), started " + start + ", ended " + end,
        "• “Call”, started " + start + ", not ended yet",
        "• the end of an entry at " + stopped + " (Notion page page-1)"}},
      {"de", "kelvado beenden?", {"kelvado weiterlaufen lassen", "Trotzdem beenden"},
       {"• „Work\\nall saved“ (Review), begonnen " + start + ", beendet " + end,
        "• „Call“, begonnen " + start + ", noch nicht beendet",
        "• das Ende eines Eintrags um " + stopped + " (Notion-Seite page-1)"}},
      {"de-DE", "Quit kelvado?", {"Keep kelvado running", "Quit anyway"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    const Question question =
        unkept_writes_question("[queue] No space left on device", {creation, running, stop}, c.language);
    EXPECT_EQ(question.title, c.title);
    EXPECT_EQ(question.answers, c.answers);
    EXPECT_EQ(question.safe_answer, kKeepRunningAnswer);
    EXPECT_NE(question.details.find("(No space left on device)"), std::string::npos) << question.details;
    for (const std::string& line : c.lines) EXPECT_NE(question.details.find("\n" + line + "\n"), std::string::npos) << question.details;
  }

  const std::vector<WriteRow> many(45, creation);
  const Question long_list = unkept_writes_question("full", many, "en");
  std::size_t named = 0;
  for (std::size_t at = long_list.details.find("\n• "); at != std::string::npos; at = long_list.details.find("\n• ", at + 1)) {
    ++named;
  }
  EXPECT_EQ(named, 30u);
  EXPECT_NE(long_list.details.find("\n… and 15 more\n"), std::string::npos) << long_list.details;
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
