// Entries in Notion as the clock counted them: a stop while paused ends the entry at the pause,
// however long the pause lasted, and a start and end mapped to one date property make that date
// the run's span, through every transition, a queued replay and the queue file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>

#include "notion/notion_readers.h"
#include "shell/runtime.h"
#include "tracker/writes/write_queue_file.h"
#include "support/tracker_fixture.h"

namespace kelvado {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeReply;
using testing::Span;
using testing::TrackerTest;
using SystemClock = std::chrono::system_clock;

// The "date" of a page's property on the fake server (null when there is none).
json date_of(const testing::FakeNotionServer& server, const std::string& page_id, const std::string& property) {
  auto page = server.page(page_id);
  if (!page) return nullptr;
  json properties = (*page)["properties"];  // a copy: a missing member reads as null
  return properties[property]["date"];
}

// The span's start and end as they stand (an end of null: none).
std::pair<std::string, json> span_of(const json& date) {
  if (!date.is_object() || !date["start"].is_string()) return {"<no date>", nullptr};
  return {date["start"].get<std::string>(), date.value("end", json())};
}

// The pause froze the clock and wrote the entry's end; an hour later the stop writes the
// stopped status and leaves that end as it is, whether the page existed at the pause or is made
// only after the stop. The entry's duration as the history reads it is the clock's.
TEST_F(TrackerTest, AStopAnHourIntoAPauseEndsTheEntryAtThePause) {
  struct Case {
    const char* title;
    bool page_known_at_pause;
  };
  for (const Case& c : {Case{"page made before the pause", true}, Case{"page made after the stop", false}}) {
    SCOPED_TRACE(c.title);
    testing::MovedWallClock wall;
    wall.install(app.app);
    // Notion's answer takes 2 s: the pause and the stop both come before the page id.
    if (!c.page_known_at_pause) server.reply("POST", "/v1/pages", FakeReply::standard().delay(2s));
    ASSERT_EQ(app.invoke("timer_start", start_args({{"description", c.title}})), CommandResult("null"));
    if (c.page_known_at_pause) (void)wait_for_page_id();

    const auto before_pause = SystemClock::now();
    ASSERT_EQ(app.invoke("timer_pause", end_args()), CommandResult("null"));
    const Span pause{before_pause, SystemClock::now()};
    if (c.page_known_at_pause) settle();
    wall.move_on(1h);
    const json stopped = app.invoke_ok("timer_stop", end_args());
    ASSERT_EQ(stopped["notion_page_id"].is_null(), !c.page_known_at_pause) << stopped.dump();
    settle();

    auto page = page_titled(c.title);
    ASSERT_TRUE(page.has_value());
    const std::string id = (*page)["id"];
    EXPECT_TRUE(pause.holds(instant(page_date(id, "End")))) << page_date(id, "End").value_or("<none>");
    EXPECT_EQ(page_status(id), "Done");
    const PageTimes times = read_page_times(server.page(id).value()["properties"], "Start", "End");
    EXPECT_NEAR(times.duration, std::floor(stopped["elapsed_seconds"].get<double>()), 1.0);
    EXPECT_LT(stopped["elapsed_seconds"].get<double>(), 3600.0) << "the paused hour was counted";
  }
}

// Start and End mapped to one date property: the creation writes its start, a pause or a stop
// the span from the run's own start, a resume the start alone (the end cleared).
TEST_F(TrackerTest, OneDatePropertyForStartAndEndHoldsTheRunsSpan) {
  const json one_property = {{"endTimeProp", "Start"}};
  const auto before_start = SystemClock::now();
  ASSERT_EQ(app.invoke("timer_start", start_args()), CommandResult("null"));
  const Span started{before_start, SystemClock::now()};
  const std::string page = wait_for_page_id();
  settle();
  const auto [start, no_end] = span_of(date_of(server, page, "Start"));
  EXPECT_TRUE(started.holds(instant(start))) << start;
  EXPECT_EQ(no_end, nullptr);

  struct Step {
    const char* command;
    bool ends;  // the span has an end afterwards, set within the command
    const char* status;
  };
  for (const Step& step : {Step{"timer_pause", true, "Done"}, Step{"timer_resume", false, "Running"},
                           Step{"timer_pause", true, "Done"}, Step{"timer_resume", false, "Running"},
                           Step{"timer_stop", true, "Done"}}) {
    SCOPED_TRACE(step.command);
    const auto before = SystemClock::now();
    ASSERT_TRUE(app.invoke(step.command, one_property));
    const Span during{before, SystemClock::now()};
    settle();
    const auto [now_start, end] = span_of(date_of(server, page, "Start"));
    EXPECT_EQ(now_start, start) << "the run's start was replaced";
    if (step.ends) {
      ASSERT_TRUE(end.is_string()) << end.dump();
      EXPECT_TRUE(during.holds(instant(end.get<std::string>()))) << end.dump();
    } else {
      EXPECT_EQ(end, nullptr);
    }
    EXPECT_EQ(page_status(page), step.status);
  }
  EXPECT_EQ(date_of(server, page, "End"), nullptr) << "the other date property was written";
  // Every write of the span named the one property only, with the run's start in it.
  for (const auto& patch : server.requests_to("PATCH", "/v1/pages/" + page)) {
    const json properties = patch.json.value_or(json::object())["properties"];
    EXPECT_FALSE(properties.contains("End")) << patch.body;
    EXPECT_EQ(instant(properties["Start"]["date"].value("start", "")), instant(start)) << patch.body;
  }
}

// The run's writes fail while Notion is down and wait in the queue file with the run's start;
// the next start of the program sends them, and the one date ends as the run's span: the
// start of the clock's start and the end of its stop. Its creation failing too, the page is
// made with the start and then gets the span.
TEST(EntrySpans, AQueuedSpanKeepsTheRunsStartThroughTheFileAndTheReplay) {
  struct Case {
    const char* name;
    const char* down;  // the route that fails while the run goes on
  };
  for (const Case& c : {Case{"updates fail", "PATCH"}, Case{"the creation fails", "POST"}}) {
    SCOPED_TRACE(c.name);
    testing::FakeNotionServer server;
    TrackerTest::add_time_database(server);
    testing::TempDir folder;
    const json one_property = {{"endTimeProp", "Start"}};
    Span started, stopped;
    {
      testing::TestApp before{{.notion_base_url = server.base_url(), .data_dir = folder.path()}};
      testing::keep_queues(before);
      if (std::string_view(c.down) == "POST") {
        server.reply_always("POST", "/v1/pages", FakeReply::json(409, testing::notion_error(409, "conflict_error")));
      }
      const auto before_start = SystemClock::now();
      ASSERT_TRUE(before.invoke("timer_start", TrackerTest::start_args()));
      started = Span{before_start, SystemClock::now()};
      if (std::string_view(c.down) == "PATCH") {
        ASSERT_TRUE(testing::eventually(
            [&] { return before.invoke_ok("timer_get_state")["notion_page_id"].is_string(); }));
        server.reply_always("PATCH", "*", FakeReply::text(503, "Service Unavailable"));
      }
      ASSERT_TRUE(before.invoke("timer_pause", one_property));
      ASSERT_TRUE(before.invoke("timer_resume", one_property));
      const auto before_stop = SystemClock::now();
      ASSERT_TRUE(before.invoke("timer_stop", one_property));
      stopped = Span{before_stop, SystemClock::now()};
      auto state = before.app->state();
      block_on(before.app->runtime(), TimeTracker::finish_writes(before.app, state->notion_service,
                                                                 state->time_tracker, std::chrono::steady_clock::now() + 2s));
    }
    // The file holds the run's start with each write of the span.
    const json kept = testing::read_json_file(folder.path() / std::string(kWriteQueueFileName));
    std::vector<json> spans;
    for (const json& item : kept["pending_updates"]) spans.push_back(item);
    for (const json& item : kept["pending_creates"]) spans.push_back(item["end"]);
    ASSERT_FALSE(spans.empty()) << kept.dump(2);
    for (const json& span : spans) {
      ASSERT_TRUE(span.is_object() && span.contains("range_start")) << kept.dump(2);
      EXPECT_TRUE(started.holds(TrackerTest::instant(span["range_start"].get<std::string>()))) << span.dump();
    }

    server.clear_replies();
    testing::TestApp after{{.notion_base_url = server.base_url(), .data_dir = folder.path()}};
    testing::keep_queues(after);
    auto tracker = after.app->state()->time_tracker;
    after.app->spawn(TimeTracker::retry_in_background(after.app, after.app->state()->notion_service, tracker, 100ms, 1s));
    ASSERT_TRUE(testing::eventually([&] { return testing::writes_done(after) && server.pages().size() == 1; }));
    ASSERT_EQ(server.pages().size(), 1u);
    const json page = server.pages()[0];
    const auto [start, end] = span_of(date_of(server, page["id"], "Start"));
    EXPECT_TRUE(started.holds(TrackerTest::instant(start))) << page.dump(2);
    ASSERT_TRUE(end.is_string()) << page.dump(2);
    EXPECT_TRUE(stopped.holds(TrackerTest::instant(end.get<std::string>()))) << page.dump(2);
    EXPECT_EQ(page["properties"]["Status"]["status"]["name"], "Done");
  }
}

}  // namespace
}  // namespace kelvado
