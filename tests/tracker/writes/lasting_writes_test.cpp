// Time entries that must neither be lost nor made twice: writes retried in the background with
// back-off, the queues kept in the data folder across a restart, a creation whose reply was lost
// looked up before it is made again, long titles, and a page that comes after its run paused.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "common/text.h"
#include "notion/notion_service.h"
#include "shell/runtime.h"
#include "tracker/writes/notion_writes.h"
#include "tracker/tracker_clock.h"
#include "tracker/writes/write_queue_file.h"
#include "support/tracker_fixture.h"

namespace kelvado {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeReply;
using testing::TrackerTest;
using SystemClock = std::chrono::system_clock;

using testing::notion_error;
using testing::Span;


TEST(SplitTextPieces, PiecesOfAtMostTheLimitJoinToTheText) {
  const std::string euro = "\xE2\x82\xAC";       // one UTF-16 unit, three bytes
  const std::string smile = "\xF0\x9F\x98\x80";  // two UTF-16 units, four bytes
  struct Case {
    std::string text;
    std::size_t limit;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"", 3, {""}},
      {"abc", 3, {"abc"}},
      {"abcdefg", 3, {"abc", "def", "g"}},
      {"ab" + euro + "cd", 3, {"ab" + euro, "cd"}},
      {"ab" + smile, 3, {"ab", smile}},  // the pair is never cut
      {smile + smile, 2, {smile, smile}},
      {smile, 1, {smile}},  // a character longer than the limit stands alone
  };
  for (const Case& c : cases) EXPECT_EQ(split_text_pieces(c.text, c.limit), c.pieces) << c.text;
}

TEST(WriteQueueFile, QueuesComeBackAsTheyWereWrittenAndUnreadableItemsAreSkipped) {
  QueuedCreate create;
  create.entry.title = "Writing";
  create.entry.mapping.database_id = "db-1";
  create.entry.task = NotionTask{"task-1", "One"};
  create.entry.mapping.start_time_prop = "Start";
  create.entry.mapping.status_running = "Running";
  create.entry.start_time = "2024-05-01T10:00:00.5+00:00";
  create.end = PendingUpdate{"", "2024-05-01T11:00:00+00:00", "End", "Status", "select", "Done"};
  create.maybe_made = true;
  QueuedCreate plain;
  plain.entry.title = "Plain";
  plain.entry.mapping.database_id = "db-2";
  plain.entry.start_time = "2024-05-01T12:00:00+00:00";
  auto queued = [](PendingUpdate update) {
    QueuedUpdate item;
    item.update = std::move(update);
    return item;
  };
  const std::vector<QueuedUpdate> updates = {
      queued(PendingUpdate{"page-1", std::nullopt, "End", "Status", std::nullopt, "Running"}),
      queued(PendingUpdate{"page-1", "2024-05-01T11:00:00+00:00", std::nullopt, std::nullopt, std::nullopt, "Done"})};

  json file = json::parse(queue_file_text({create, plain}, updates));
  file["pending_creates"].push_back({{"entry", {{"title", 5}}}});  // unreadable: skipped
  file["pending_updates"].push_back("nonsense");

  const auto creates_back = queued_creates_from_json(file["pending_creates"]);
  ASSERT_EQ(creates_back.size(), 2u);
  EXPECT_EQ(creates_back[0].entry, create.entry);
  EXPECT_EQ(creates_back[0].end, create.end);
  EXPECT_TRUE(creates_back[0].maybe_made);
  EXPECT_EQ(creates_back[1].entry, plain.entry);
  EXPECT_EQ(creates_back[1].end, std::nullopt);
  EXPECT_FALSE(creates_back[1].maybe_made);
  const auto updates_back = queued_updates_from_json(file["pending_updates"]);
  ASSERT_EQ(updates_back.size(), 2u);
  EXPECT_EQ(updates_back[0].update, updates[0].update);
  EXPECT_EQ(updates_back[1].update, updates[1].update);
  EXPECT_TRUE(queued_creates_from_json(json::object()).empty());
}

// The background retry sends a failed write with no clock start, backing off while it fails.
TEST_F(TrackerTest, AFailedStopWriteReachesNotionInTheBackgroundWithTheClockIdle) {
  app.app->spawn(TimeTracker::retry_in_background(app.app, app.app->state()->notion_service, tracker(), 100ms, 400ms));
  ASSERT_EQ(app.invoke("timer_start", start_args()), CommandResult("null"));
  const std::string page = wait_for_page_id();
  const std::string path = "/v1/pages/" + page;
  server.reply_always("PATCH", path, FakeReply::json(503, notion_error(503, "service_unavailable")));
  const auto stop_from = SystemClock::now();
  app.invoke_ok("timer_stop", end_args());
  const auto stop_to = SystemClock::now();

  // Five attempts while Notion refuses: the first at the stop, the next at the retry's next
  // round (at most 100 ms on), then 200, 400 and 400 ms apart.
  ASSERT_TRUE(testing::eventually([&] { return server.requests_to("PATCH", path).size() >= 5; }, 10s));
  server.clear_replies();
  const auto attempts = server.requests_to("PATCH", path);
  const std::chrono::milliseconds least_gaps[] = {0ms, 200ms, 400ms, 400ms};
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_GE(attempts[i + 1].at - attempts[i].at, least_gaps[i] - 5ms) << "attempt " << i + 2;
  }
  EXPECT_LT(attempts[4].at - attempts[3].at, 3s) << "the back-off passed its longest delay";
  ASSERT_TRUE(testing::eventually([&] { return page_status(page) == "Done"; }, 10s)) << "the write never got through";
  EXPECT_TRUE((Span{stop_from, stop_to}.holds(instant(page_date(page, "End")))));
  // Notion holds the write before its answer reaches the program, which then settles the queue.
  EXPECT_TRUE(testing::eventually([&] { return updates().empty(); }, 10s)) << "the landed write stayed queued";
  EXPECT_EQ(inspect([](TrackerAccess& record) { return record.clock().display->runs_started.load(); }), 1u)
      << "no clock start was needed";
}

// Notion made the page but its reply was lost (connection dropped, or the reply came after the
// stall time-out): the next attempt finds that page and finishes it instead of making another.
class LostReplyTest : public TrackerTest {
 protected:
  LostReplyTest() {
    // A person property too: without a person, a title alone cannot tell the run's page from a
    // colleague's until the lost attempt can no longer land.
    add_time_database(server, kPersonProperty);
    app_with_short_stall.emplace(testing::TestAppOptions{.notion_base_url = server.base_url(),
                                                          .http = {.stall_timeout = 300ms}});
  }
  std::optional<testing::TestApp> app_with_short_stall;
};

TEST_F(LostReplyTest, ACreationWhoseReplyWasLostIsFoundAndFinishedNotMadeAgain) {
  testing::TestApp& shortly = *app_with_short_stall;
  auto queue_of = [&] { return testing::write_rows(shortly, WriteKind::Creation).size(); };
  auto settle_shortly = [&] {
    EXPECT_TRUE(block_on(shortly.app->runtime(), TimeTracker::wait_for_writes(shortly.app->state()->time_tracker, 30s)));
  };
  struct Case {
    const char* name;
    FakeReply reply;
    bool with_start_property;
  };
  const Case cases[] = {
      {"dropped", FakeReply::lost(), true},
      {"too late", FakeReply::late(1000ms), true},
      {"dropped, no start property, a person mapped", FakeReply::lost(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json args = start_args({{"description", c.name}});
    if (!c.with_start_property) {
      args["startTimeProp"] = nullptr;
      args["personProp"] = "Person";
      args["personId"] = "user-me";
    }
    server.reply("POST", "/v1/pages", c.reply);
    const auto stop_from = SystemClock::now();
    ASSERT_EQ(shortly.invoke("timer_start", args), CommandResult("null"));
    settle_shortly();
    ASSERT_TRUE(shortly.invoke("timer_stop", end_args()));
    const auto stop_to = SystemClock::now();
    settle_shortly();
    EXPECT_EQ(queue_of(), 1u) << "the creation looked failed";

    // The next start's replay looks the entry up, finds it and writes its end.
    ASSERT_EQ(shortly.invoke("timer_start", start_args({{"description", std::string(c.name) + " next"}})),
              CommandResult("null"));
    settle_shortly();
    ASSERT_TRUE(shortly.invoke("timer_stop", end_args()));
    settle_shortly();
    EXPECT_EQ(queue_of(), 0u);
    std::vector<json> made;
    for (auto& page : server.pages()) {
      if (title_of(page) == c.name) made.push_back(page);
    }
    ASSERT_EQ(made.size(), 1u) << "the entry was made twice";
    const std::string id = made[0]["id"];
    EXPECT_EQ(page_status(id), "Done");
    // The stop's end; the run's stop lies between the start and the stop call.
    EXPECT_TRUE((Span{stop_from, stop_to}.holds(instant(page_date(id, "End")))));
  }
}

// A creation that certainly failed (Notion refused it before doing anything: 409, 429) is made
// again without a look-up.
TEST_F(TrackerTest, ACreationThatCertainlyFailedIsMadeAgainWithoutALookUp) {
  for (const int status : {409, 429}) {
    SCOPED_TRACE(status);
    const std::string title = "refused " + std::to_string(status);
    server.reply("POST", "/v1/pages", FakeReply::json(status, notion_error(status, "conflict_error")));
    ASSERT_EQ(app.invoke("timer_start", start_args({{"description", title}})), CommandResult("null"));
    settle();
    app.invoke_ok("timer_stop", end_args());
    settle();
    server.clear_requests();
    ASSERT_EQ(app.invoke("timer_start", start_args({{"description", "next"}})), CommandResult("null"));
    settle();
    for (const auto& request : server.requests()) {
      EXPECT_FALSE(request.path.ends_with("/query")) << "looked up a page that cannot exist";
    }
    EXPECT_TRUE(page_titled(title).has_value());
    app.invoke_ok("timer_stop", end_args());
    settle();
  }
}

// Notion refuses a text item over 2000 characters; a long description goes as several items and
// nothing of it is cut.
TEST_F(TrackerTest, ADescriptionOver2000CharactersIsKeptWhole) {
  std::string description;
  for (int i = 0; description.size() < 2600; ++i) description += "word" + std::to_string(i) + " ";
  description.resize(2599);
  description += "ð";  // the last character takes two UTF-16 units
  ASSERT_EQ(app.invoke("timer_start", start_args({{"description", description}})), CommandResult("null"));
  const std::string page = wait_for_page_id();
  const auto items = (*server.page(page))["properties"]["Name"]["title"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["text"]["content"].get<std::string>().size(), 2000u);
  EXPECT_EQ(title_of(*server.page(page)), description);
  app.invoke_ok("timer_stop", end_args());
  settle();
  EXPECT_EQ(page_status(page), "Done");
}

// A run paused before its page existed: the page, once made, gets the pause's end and the
// stopped status at once, and the resume then clears them as usual.
TEST_F(TrackerTest, APageMadeAfterItsRunPausedIsBroughtToThePause) {
  server.reply("POST", "/v1/pages", FakeReply::standard().delay(800ms));
  ASSERT_EQ(app.invoke("timer_start", start_args()), CommandResult("null"));
  const auto pause_from = SystemClock::now();
  ASSERT_EQ(app.invoke("timer_pause", end_args()), CommandResult("null"));
  const auto pause_to = SystemClock::now();
  const std::string page = wait_for_page_id();
  settle();
  EXPECT_EQ(page_status(page), "Done") << "a paused run's page stayed Running";
  EXPECT_TRUE((Span{pause_from, pause_to}.holds(instant(page_date(page, "End")))));

  ASSERT_EQ(app.invoke("timer_resume", end_args()), CommandResult("null"));
  settle();
  EXPECT_EQ(page_status(page), "Running");
  EXPECT_EQ(page_date(page, "End"), std::nullopt);

  // Paused and resumed before the page existed: it is made running, with nothing more to write.
  app.invoke_ok("timer_stop", end_args());
  settle();
  server.reply("POST", "/v1/pages", FakeReply::standard().delay(800ms));
  ASSERT_EQ(app.invoke("timer_start", start_args({{"description", "resumed"}})), CommandResult("null"));
  ASSERT_EQ(app.invoke("timer_pause", end_args()), CommandResult("null"));
  ASSERT_EQ(app.invoke("timer_resume", end_args()), CommandResult("null"));
  const std::string second = wait_for_page_id();
  settle();
  EXPECT_EQ(page_status(second), "Running");
  EXPECT_TRUE(server.requests_to("PATCH", "/v1/pages/" + second).empty());
  app.invoke_ok("timer_stop", end_args());
  settle();
}

// The queues outlive the program: what failed before the exit is in the file (0600) and reaches
// Notion after the next start without a clock start, each write in its order.
TEST(LastingQueues, WritesThatFailedBeforeTheExitReachNotionAfterTheNextStart) {
  testing::FakeNotionServer server;
  testing::TempDir folder;
  std::string first_page;
  {
    testing::TestApp before{{.notion_base_url = server.base_url(), .data_dir = folder.path()}};
    auto tracker = before.app->state()->time_tracker;
    testing::keep_queues(before);

    // Run one: its page exists, its pause and stop writes fail.
    ASSERT_TRUE(before.invoke("timer_start", TrackerTest::start_args({{"description", "one"}})));
    // The tracker itself must hold the page id, not only the server the page: a pause before
    // the creation's reply arrived is written with the creation's own follow-up instead.
    auto page_known = [&] { return before.invoke_ok("timer_get_state")["notion_page_id"].is_string(); };
    ASSERT_TRUE(testing::eventually(page_known));
    ASSERT_EQ(server.pages().size(), 1u);
    first_page = server.pages()[0]["id"];
    ASSERT_EQ(before.invoke_ok("timer_get_state")["notion_page_id"], first_page);
    server.reply_always("PATCH", "*", FakeReply::text(503, "Service Unavailable"));
    ASSERT_TRUE(before.invoke("timer_pause", TrackerTest::end_args()));
    ASSERT_TRUE(before.invoke("timer_resume", TrackerTest::end_args()));
    ASSERT_TRUE(before.invoke("timer_stop", TrackerTest::end_args()));
    // Run two: its creation fails.
    server.reply_always("POST", "/v1/pages", FakeReply::json(429, notion_error(429, "rate_limited")));
    ASSERT_TRUE(before.invoke("timer_start", TrackerTest::start_args({{"description", "two"}})));
    ASSERT_TRUE(before.invoke("timer_stop", TrackerTest::end_args()));
    block_on(before.app->runtime(),
             TimeTracker::finish_writes(before.app, before.app->state()->notion_service, tracker,
                                        std::chrono::steady_clock::now() + 2s));
  }
  const auto file = folder.path() / std::string(kWriteQueueFileName);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  const json kept = testing::read_json_file(file);
  EXPECT_EQ(kept["pending_creates"].size(), 1u) << kept.dump(2);
  EXPECT_EQ(kept["pending_updates"].size(), 3u) << kept.dump(2);
  ASSERT_EQ(server.pages().size(), 1u);

  server.clear_replies();
  server.clear_requests();
  testing::TestApp after{{.notion_base_url = server.base_url(), .data_dir = folder.path()}};
  auto tracker = after.app->state()->time_tracker;
  testing::keep_queues(after);
  after.app->spawn(TimeTracker::retry_in_background(after.app, after.app->state()->notion_service, tracker, 100ms, 1s));
  auto done = [&] { return testing::writes_done(after); };
  (void)testing::eventually([&] { return done() && server.pages().size() == 2; });
  ASSERT_TRUE(block_on(after.app->runtime(), TimeTracker::wait_for_writes(tracker, 30s)));
  ASSERT_EQ(server.pages().size(), 2u);
  for (const auto& page : server.pages()) {
    EXPECT_EQ(page["properties"]["Status"]["status"]["name"], "Done") << page.dump(2);
    EXPECT_TRUE(page["properties"]["End"]["date"].is_object()) << page.dump(2);
    EXPECT_TRUE(page["properties"]["Start"]["date"].is_object()) << page.dump(2);
  }
  // The first page's writes went in their order: the pause, the resume (which clears the end),
  // then the stop.
  const auto patches = server.requests_to("PATCH", "/v1/pages/" + first_page);
  ASSERT_EQ(patches.size(), 3u);
  for (std::size_t i = 0; i < patches.size(); ++i) {
    EXPECT_EQ((*patches[i].json)["properties"]["End"]["date"].is_null(), i == 1) << patches[i].body;
  }
  EXPECT_NE(patches[0].body, patches[2].body);
  // The last batch's snapshot follows within a save interval or so; on a loaded machine later.
  json finally;
  EXPECT_TRUE(testing::eventually([&] {
    finally = testing::read_json_file(file);
    return finally.is_object() && finally.contains("pending_creates") && finally["pending_creates"].empty() &&
           finally.contains("pending_updates") && finally["pending_updates"].empty();
  })) << finally.dump(2);
}

// A queued creation is under way when the program ends (a background retry after Quit's last
// save, its reply not yet back): Notion may have made it, so the next start looks it up and
// finishes that page rather than making a second one.
TEST(LastingQueues, ACreationUnderWayWhenTheProgramEndsIsLookedUpAfterTheNextStart) {
  testing::FakeNotionServer server;
  TrackerTest::add_time_database(server);
  testing::TempDir folder;
  auto start_program = [&](testing::TestApp& program) { testing::keep_queues(program); };
  {
    testing::TestApp before{{.notion_base_url = server.base_url(), .data_dir = folder.path()}};
    start_program(before);
    auto tracker = before.app->state()->time_tracker;
    auto notion = before.app->state()->notion_service;
    server.reply_always("POST", "/v1/pages", FakeReply::json(429, notion_error(429, "rate_limited")));
    ASSERT_TRUE(before.invoke("timer_start", TrackerTest::start_args({{"description", "under way"}})));
    ASSERT_TRUE(before.invoke("timer_stop", TrackerTest::end_args()));
    block_on(before.app->runtime(),
             TimeTracker::finish_writes(before.app, notion, tracker, std::chrono::steady_clock::now() + 2s));
    ASSERT_TRUE(server.pages().empty());

    // After that last save a replay sends the creation; Notion makes the page, its answer is late.
    server.clear_replies();
    server.reply("POST", "/v1/pages", FakeReply::late(30s));
    before.app->spawn(TimeTracker::retry_in_background(before.app, notion, tracker, 10ms, 10ms));
    ASSERT_TRUE(testing::eventually([&] { return !server.pages().empty(); }));
    ASSERT_EQ(server.pages().size(), 1u);
  }

  server.clear_requests();
  testing::TestApp after{{.notion_base_url = server.base_url(), .data_dir = folder.path()}};
  start_program(after);
  auto tracker = after.app->state()->time_tracker;
  after.app->spawn(TimeTracker::retry_in_background(after.app, after.app->state()->notion_service, tracker, 20ms, 100ms));
  auto finished = [&] {
    const auto pages = server.pages();
    return pages.size() == 1 && pages[0]["properties"]["Status"]["status"]["name"] == "Done";
  };
  (void)testing::eventually(finished);
  ASSERT_TRUE(block_on(after.app->runtime(), TimeTracker::wait_for_writes(tracker, 30s)));
  ASSERT_EQ(server.pages().size(), 1u) << "the entry was made a second time";
  EXPECT_TRUE(finished()) << server.pages()[0].dump(2);
  EXPECT_TRUE(server.pages()[0]["properties"]["End"]["date"].is_object());
  EXPECT_TRUE(std::ranges::any_of(server.requests(), [](const auto& r) { return r.path.ends_with("/query"); }));
}

}  // namespace
}  // namespace kelvado
