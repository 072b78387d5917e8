// Writes that Notion carries out although their answer said otherwise or never came: a creation
// answered 5xx after the page was made, a creation or an update carried out after the client
// gave up (in one session, and across a Quit and a restart, also once the write that opened the
// window has left the queue), and two pages found for one run.
// None may make an entry twice, leave it running, or undo the user's last action.
#include <gtest/gtest.h>

#include <fstream>

#include "notion/notion_service.h"
#include "shell/runtime.h"
#include "tracker/writes/write_queue_file.h"
#include "support/tracker_fixture.h"
#include "tray/tray.h"

namespace kelvado {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeReply;
using testing::Span;
using testing::TrackerTest;
using SystemClock = std::chrono::system_clock;

// The client gives up on a silent request after 200 ms; a request can be carried out until 3 s
// after it was sent (in place of the two minutes of the shipped client).
constexpr HttpClientOptions kShortLimits{.connect_timeout = 1s, .stall_timeout = 200ms, .total_timeout = 3s};

std::vector<json> pages_titled(const testing::FakeNotionServer& server, const std::string& title) {
  std::vector<json> found;
  for (auto& page : server.pages()) {
    if (TrackerTest::title_of(page) == title) found.push_back(page);
  }
  return found;
}

// Notion made the page, then answered with a 5xx (as a gateway may): the next attempt finds that
// page and finishes it rather than making a second one.
TEST_F(TrackerTest, ACreationAnswered5xxAfterNotionMadeItIsFoundNotMadeAgain) {
  for (const int status : {500, 502, 503, 504}) {
    SCOPED_TRACE(status);
    const std::string title = "answered " + std::to_string(status);
    server.reply("POST", "/v1/pages", FakeReply::done_then_status(status));
    ASSERT_EQ(app.invoke("timer_start", start_args({{"description", title}})), CommandResult("null"));
    settle();
    const auto stop_from = SystemClock::now();
    app.invoke_ok("timer_stop", end_args());
    const auto stop_to = SystemClock::now();
    settle();
    ASSERT_EQ(pages_titled(server, title).size(), 1u);

    ASSERT_EQ(app.invoke("timer_start", start_args({{"description", title + " next"}})), CommandResult("null"));
    settle();
    app.invoke_ok("timer_stop", end_args());
    settle();
    const auto made = pages_titled(server, title);
    ASSERT_EQ(made.size(), 1u) << "the entry was made twice";
    const std::string id = made[0]["id"];
    EXPECT_EQ(page_status(id), "Done");
    EXPECT_TRUE((Span{stop_from, stop_to}.holds(instant(page_date(id, "End")))));
  }
}

class ShortLimitTest : public TrackerTest {
 protected:
  ShortLimitTest() : TrackerTest(kShortLimits) {
    app.app->spawn(TimeTracker::retry_in_background(app.app, app.app->state()->notion_service, tracker(), 50ms, 100ms));
  }
};

// A creation that got no usable answer may still be carried out until its overall limit: a
// look-up that finds nothing before then does not make it again; the look-up at the limit
// finds the late page, or (nothing made) the page is made then.
TEST_F(ShortLimitTest, ACreationWhoseAnswerMayStillComeIsNotMadeAgainBeforeItsLimit) {
  struct Case {
    const char* title;
    FakeReply reply;
  };
  const Case cases[] = {
      {"carried out after the client gave up", FakeReply::done_after_give_up(1500ms)},
      {"answered 503, nothing made", FakeReply::json(503, testing::notion_error(503, "service_unavailable"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    server.clear_requests();
    server.reply("POST", "/v1/pages", c.reply);
    ASSERT_EQ(app.invoke("timer_start", start_args({{"description", c.title}})), CommandResult("null"));
    app.invoke_ok("timer_stop", end_args());
    ASSERT_TRUE(testing::eventually([&] {
      auto made = pages_titled(server, c.title);
      return made.size() == 1 && made[0]["properties"]["Status"]["status"]["name"] == "Done";
    }, 10s)) << json(server.pages()).dump(2);
    settle();
    std::this_thread::sleep_for(300ms);  // a second page would come within this
    EXPECT_EQ(pages_titled(server, c.title).size(), 1u) << "the entry was made twice";

    const auto posts = server.requests_to("POST", "/v1/pages");
    ASSERT_FALSE(posts.empty());
    for (std::size_t i = 1; i < posts.size(); ++i) {
      EXPECT_GE(posts[i].at - posts[0].at, kShortLimits.total_timeout - 50ms)
          << "made again while the first attempt could still arrive";
    }
    EXPECT_FALSE(server.requests_to("POST", "/v1/databases/db-1/query").empty()) << "never looked up";
  }
}

// A resume write that the client gave up on is carried out later, after the stop's write went
// through: once the resume can no longer arrive, the page gets the stop's state again. (A late
// pause would write what a stop while paused writes: the end at the pause, the stopped status.)
TEST_F(ShortLimitTest, AWriteCarriedOutLateDoesNotUndoTheLastAction) {
  ASSERT_EQ(app.invoke("timer_start", start_args()), CommandResult("null"));
  const std::string page = wait_for_page_id();
  settle();
  const std::string path = "/v1/pages/" + page;
  ASSERT_EQ(app.invoke("timer_pause", end_args()), CommandResult("null"));
  // The pause has arrived, with its reply chosen: the late reply is the resume's.
  ASSERT_TRUE(testing::eventually([&] { return server.requests_to("PATCH", path).size() == 1; }));
  server.reply("PATCH", path, FakeReply::done_after_give_up(2000ms));
  ASSERT_EQ(app.invoke("timer_resume", end_args()), CommandResult("null"));
  ASSERT_TRUE(testing::eventually([&] { return server.requests_to("PATCH", path).size() == 2; }));
  const auto resume_arrived = server.requests_to("PATCH", path)[1].at;
  std::this_thread::sleep_for(300ms);  // the client has given up on the resume
  const auto stop_from = SystemClock::now();
  app.invoke_ok("timer_stop", end_args());
  const Span stop{stop_from, SystemClock::now()};
  // Whether the page shows the stop's end (the late resume clears it).
  const auto stop_shown = [&] {
    const auto end = page_date(page, "End");
    const auto at = end ? parse_rfc3339(*end) : std::nullopt;
    return at && stop.holds(*at);
  };
  ASSERT_TRUE(testing::eventually(stop_shown));
  // The stop's write must have gone through before the late resume lands, or there is nothing
  // to see: a machine that busy cannot run this test.
  if (std::chrono::steady_clock::now() >= resume_arrived + 1900ms) {
    GTEST_SKIP() << "this machine was too slow to see the late resume land after the stop";
  }
  // The late resume lands after the stop's write (it clears the end); then, at the resume's
  // limit, the stop's state comes back.
  std::this_thread::sleep_until(resume_arrived + 2100ms);
  EXPECT_TRUE(testing::eventually(stop_shown, 5s)) << "the late resume had the last word: " << server.page(page)->dump(2);
  EXPECT_EQ(page_status(page), "Done");
  EXPECT_TRUE(testing::eventually([&] { return updates().empty(); }));
}

// Earlier attempts made two pages for one run: the oldest is kept and finished, the other goes
// to Notion's trash, so the time counts once and nothing stays running.
TEST(LateWrites, TwoPagesFoundForOneRunKeepOneAndTrashTheOther) {
  testing::FakeNotionServer server;
  TrackerTest::add_time_database(server);
  testing::TempDir folder;
  const std::string start = "2024-05-01T10:00:00.25+00:00";
  const std::string end = "2024-05-01T11:00:00+00:00";
  const json running = {{"Name", {{"title", {{{"text", {{"content", "twice"}}}, {"plain_text", "twice"}}}}}},
                        {"Start", {{"date", {{"start", start}}}}},
                        {"Status", {{"status", {{"name", "Running"}}}}}};
  for (const char* id : {"page-older", "page-newer"}) {
    server.add_page({{"id", id},
                     {"parent", {{"database_id", "db-1"}}},
                     {"created_by", {{"object", "user"}, {"id", "bot-0000"}}},
                     {"properties", running}});
  }
  QueuedCreate item;
  item.entry.title = "twice";
  item.entry.mapping.database_id = "db-1";
  item.entry.mapping.start_time_prop = "Start";
  item.entry.mapping.status_prop = "Status";
  item.entry.mapping.status_running = "Running";
  item.entry.start_time = start;
  item.end = PendingUpdate{"", end, "End", "Status", "status", "Done"};
  item.maybe_made = true;
  item.sent_at = SystemClock::now() - 1s;  // both pages were made at an attempt just before
  std::filesystem::create_directories(folder.path());
  std::ofstream(folder.path() / std::string(kWriteQueueFileName))
      << queue_file_text({item}, {});

  testing::TestApp program{{.notion_base_url = server.base_url(), .data_dir = folder.path()}};
  testing::keep_queues(program);
  auto tracker = program.app->state()->time_tracker;
  program.app->spawn(TimeTracker::retry_in_background(program.app, program.app->state()->notion_service, tracker,
                                                      50ms, 100ms));
  auto done = [&] {
    auto older = server.page("page-older");
    auto newer = server.page("page-newer");
    return (*older)["properties"]["Status"]["status"]["name"] == "Done" && (*newer)["archived"] == true;
  };
  ASSERT_TRUE(testing::eventually(done)) << json(server.pages()).dump(2);
  EXPECT_EQ((*server.page("page-older"))["properties"]["End"]["date"]["start"], end);
  EXPECT_NE((*server.page("page-older"))["archived"], true);
  EXPECT_EQ((*server.page("page-newer"))["properties"]["Status"]["status"]["name"], "Running")
      << "only the kept page is finished";
  const auto trash = server.requests_to("PATCH", "/v1/pages/page-newer");
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(*trash[0].json, json({{"archived", true}}));
  EXPECT_TRUE(server.requests_to("POST", "/v1/pages").empty());
}

// Quit while a creation and a pause write are still under way; Notion carries both out after
// the program has gone and the next one has started. The next start neither makes the entry a
// second time nor lets the late pause undo the stop: one page per run, in its last state.
TEST(LateWrites, QuitWithWritesUnderWayThenARestartLeavesOnePageInTheLastState) {
  testing::FakeNotionServer server;
  TrackerTest::add_time_database(server);
  testing::TempDir folder;
  // The client waits longer than Quit's grace, so both writes are under way at the exit; Notion
  // carries them out 3 s after the grace, time enough for a busy machine to end the program.
  const HttpClientOptions http{.connect_timeout = 1s, .stall_timeout = 20s, .total_timeout = 8s};
  const auto carried_out_after = 6s;
  Span paused_stop, created_stop;
  std::string paused_page;
  std::chrono::steady_clock::time_point last_sent;  // the creation, the later of the two writes
  {
    testing::TestApp first{{.notion_base_url = server.base_url(), .http = http, .data_dir = folder.path()}};
    first.write_settings_file({{"end_time_prop", "End"}});
    testing::keep_queues(first);
    // Run one: its page exists; its resume is still under way at its stop. (A late pause would
    // write what a stop while paused writes: the end at the pause, and the stopped status.)
    ASSERT_TRUE(first.invoke("timer_start", TrackerTest::start_args({{"description", "paused"}})));
    auto page_known = [&] { return first.invoke_ok("timer_get_state")["notion_page_id"].is_string(); };
    ASSERT_TRUE(testing::eventually(page_known));
    paused_page = first.invoke_ok("timer_get_state")["notion_page_id"];
    ASSERT_TRUE(first.invoke("timer_pause", TrackerTest::end_args()));
    // The pause has arrived, with its reply chosen: the late reply is the resume's.
    ASSERT_TRUE(testing::eventually(
        [&] { return server.requests_to("PATCH", "/v1/pages/" + paused_page).size() == 1; }));
    server.reply("PATCH", "/v1/pages/" + paused_page, FakeReply::done_after_give_up(carried_out_after));
    ASSERT_TRUE(first.invoke("timer_resume", TrackerTest::end_args()));
    ASSERT_TRUE(testing::eventually(
        [&] { return server.requests_to("PATCH", "/v1/pages/" + paused_page).size() == 2; }));
    auto from = SystemClock::now();
    ASSERT_TRUE(first.invoke("timer_stop", TrackerTest::end_args()));
    paused_stop = Span{from, SystemClock::now()};
    // Run two: its creation is under way when Quit stops it.
    server.reply("POST", "/v1/pages", FakeReply::done_after_give_up(carried_out_after));
    ASSERT_TRUE(first.invoke("timer_start", TrackerTest::start_args({{"description", "created"}})));
    ASSERT_TRUE(testing::eventually([&] { return server.requests_to("POST", "/v1/pages").size() == 2; }));
    last_sent = std::chrono::steady_clock::now();
    from = SystemClock::now();
    request_quit(first.app);
    ASSERT_TRUE(first.shell->wait_for_exit(10s));
    created_stop = Span{from, SystemClock::now()};
    EXPECT_EQ(first.shell->exit_status(), 0);
  }
  ASSERT_EQ(server.pages().size(), 1u) << "the creation was carried out before the exit";

  testing::TestApp second{{.notion_base_url = server.base_url(), .http = http, .data_dir = folder.path()}};
  testing::keep_queues(second);
  second.app->spawn(TimeTracker::retry_in_background(second.app, second.app->state()->notion_service,
                                                     second.app->state()->time_tracker, 50ms, 200ms));
  auto settled = [&] {
    const auto created = pages_titled(server, "created");
    if (created.size() != 1 || created[0]["properties"]["Status"]["status"]["name"] != "Done") return false;
    auto paused = server.page(paused_page);
    if (!paused) return false;
    // A late resume clears the date: the page is settled only once the stop's end is back.
    const json& date = (*paused)["properties"]["End"]["date"];
    const json end = date.is_object() ? date.value("start", json()) : json();
    return end.is_string() && paused_stop.holds(TrackerTest::instant(end.get<std::string>()));
  };
  // Past both writes' limits, when nothing late can land any more, and the repeat.
  for (int i = 0; i < 1500; ++i) {
    std::this_thread::sleep_for(20ms);
    if (std::chrono::steady_clock::now() > last_sent + http.total_timeout && settled() &&
        testing::write_rows(second, WriteKind::Creation).empty() && testing::write_rows(second, WriteKind::Update).empty()) {
      break;
    }
  }
  const auto created = pages_titled(server, "created");
  ASSERT_EQ(created.size(), 1u) << "the entry was made twice: " << json(server.pages()).dump(2);
  EXPECT_EQ(created[0]["properties"]["Status"]["status"]["name"], "Done") << created[0].dump(2);
  EXPECT_TRUE(created_stop.holds(TrackerTest::instant(created[0]["properties"]["End"]["date"]["start"].get<std::string>())));
  const json paused = *server.page(paused_page);
  EXPECT_EQ(paused["properties"]["Status"]["status"]["name"], "Done");
  const json paused_end = paused["properties"]["End"]["date"].is_object() ? paused["properties"]["End"]["date"]["start"] : json();
  ASSERT_TRUE(paused_end.is_string()) << "the late resume had the last word: " << paused.dump(2);
  EXPECT_TRUE(paused_stop.holds(TrackerTest::instant(paused_end.get<std::string>())))
      << "the late resume had the last word: " << paused.dump(2);
  EXPECT_EQ(server.pages().size(), 2u);
}

// A pause that got no answer is carried out late. The resume after it reached Notion, so the
// pause left the queue; the stop met a 503 and still waited at Quit. The next start sends the
// stop before the pause lands, and must still give the page the stop's state once the pause no
// longer can land: the window the pause opened outlives the pause's own write and the restart.
TEST(LateWrites, AWriteCarriedOutLateAfterARestartDoesNotUndoTheStopWaitingAtQuit) {
  testing::FakeNotionServer server;
  TrackerTest::add_time_database(server);
  testing::TempDir folder;
  const auto carried_out_after = 2s;
  std::string page_id, path;
  Span stopped;
  std::chrono::steady_clock::time_point pause_arrived;
  {
    testing::TestApp first{{.notion_base_url = server.base_url(), .http = kShortLimits, .data_dir = folder.path()}};
    first.write_settings_file({{"end_time_prop", "End"}});
    testing::keep_queues(first);
    ASSERT_TRUE(first.invoke("timer_start", TrackerTest::start_args()));
    auto page_known = [&] { return first.invoke_ok("timer_get_state")["notion_page_id"].is_string(); };
    ASSERT_TRUE(testing::eventually(page_known));
    page_id = first.invoke_ok("timer_get_state")["notion_page_id"].get<std::string>();
    path = "/v1/pages/" + page_id;
    server.reply("PATCH", path, FakeReply::done_after_give_up(carried_out_after));
    server.reply("PATCH", path, FakeReply::standard());
    server.reply_always("PATCH", path, FakeReply::json(503, testing::notion_error(503, "service_unavailable")));
    ASSERT_TRUE(first.invoke("timer_pause", TrackerTest::end_args()));
    ASSERT_TRUE(first.invoke("timer_resume", TrackerTest::end_args()));
    const auto from = SystemClock::now();
    ASSERT_TRUE(first.invoke("timer_stop", TrackerTest::end_args()));
    stopped = Span{from, SystemClock::now()};
    ASSERT_TRUE(testing::eventually([&] { return server.requests_to("PATCH", path).size() >= 3; }));
    pause_arrived = server.requests_to("PATCH", path)[0].at;
    request_quit(first.app);
    ASSERT_TRUE(first.shell->wait_for_exit(10s));
  }
  server.clear_replies();
  // The stop must reach Notion before the late pause lands, or there is nothing to see.
  if (std::chrono::steady_clock::now() >= pause_arrived + carried_out_after - 500ms) {
    GTEST_SKIP() << "this machine was too slow to restart before the late pause lands";
  }

  testing::TestApp second{{.notion_base_url = server.base_url(), .http = kShortLimits, .data_dir = folder.path()}};
  testing::keep_queues(second);
  second.app->spawn(TimeTracker::retry_in_background(second.app, second.app->state()->notion_service,
                                                     second.app->state()->time_tracker, 50ms, 100ms));
  auto end_of_page = [&]() -> std::optional<WallTime> {
    const auto page = server.page(page_id);
    if (!page || !(*page)["properties"]["End"]["date"].is_object()) return std::nullopt;
    return TrackerTest::instant((*page)["properties"]["End"]["date"]["start"].get<std::string>());
  };
  // Past the late pause, the page holds the stop's end again and nothing waits.
  EXPECT_TRUE(testing::eventually([&] {
    const auto end = end_of_page();
    return std::chrono::steady_clock::now() > pause_arrived + carried_out_after + 100ms && end &&
           stopped.holds(*end) && testing::write_rows(second, WriteKind::Update).empty();
  })) << "the late pause had the last word: " << server.page(page_id)->dump(2);
  const json page = *server.page(page_id);
  EXPECT_EQ(page["properties"]["Status"]["status"]["name"], "Done") << page.dump(2);
}

}  // namespace
}  // namespace kelvado
