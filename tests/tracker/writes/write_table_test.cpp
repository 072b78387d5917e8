// The table of writes as a database shared by a team meets it: a look-up after a creation that
// may have been made takes only its own run's page (a colleague's, another run's, another
// database's or a hand-made copy never), a write's state follows its last answer, one replay
// at a time, loaded writes apart from the clock's runs, and times in the file that no run wrote.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "common/rfc3339.h"
#include "common/wall_time.h"
#include "notion/notion_service.h"
#include "shell/runtime.h"
#include "tracker/tracker_clock.h"
#include "tracker/writes/write_notices.h"
#include "tracker/writes/write_queue_file.h"
#include "support/shared_database_fixture.h"

namespace kelvado {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeReply;
using testing::kBot;
using testing::kColleague;
using testing::RecordedRequest;
using testing::SharedDatabaseTest;
using testing::Span;
using testing::TrackerTest;
using SystemClock = std::chrono::system_clock;

json notion_text(const std::string& text) { return {{{"text", {{"content", text}}}, {"plain_text", text}}}; }

constexpr const char* kMe = "user-me";

// A page of a time database as `maker` made it, with `title`, a start and a person when given,
// made at the current minute.
json page_made_by(const std::string& id, const std::string& maker, const std::string& title,
                  const std::optional<std::string>& start, const std::string& database = "db-1",
                  const std::optional<std::string>& person = std::nullopt) {
  json properties = {{"Name", {{"title", notion_text(title)}}}, {"Status", {{"status", {{"name", "Running"}}}}}};
  if (start) properties["Start"] = {{"date", {{"start", *start}}}};
  if (person) properties["Person"] = {{"people", json::array({{{"object", "user"}, {"id", *person}}})}};
  json page = {{"id", id}, {"object", "page"}, {"parent", {{"type", "database_id"}, {"database_id", database}}},
               {"properties", properties}};
  if (!maker.empty()) page["created_by"] = {{"object", "user"}, {"id", maker}};
  return page;
}

class WriteTableTest : public SharedDatabaseTest {
 public:

  // Whether the page `id` is finished with an end inside `stopped`.
  bool finished_in(const std::string& id, const Span& stopped) const {
    auto end = page_date(id, "End");
    auto at = end ? parse_rfc3339(*end) : std::nullopt;
    return page_status(id) == "Done" && at && stopped.holds(*at);
  }

  // Whether nothing was written to the page `id` and it is not in the trash.
  bool untouched(const std::string& id) const {
    auto page = server.page(id);
    return server.requests_to("PATCH", "/v1/pages/" + id).empty() &&
           (!page || page->value("archived", json(false)) != json(true));
  }

  // Retries in the background until the run of `title` has a page of its own beside the page
  // `stranger`: the newer of the two, finished with an end inside `stopped`, and `stranger`
  // untouched.
  void expect_own_page_beside(const std::string& title, const std::string& stranger, const Span& stopped) {
    retry_in_background();
    EXPECT_TRUE(testing::eventually([&] { return live_pages(title).size() == 2 && creations().empty(); }))
        << json(server.pages()).dump(2);
    settle();
    EXPECT_TRUE(untouched(stranger));
    const auto pages = live_pages(title);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_TRUE(finished_in(pages[1]["id"], stopped));
  }

  // The start of the waiting creation of `title`.
  std::string start_of_creation(const std::string& title) {
    for (const auto& row : creations()) {
      if (row.entry.title == title) return row.entry.start_time;
    }
    ADD_FAILURE() << "no creation of " << title << " waits";
    return {};
  }
};

// Waits until at least `room` is left of the current minute, so that what a case makes from now
// on shares one creation minute (Notion keeps creation times to the minute).
void wait_for_room_in_minute(std::chrono::seconds room) {
  EXPECT_TRUE(testing::eventually(
      [&] {
        const auto now = SystemClock::now();
        return minute_of(now) + 1min - now >= room;
      },
      90s));
}

const json kNoStartProperty = {{"startTimeProp", nullptr}};
const json kWithStartProperty = json::object();
const json kNoStartWithPerson = {{"startTimeProp", nullptr}, {"personProp", "Person"}, {"personId", kMe}};

// One program and stand-in for one case of a table; its time database has a person property.
struct OneCase : WriteTableTest {
  OneCase() {
    add_time_database(server, kPersonProperty);
  }
  void TestBody() override {}
  using TrackerTest::creations;
  using TrackerTest::page_date;
  using TrackerTest::server;
  using TrackerTest::settle;
};

// Each case fails without its rule: it would take, write or trash a page that is not its run's.
TEST(LookUps, ALookUpTakesOnlyItsOwnRunsPage) {
  struct Case {
    const char* name;
    std::function<void(OneCase&)> act_and_check;
  };
  const Case cases[] = {
      {"a colleague's page of the same title, made before and after the run's start",
       [](OneCase& t) {
         t.server.add_page(page_made_by("colleague-before", kColleague, "Standup", std::nullopt));
         const Span stopped = t.one_run("Standup", kNoStartProperty, FakeReply::done_then_status(502));
         t.server.add_page(page_made_by("colleague-after", kColleague, "Standup", std::nullopt));
         t.retry_in_background();
         std::string own;
         for (auto& page : t.server.pages()) {
           if (page.value("created_by", json::object()).value("id", "") == kBot) own = page["id"];
         }
         ASSERT_FALSE(own.empty());
         EXPECT_TRUE(testing::eventually([&] { return t.finished_in(own, stopped); })) << json(t.server.pages()).dump(2);
         t.settle();
         EXPECT_TRUE(t.untouched("colleague-before"));
         EXPECT_TRUE(t.untouched("colleague-after"));
         EXPECT_EQ(t.live_pages("Standup").size(), 3u);
       }},
      {"two runs of one title and person, both answered 502 after they were made",
       [](OneCase& t) {
         const Span first = t.one_run("Work", kNoStartWithPerson, FakeReply::done_then_status(502));
         // The second start's replay cannot look the first up; its own creation meets a 502 too.
         t.server.reply("POST", "/v1/databases/db-1/query", FakeReply::json(503, testing::notion_error(503, "service_unavailable")));
         const Span second = t.one_run("Work", kNoStartWithPerson, FakeReply::done_then_status(502));
         ASSERT_EQ(t.creations().size(), 2u);
         t.retry_in_background();
         auto pages = t.live_pages("Work");
         ASSERT_EQ(pages.size(), 2u);
         const std::string older = pages[0]["id"], newer = pages[1]["id"];
         EXPECT_TRUE(testing::eventually([&] { return t.finished_in(older, first) && t.finished_in(newer, second); }))
             << json(t.server.pages()).dump(2);
         t.settle();
         EXPECT_EQ(t.live_pages("Work").size(), 2u) << "a page of the other run went to the trash";
         EXPECT_EQ(t.server.requests_to("PATCH", "/v1/pages/" + older).size(), 1u);
         EXPECT_EQ(t.server.requests_to("PATCH", "/v1/pages/" + newer).size(), 1u);
       }},
      {"two runs of one title without a person, both answered 502 after they were made",
       [](OneCase& t) {
         // Neither run can tell which page is its own: each gets a second page, and neither
         // first page is written or trashed. That holds while both pages were made in one
         // minute: a look-up's window starts at the minute of its run's first sending, so a run
         // made in the next minute can tell its page apart (and rightly takes it).
         wait_for_room_in_minute(20s);
         const Span first = t.one_run("Work", kNoStartProperty, FakeReply::done_then_status(502));
         t.server.reply("POST", "/v1/databases/db-1/query", FakeReply::json(503, testing::notion_error(503, "service_unavailable")));
         const Span second = t.one_run("Work", kNoStartProperty, FakeReply::done_then_status(502));
         ASSERT_EQ(t.creations().size(), 2u);
         const auto made = t.live_pages("Work");
         ASSERT_EQ(made.size(), 2u);
         ASSERT_EQ(made[0]["created_time"], made[1]["created_time"]) << "the two runs' pages were made in different minutes";
         t.retry_in_background();
         EXPECT_TRUE(testing::eventually([&] { return t.live_pages("Work").size() == 4 && t.creations().empty(); }))
             << json(t.server.pages()).dump(2);
         t.settle();
         for (const auto& page : made) EXPECT_TRUE(t.untouched(page["id"])) << page.dump(2);
         const auto pages = t.live_pages("Work");
         ASSERT_EQ(pages.size(), 4u);
         const int finished_first = t.finished_in(pages[2]["id"], first) + t.finished_in(pages[3]["id"], first);
         const int finished_second = t.finished_in(pages[2]["id"], second) + t.finished_in(pages[3]["id"], second);
         EXPECT_EQ(finished_first, 1);
         EXPECT_EQ(finished_second, 1);
       }},
      {"a later run's page",
       [](OneCase& t) {
         // Nothing was made; the later run's page has the same title and is made at once.
         const Span first = t.one_run("Work", kNoStartProperty,
                                      FakeReply::json(502, testing::notion_error(502, "bad_gateway")));
         const Span later = t.one_run("Work", kNoStartProperty);
         auto pages = t.live_pages("Work");
         ASSERT_EQ(pages.size(), 1u);
         const std::string later_page = pages[0]["id"];
         t.retry_in_background();
         EXPECT_TRUE(testing::eventually([&] { return t.live_pages("Work").size() == 2 && t.creations().empty(); }));
         t.settle();
         pages = t.live_pages("Work");
         ASSERT_EQ(pages.size(), 2u);
         EXPECT_EQ(pages[0]["id"], later_page);
         EXPECT_TRUE(t.finished_in(later_page, later));
         EXPECT_EQ(t.server.requests_to("PATCH", "/v1/pages/" + later_page).size(), 1u) << "the first run wrote it";
         EXPECT_TRUE(t.finished_in(pages[1]["id"], first));
       }},
      {"a page of another database in the reply",
       [](OneCase& t) {
         const Span stopped = t.one_run("Review", kWithStartProperty,
                                        FakeReply::json(502, testing::notion_error(502, "bad_gateway")));
         json foreign = page_made_by("other-database", kBot, "Review", t.start_of_creation("Review"), "db-2");
         foreign["created_time"] = format_rfc3339(minute_of(SystemClock::now()));
         t.server.reply("POST", "/v1/databases/db-1/query",
                        FakeReply::json(200, {{"object", "list"}, {"results", json::array({foreign})},
                                              {"has_more", false}, {"next_cursor", nullptr}}));
         t.retry_in_background();
         EXPECT_TRUE(testing::eventually([&] {
           auto pages = t.live_pages("Review");
           return pages.size() == 1 && t.finished_in(pages[0]["id"], stopped);
         })) << json(t.server.pages()).dump(2);
         t.settle();
         EXPECT_TRUE(t.server.requests_to("PATCH", "/v1/pages/other-database").empty());
       }},
      {"a page without created_by",
       [](OneCase& t) {
         const Span stopped = t.one_run("Planning", kWithStartProperty,
                                        FakeReply::json(502, testing::notion_error(502, "bad_gateway")));
         t.server.add_page(page_made_by("unknown-maker", "", "Planning", t.start_of_creation("Planning")));
         t.expect_own_page_beside("Planning", "unknown-maker", stopped);
       }},
      {"a page of the same title that the integration made after the run's limit (on another computer)",
       [](OneCase& t) {
         const Span stopped = t.one_run("Elsewhere", kNoStartProperty,
                                        FakeReply::json(502, testing::notion_error(502, "bad_gateway")));
         json later = page_made_by("made-elsewhere", kBot, "Elsewhere", std::nullopt);
         later["created_time"] = format_rfc3339(minute_of(SystemClock::now() + 10min));
         t.server.add_page(later);
         t.expect_own_page_beside("Elsewhere", "made-elsewhere", stopped);
       }},
      {"the history restart of an entry, made and then answered 502",
       [](OneCase& t) {
         // The popup restarts an entry of its history with only the database: no start property.
         const Span earlier = t.one_run("Standup", kNoStartProperty);
         ASSERT_EQ(t.live_pages("Standup").size(), 1u);
         const std::string earlier_page = t.live_pages("Standup")[0]["id"];
         const Span restarted = t.one_run("Standup", kNoStartProperty, FakeReply::done_then_status(502));
         auto pages = t.live_pages("Standup");
         ASSERT_EQ(pages.size(), 2u);
         const std::string restarted_page = pages[1]["id"];
         t.retry_in_background();
         EXPECT_TRUE(testing::eventually([&] { return t.finished_in(restarted_page, restarted); }))
             << json(t.server.pages()).dump(2);
         t.settle();
         EXPECT_TRUE(t.finished_in(earlier_page, earlier)) << "the restart wrote the earlier run's page";
         EXPECT_EQ(t.server.requests_to("PATCH", "/v1/pages/" + earlier_page).size(), 1u);
         EXPECT_EQ(t.live_pages("Standup").size(), 2u);
       }},
      {"the run's own two copies, with a start property: the newer goes to the trash",
       [](OneCase& t) {
         const Span stopped = t.one_run("Copies", kWithStartProperty, FakeReply::done_then_status(502));
         ASSERT_EQ(t.live_pages("Copies").size(), 1u);
         const std::string first = t.live_pages("Copies")[0]["id"];
         t.server.add_page(page_made_by("own-copy", kBot, "Copies", t.start_of_creation("Copies")));
         t.retry_in_background();
         EXPECT_TRUE(testing::eventually([&] { return t.live_pages("Copies").size() == 1 && t.finished_in(first, stopped); }))
             << json(t.server.pages()).dump(2);
         t.settle();
         EXPECT_EQ((*t.server.page("own-copy"))["archived"], true);
       }},
      {"the run's own two copies, with a person and without a start property: the oldest is taken, nothing trashed",
       [](OneCase& t) {
         const Span stopped = t.one_run("Copies too", kNoStartWithPerson, FakeReply::done_then_status(502));
         ASSERT_EQ(t.live_pages("Copies too").size(), 1u);
         const std::string first = t.live_pages("Copies too")[0]["id"];
         t.server.add_page(page_made_by("own-copy-too", kBot, "Copies too", std::nullopt, "db-1", kMe));
         t.retry_in_background();
         EXPECT_TRUE(testing::eventually([&] { return t.finished_in(first, stopped); })) << json(t.server.pages()).dump(2);
         t.settle();
         EXPECT_TRUE(t.untouched("own-copy-too")) << "a page that may be another run's went to the trash";
       }},
      {"a copy made by hand, with the run's title and start",
       [](OneCase& t) {
         const Span stopped = t.one_run("By hand", kWithStartProperty, FakeReply::done_then_status(502));
         ASSERT_EQ(t.live_pages("By hand").size(), 1u);
         const std::string first = t.live_pages("By hand")[0]["id"];
         t.server.add_page(page_made_by("hand-made", kColleague, "By hand", t.start_of_creation("By hand")));
         t.retry_in_background();
         EXPECT_TRUE(testing::eventually([&] { return t.finished_in(first, stopped); })) << json(t.server.pages()).dump(2);
         t.settle();
         EXPECT_TRUE(t.untouched("hand-made")) << "the person's copy was written or trashed";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a stand-in and a program of its own: the runs of one case are no business of
    // another's.
    auto program = std::make_unique<OneCase>();
    c.act_and_check(*program);
    program->settle();
  }
}

// Without a person, a colleague's run of the same title through the same integration, started
// in the same minute, looks like the run's own: the look-up writes and trashes none of their
// pages, whether it comes while the run's attempt may still land or after, whether Notion keeps
// date-times to the minute or exactly, with a start property or without. The run ends with a
// finished page of its own: the one its attempt made, where its start tells it apart, else a
// second one.
TEST(LookUps, WithoutAPersonNoColleaguesPageIsWrittenOrTrashed) {
  struct Case {
    const char* name;
    bool start;
    testing::DateKeeping keeping;
    bool after_the_limit;
  };
  using testing::DateKeeping;
  const Case cases[] = {
      {"a start, kept to the minute, looked up at once", true, DateKeeping::Minute, false},
      {"a start, kept to the minute, looked up after the limit", true, DateKeeping::Minute, true},
      {"a start, kept exactly, looked up at once", true, DateKeeping::Exact, false},
      {"a start, kept exactly, looked up after the limit", true, DateKeeping::Exact, true},
      {"no start, kept to the minute, looked up at once", false, DateKeeping::Minute, false},
      {"no start, kept to the minute, looked up after the limit", false, DateKeeping::Minute, true},
      {"no start, kept exactly, looked up at once", false, DateKeeping::Exact, false},
      {"no start, kept exactly, looked up after the limit", false, DateKeeping::Exact, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = std::make_unique<OneCase>();
    t->server.set_date_keeping(c.keeping);
    // A colleague's start as Notion keeps it, in the minute of `start`.
    const auto colleagues_start = [&](WallTime start, std::chrono::milliseconds into) -> std::optional<std::string> {
      if (!c.start) return std::nullopt;
      const WallTime minute = minute_of(start);
      return format_rfc3339(c.keeping == DateKeeping::Minute ? minute : minute + into);
    };
    t->server.add_page(
        page_made_by("colleague-older", kBot, "Standup", colleagues_start(SystemClock::now(), 250ms)));
    const Span stopped =
        t->one_run("Standup", c.start ? kWithStartProperty : kNoStartProperty, FakeReply::done_then_status(502));
    std::string own;
    for (auto& page : t->server.pages()) {
      if (page["id"] != "colleague-older") own = page["id"];
    }
    ASSERT_FALSE(own.empty()) << "the creation made no page";
    ASSERT_EQ(t->creations().size(), 1u);
    const WallTime start = *parse_rfc3339(t->creations()[0].entry.start_time);
    t->server.add_page(page_made_by("colleague-newer", kBot, "Standup", colleagues_start(start, 0ms)));
    if (c.after_the_limit) {
      const WallTime limit = *t->creations()[0].sent_at + testing::kShortLimits.total_timeout;
      ASSERT_TRUE(testing::eventually([&] { return SystemClock::now() > limit; }));
    }
    t->retry_in_background();
    // Finished with the run's end, which Notion may keep to the minute.
    const Span stopped_minute{minute_of(stopped.from), stopped.to};
    const auto finished_own = [&] {
      std::vector<std::string> finished;
      for (auto& page : t->live_pages("Standup")) {
        if (!page["id"].get<std::string>().starts_with("colleague-") && t->finished_in(page["id"], stopped_minute)) {
          finished.push_back(page["id"]);
        }
      }
      return finished;
    };
    EXPECT_TRUE(testing::eventually([&] { return finished_own().size() == 1 && t->creations().empty(); }))
        << json(t->server.pages()).dump(2);
    t->settle();
    EXPECT_TRUE(t->untouched("colleague-older"));
    EXPECT_TRUE(t->untouched("colleague-newer"));
    EXPECT_EQ(finished_own().size(), 1u) << json(t->server.pages()).dump(2);
    for (auto& page : t->server.pages()) EXPECT_NE(page.value("archived", json(false)), json(true)) << page.dump(2);
    if (c.start && c.keeping == DateKeeping::Exact && std::chrono::floor<std::chrono::seconds>(start) != start) {
      // Its start to the millisecond tells the run's page from the colleagues'.
      EXPECT_EQ(finished_own(), std::vector<std::string>{own});
      EXPECT_EQ(t->server.requests_to("POST", "/v1/pages").size(), 1u) << "made again";
    }
  }
}

// A queue item of a person whose start cannot be read is looked up as one without a start
// property: only pages made within its sendings' window count, the oldest is taken and nothing
// is trashed.
TEST(LookUps, AnItemWhoseStartCannotBeReadTrashesNothing) {
  testing::FakeNotionServer server;
  TrackerTest::add_time_database(server);
  json old_page = page_made_by("an-hour-ago", kBot, "Work", std::nullopt, "db-1", kMe);
  old_page["created_time"] = format_rfc3339(minute_of(SystemClock::now() - 1h));
  server.add_page(old_page);
  server.add_page(page_made_by("in-window-1", kBot, "Work", std::nullopt, "db-1", kMe));
  server.add_page(page_made_by("in-window-2", kBot, "Work", std::nullopt, "db-1", kMe));
  QueuedCreate item;
  item.entry.title = "Work";
  item.entry.mapping.database_id = "db-1";
  item.entry.mapping.start_time_prop = "Start";
  item.entry.mapping.person_prop = "Person";
  item.entry.mapping.person_id = kMe;
  item.entry.start_time = "yesterday, about ten";
  item.end = PendingUpdate{"", "2024-05-01T11:00:00+00:00", "End", "Status", "status", "Done"};
  item.maybe_made = true;
  item.sent_at = SystemClock::now() - 1min;  // the pages above were made within its limit
  testing::TempDir folder;
  std::filesystem::create_directories(folder.path());
  std::ofstream(folder.path() / std::string(kWriteQueueFileName)) << queue_file_text({item}, {});

  testing::TestApp program{{.notion_base_url = server.base_url(), .data_dir = folder.path()}};
  testing::keep_queues(program);
  program.app->spawn(TimeTracker::retry_in_background(program.app, program.app->state()->notion_service,
                                                      program.app->state()->time_tracker, 50ms, 100ms));
  EXPECT_TRUE(testing::eventually([&] { return testing::writes_done(program); }));
  EXPECT_EQ((*server.page("in-window-1"))["properties"]["End"]["date"]["start"], "2024-05-01T11:00:00+00:00");
  for (const char* id : {"an-hour-ago", "in-window-2"}) {
    EXPECT_TRUE(server.requests_to("PATCH", std::string("/v1/pages/") + id).empty()) << id;
  }
  EXPECT_TRUE(server.requests_to("POST", "/v1/pages").empty());
}

// Refused, then made and answered 502, then looked up with nothing found (Notion's index had
// not caught up): the creation waits for its limit and lands in the background, with no clock
// start, restart or settings save; the user is told of the refusal and then of none.
TEST_F(WriteTableTest, ACreationOnceRefusedThatMayHaveBeenMadeLandsInTheBackground) {
  retry_in_background();
  // The first look-up is refused (the database shared no longer, for a moment).
  server.reply("POST", "/v1/databases/db-1/query", FakeReply::json(404, testing::notion_error(404, "object_not_found")));
  const Span stopped = one_run("Lands", kWithStartProperty, FakeReply::done_then_status(502));
  ASSERT_TRUE(testing::eventually([&] { return creations().size() == 1 && creations()[0].refused.has_value(); }))
      << "the look-up's refusal was not kept";
  auto pages = live_pages("Lands");
  ASSERT_EQ(pages.size(), 1u);
  const std::string page = pages[0]["id"];

  // A settings save retries it: the look-up finds nothing yet, inside the first attempt's limit.
  server.reply("POST", "/v1/databases/db-1/query",
               FakeReply::json(200, {{"object", "list"}, {"results", json::array()}, {"has_more", false},
                                     {"next_cursor", nullptr}}));
  ASSERT_TRUE(app.invoke("settings_save", {{"settings", json::parse(app.invoke_ok("settings_load").dump())}}));
  ASSERT_TRUE(testing::eventually([&] {
    auto rows = creations();
    return rows.size() == 1 && rows[0].state == WritePhase::Waiting && !rows[0].refused;
  })) << "a creation that may exist kept its refusal";
  const auto saves = server.requests_to("POST", "/v1/pages").size();

  EXPECT_TRUE(testing::eventually([&] { return finished_in(page, stopped); })) << server.page(page)->dump(2);
  settle();
  EXPECT_EQ(live_pages("Lands").size(), 1u);
  EXPECT_EQ(server.requests_to("POST", "/v1/pages").size(), saves) << "made a second time";
  EXPECT_EQ(inspect([](TrackerAccess& record) { return record.clock().display->runs_started.load(); }), 1u);
  EXPECT_TRUE(creations().empty());
}

// Two settings saves while a replay runs: one more replay follows it, and each refused write is
// sent once more, not once per save.
TEST_F(TrackerTest, TwoSettingsSavesDuringAReplaySendEachRefusedWriteOnceMore) {
  std::atomic<bool> slow_made_now{false};
  server.on("POST", "/v1/pages", [&](const RecordedRequest& request) {
    const std::string title = request.json ? (*request.json)["properties"]["Name"]["title"][0]["text"]["content"] : "";
    if (title == "refused") return FakeReply::json(400, testing::notion_error(400, "validation_error"));
    if (title == "slow") {
      return slow_made_now ? FakeReply::standard().delay(1500ms)
                           : FakeReply::json(429, testing::notion_error(429, "rate_limited"));
    }
    return FakeReply::standard();
  });
  // The run with a page gets a refused end.
  ASSERT_EQ(app.invoke("timer_start", start_args({{"description", "refused"}})), CommandResult("null"));
  settle();
  app.invoke_ok("timer_stop", end_args());
  settle();
  ASSERT_EQ(app.invoke("timer_start", start_args({{"description", "page"}})), CommandResult("null"));
  const std::string page = wait_for_page_id();
  server.reply_always("PATCH", "*", FakeReply::json(404, testing::notion_error(404, "object_not_found")));
  app.invoke_ok("timer_stop", end_args());
  settle();
  ASSERT_EQ(app.invoke("timer_start", start_args({{"description", "slow"}})), CommandResult("null"));
  settle();
  app.invoke_ok("timer_stop", end_args());
  settle();
  ASSERT_EQ(creations().size(), 2u);
  ASSERT_EQ(updates().size(), 1u);

  auto posts_titled = [&](const std::string& title) {
    std::size_t count = 0;
    for (const auto& request : server.requests_to("POST", "/v1/pages")) {
      if (request.json && (*request.json)["properties"]["Name"]["title"][0]["text"]["content"] == title) ++count;
    }
    return count;
  };
  auto save = [&] {
    ASSERT_TRUE(app.invoke("settings_save", {{"settings", json::parse(app.invoke_ok("settings_load").dump())}}));
  };
  slow_made_now = true;
  const auto slow_before = posts_titled("slow");
  save();
  // The replay has sent the refused creation and now waits for the slow one.
  ASSERT_TRUE(testing::eventually([&] { return posts_titled("slow") == slow_before + 1; }));
  const auto refused_before = posts_titled("refused");
  const auto end_before = server.requests_to("PATCH", "/v1/pages/" + page).size();
  save();
  save();
  settle();
  std::this_thread::sleep_for(300ms);
  settle();
  EXPECT_EQ(posts_titled("refused"), refused_before + 1) << "the refused creation was sent once per save";
  EXPECT_EQ(server.requests_to("PATCH", "/v1/pages/" + page).size(), end_before + 1);
  EXPECT_EQ(posts_titled("slow"), slow_before + 1);
  EXPECT_EQ(creations().size(), 1u);
  EXPECT_TRUE(page_titled("slow").has_value());
}

// The pages hear of the newest refused write each time it changes, and of none once none is
// left: not at each attempt, and not while a refused write is being sent again.
TEST_F(TrackerTest, ThePagesHearOfTheNewestRefusedWriteWhenItChanges) {
  std::atomic<bool> accepting{false};
  server.on("POST", "/v1/pages", [&](const RecordedRequest& request) {
    const std::string title = request.json ? (*request.json)["properties"]["Name"]["title"][0]["text"]["content"] : "";
    if (accepting || title == "made") return FakeReply::standard();
    return FakeReply::json(400, testing::notion_error(400, title + " is refused"));
  });
  auto notices = [&] {
    std::vector<json> payloads;
    for (const auto& event : events(kRefusedWritesEvent)) payloads.push_back(event.payload);
    return payloads;
  };
  auto refusal = [](const std::string& title) {
    return json{{"entry", title},
                {"error", "Notion API error: " + testing::notion_error(400, title + " is refused").dump()},
                {"kind", "refused"}};
  };
  ASSERT_EQ(app.invoke("timer_start", start_args({{"description", "one"}})), CommandResult("null"));
  settle();
  app.invoke_ok("timer_stop", end_args());
  settle();
  EXPECT_EQ(notices(), std::vector<json>({refusal("one")}));

  // The next start retries "one" (refused again: nothing new), and its own creation is refused.
  ASSERT_EQ(app.invoke("timer_start", start_args({{"description", "two"}})), CommandResult("null"));
  settle();
  app.invoke_ok("timer_stop", end_args());
  settle();
  EXPECT_EQ(notices(), std::vector<json>({refusal("one"), refusal("two")}));
  ASSERT_EQ(app.invoke("timer_start", start_args({{"description", "made"}})), CommandResult("null"));
  settle();
  app.invoke_ok("timer_stop", end_args());
  settle();
  EXPECT_EQ(notices(), std::vector<json>({refusal("one"), refusal("two")})) << "a retry that was refused again";

  // Notion takes them at a settings save: "one" first (the newest is still "two"), then "two".
  accepting = true;
  ASSERT_TRUE(app.invoke("settings_save", {{"settings", json::parse(app.invoke_ok("settings_load").dump())}}));
  ASSERT_TRUE(testing::eventually([&] { return creations().empty(); }));
  settle();
  EXPECT_EQ(notices(), std::vector<json>({refusal("one"), refusal("two"), nullptr}));
}

// The queue file could be opened only while a clock ran: what it holds joins the table with ids of
// its own, and the running clock's stop still resets the tray and tells the pages "idle".
TEST(WriteTable, AQueueFileOpenedLateWhileAClockRunsLeavesTheStopIntact) {
  testing::FakeNotionServer server;
  TrackerTest::add_time_database(server);
  testing::TempDir folder;
  const auto file = folder.path() / std::string(kWriteQueueFileName);
  std::filesystem::create_directories(file);  // a folder in the file's place
  testing::TestApp program{{.notion_base_url = server.base_url(), .data_dir = folder.path()}};
  testing::keep_queues(program);

  ASSERT_TRUE(program.invoke("timer_start", TrackerTest::start_args({{"description", "running"}})));
  ASSERT_TRUE(program.shell->wait_for_events("queue-file-failed", 1, 30s)) << "the file's failure was not told";
  std::filesystem::remove_all(file);
  QueuedCreate earlier;
  earlier.entry.title = "earlier";
  earlier.entry.mapping.database_id = "db-1";
  earlier.entry.start_time = "2024-05-01T10:00:00+00:00";
  earlier.end = PendingUpdate{"", "2024-05-01T11:00:00+00:00", "End", "Status", "status", "Done"};
  std::ofstream(file) << queue_file_text({earlier}, {});
  // The run's page arrives, the table changes, and the writer opens the file now.
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& row : testing::write_rows(program, WriteKind::Creation)) {
      if (row.entry.title == "earlier" && !row.run) return true;
    }
    return false;
  })) << "the file was never taken in";

  program.shell->clear_events();
  ASSERT_TRUE(program.invoke("timer_stop", TrackerTest::end_args()));
  const auto states = program.shell->events_named("timer-state-changed");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].payload_json, R"({"state":"idle"})");
  EXPECT_EQ(program.shell->tray()->title(), std::optional<std::string>(""));
  EXPECT_EQ(program.shell->events_named("timer-tick").back().payload["is_tracking"], false);
}

// Times in the file that no run of the program can have written (the clock's last day in 2262,
// two years ahead, before 1970) are broken members: dropped, and every sum with a time stays in
// range (UndefinedBehaviorSanitizer in the checked build).
TEST(WriteTable, TimesInTheFileThatNoRunWroteAreBrokenMembers) {
  const std::string last_day = "2262-04-11T23:47:16Z";
  const std::string soon = format_rfc3339(SystemClock::now() + std::chrono::hours(24 * 300));
  const std::string two_years = format_rfc3339(SystemClock::now() + std::chrono::hours(24 * 730));
  const json entry = {{"title", "Late"}, {"database_id", "db-1"}, {"start_time", "2024-05-01T10:00:00+00:00"},
                      {"start_time_prop", "Start"}};
  const json creates = json::array(
      {{{"entry", entry}, {"maybe_made", true}, {"sent_at", last_day}, {"first_sent_at", "1969-12-31T23:59:59Z"}},
       {{"entry", entry}, {"maybe_made", true}, {"sent_at", soon}}});  // an older file: no first_sent_at
  const auto read = queued_creates_from_json(creates);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].sent_at, std::nullopt);
  EXPECT_EQ(read[0].first_sent_at, std::nullopt);
  EXPECT_EQ(read[1].sent_at, parse_rfc3339(soon));
  EXPECT_EQ(read[1].first_sent_at, std::nullopt);
  const auto updates = queued_updates_from_json(
      json::array({{{"page_id", "p"}, {"sent_at", last_day}, {"not_before", two_years}}}));
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].sent_at, std::nullopt);
  EXPECT_EQ(updates[0].not_before, std::nullopt);
  EXPECT_EQ(later_by(WallTime::max() - 1s, 2min), WallTime::max());
  EXPECT_EQ(later_by(WallTime::min() + 1s, -2min), WallTime::min());
  EXPECT_EQ(later_by(WallTime{} + 1s, 2s), WallTime{} + 3s);

  // A queue item sent on the clock's last day: taken in, sent and finished like any other.
  testing::FakeNotionServer server;
  TrackerTest::add_time_database(server);
  server.add_page({{"id", "page-1"}, {"parent", {{"database_id", "db-1"}}}, {"properties", json::object()}});
  testing::TempDir folder;
  std::filesystem::create_directories(folder.path());
  json end = {{"page_id", ""}, {"end_time", "2024-05-01T11:00:00+00:00"}, {"end_time_prop", "End"},
              {"status_prop", "Status"}, {"status_value", "Done"}};
  std::ofstream(folder.path() / std::string(kWriteQueueFileName))
      << json({{"pending_creates", json::array({{{"entry", entry}, {"end", end}, {"maybe_made", true},
                                                 {"sent_at", last_day}, {"first_sent_at", last_day}}})},
               {"pending_updates", json::array({{{"page_id", "page-1"}, {"end_time", "2024-05-01T11:00:00+00:00"},
                                                 {"end_time_prop", "End"}, {"status_prop", "Status"},
                                                 {"status_value", "Done"}, {"sent_at", last_day},
                                                 {"not_before", last_day}}})}})
             .dump();
  testing::TestApp program{{.notion_base_url = server.base_url(), .data_dir = folder.path()}};
  testing::keep_queues(program);
  program.app->spawn(TimeTracker::retry_in_background(program.app, program.app->state()->notion_service,
                                                      program.app->state()->time_tracker, 50ms, 100ms));
  EXPECT_TRUE(testing::eventually([&] { return testing::writes_done(program); }));
  ASSERT_EQ(server.pages().size(), 2u);
  for (const auto& page : server.pages()) {
    EXPECT_EQ(page["properties"]["End"]["date"]["start"], "2024-05-01T11:00:00+00:00") << page.dump(2);
  }
}

}  // namespace
}  // namespace kelvado
