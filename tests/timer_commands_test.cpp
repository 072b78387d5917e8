// The timer commands end to end on the headless shell, against the fake Notion server: argument
// errors, the transition table, the start's title rules, the background writes and their retry
// queues, and the faults the tracker must not have (pages crossing runs, lost ends, writes out
// of order, retries dropped without a word).
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "shell/runtime.h"
#include "tracker/tracker_clock.h"
#include "support/tracker_fixture.h"

namespace kelvado {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeReply;
using testing::RecordedRequest;
using testing::TrackerTest;
using SystemClock = std::chrono::system_clock;

using testing::notion_error;
using testing::Span;

// The properties a PATCH sent.
json patched(const RecordedRequest& request) { return request.json.value_or(json::object())["properties"]; }

std::string posted_title(const RecordedRequest& request) {
  return (*request.json)["properties"]["Name"]["title"][0]["text"]["content"].get<std::string>();
}


TEST_F(TrackerTest, GetStateRightAfterStartUpIsIdle) {
  EXPECT_EQ(app.invoke("timer_get_state"),
            CommandResult(R"({"state":"Idle","elapsed_seconds":0.0,"formatted_time":"00:00:00",)"
                          R"("current_task":null,"current_description":null,"notion_page_id":null})"));
}

TEST_F(TrackerTest, ArgumentErrorsComeBeforeAnythingHappens) {
  ASSERT_EQ(app.invoke("timer_update_show_seconds", {{"showSeconds", false}}), CommandResult("null"));
  struct Case {
    const char* command;
    json args;
    std::string error;  // exact text, or the start of it when it ends in ": "
  };
  json no_database = start_args();
  no_database.erase("databaseId");
  const Case cases[] = {
      {"timer_start", no_database,
       "invalid args `databaseId` for command `timer_start`: command timer_start missing required key databaseId"},
      {"timer_start", start_args({{"defaultTitle", nullptr}}), "invalid args `defaultTitle` for command `timer_start`: "},
      {"timer_start", start_args({{"task", 5}}), "invalid args `task` for command `timer_start`: "},
      {"timer_start", start_args({{"statusStopped", 1}}), "invalid args `statusStopped` for command `timer_start`: "},
      {"timer_start", start_args({{"showSecondsInMenuBar", "yes"}}),
       "invalid args `showSecondsInMenuBar` for command `timer_start`: "},
      {"timer_update_show_seconds", json::object(),
       "invalid args `showSeconds` for command `timer_update_show_seconds`: command timer_update_show_seconds "
       "missing required key showSeconds"},
      {"timer_update_show_seconds", {{"showSeconds", "true"}},
       "invalid args `showSeconds` for command `timer_update_show_seconds`: "},
      {"timer_pause", {{"endTimeProp", 5}}, "invalid args `endTimeProp` for command `timer_pause`: "},
      {"timer_resume", {{"endTimeProp", true}}, "invalid args `endTimeProp` for command `timer_resume`: "},
      {"timer_stop", {{"endTimeProp", json::array()}}, "invalid args `endTimeProp` for command `timer_stop`: "},
  };
  testing::CapturedOutput output;
  for (const Case& c : cases) {
    auto reply = app.invoke(c.command, c.args);
    ASSERT_FALSE(reply.has_value()) << c.command << " " << c.args.dump();
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(reply.error().starts_with(c.error) && reply.error().size() > c.error.size()) << reply.error();
    } else {
      EXPECT_EQ(reply.error(), c.error);
    }
  }
  const std::string printed = output.take();
  EXPECT_EQ(printed, "") << "no diagnostic line before the arguments are read";
  EXPECT_EQ(app.invoke_ok("timer_get_state")["state"], "Idle");
  EXPECT_TRUE(app.shell->events().empty());
  EXPECT_FALSE(inspect([](TrackerAccess& record) { return record.clock().show_seconds_in_menu_bar; }))
      << "a bad showSeconds changed the switch";
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TrackerTest, TransitionsFollowTheTableAndRefuseWithTheirTexts) {
  struct Step {
    const char* command;
    CommandResult reply;
    const char* state_after;
  };
  const Step steps[] = {
      {"timer_pause", Error("Not tracking"), "Idle"},  {"timer_resume", Error("Not paused"), "Idle"},
      {"timer_stop", Error("Not tracking"), "Idle"},   {"timer_start", "null", "Tracking"},
      {"timer_start", Error("Already tracking"), "Tracking"}, {"timer_resume", Error("Not paused"), "Tracking"},
      {"timer_pause", "null", "Paused"},               {"timer_pause", Error("Not tracking"), "Paused"},
      {"timer_start", Error("Already tracking"), "Paused"},   {"timer_resume", "null", "Tracking"},
      {"timer_stop", {}, "Idle"},                       {"timer_stop", Error("Not tracking"), "Idle"},
  };
  for (const Step& step : steps) {
    const bool start = std::string_view(step.command) == "timer_start";
    auto reply = app.invoke(step.command, start ? start_args() : end_args());
    if (std::string_view(step.command) == "timer_stop" && step.reply == CommandResult{}) {
      ASSERT_TRUE(reply.has_value()) << reply.error();
      EXPECT_EQ(json::parse(*reply)["state"], "Idle");
    } else {
      EXPECT_EQ(reply, step.reply) << step.command;
    }
    EXPECT_EQ(app.invoke_ok("timer_get_state")["state"], step.state_after) << step.command;
  }
  settle();
  EXPECT_EQ(server.requests_to("POST", "/v1/pages").size(), 1u) << "a refused start started a creation";
  EXPECT_EQ(events("timer-state-changed").size(), 2u) << "pause and resume emit nothing";
}

TEST_F(TrackerTest, StartWritesItsDiagnosticLineAlsoWhenRefused) {
  const json args = start_args({{"statusRunning", "Run \"now\"\\"}});
  testing::CapturedOutput output;
  ASSERT_EQ(app.invoke("timer_start", args), CommandResult("null"));
  const std::size_t events_after_start = app.shell->events_named("timer-state-changed").size();
  const std::size_t tray_calls = app.shell->tray()->calls().size();
  EXPECT_EQ(app.invoke("timer_start", args), CommandResult(Error("Already tracking")));
  settle();
  const std::string printed = output.take();
  const std::string line =
      "[timer_start] Called! db=db-1, person_id=None, status_prop=Some(\"Status\"), "
      "status_running=Some(\"Run \\\"now\\\"\\\\\"), status_stopped=Some(\"Done\")\n";
  EXPECT_EQ(printed.find(line), 0u) << printed;
  EXPECT_NE(printed.find(line, 1), std::string::npos) << "the refused start wrote no line";
  EXPECT_EQ(app.shell->events_named("timer-state-changed").size(), events_after_start);
  EXPECT_EQ(server.requests_to("POST", "/v1/pages").size(), 1u);
  // The refused start changed no tray image (ticks may have set titles meanwhile).
  auto calls = app.shell->tray()->calls();
  for (std::size_t i = tray_calls; i < calls.size(); ++i) EXPECT_TRUE(calls[i].starts_with("set_title:")) << calls[i];
  app.invoke_ok("timer_stop", end_args());
}

TEST_F(TrackerTest, DescriptionIsTrimmedAndBlankOnesFallBackToTheDefaultTitle) {
  struct Case {
    json description;  // "missing" leaves the key out
    std::string default_title;
    std::string title;
    json current_description;
  };
  const Case cases[] = {
      {"  Fix the build \t", "Work", "Fix the build", "Fix the build"},
      {"\u00a0\u3000 ", "Work", "Work", nullptr},
      {"", "Work", "Work", nullptr},
      {nullptr, "Work", "Work", nullptr},
      {"missing", "Work", "Work", nullptr},
      {" ", " Work ", " Work ", nullptr},
      {" ", "", "", nullptr},
  };
  for (const Case& c : cases) {
    json args = start_args({{"description", c.description}, {"defaultTitle", c.default_title}});
    if (c.description == "missing") args.erase("description");
    server.clear_requests();
    ASSERT_EQ(app.invoke("timer_start", args), CommandResult("null"));
    EXPECT_EQ(app.invoke_ok("timer_get_state")["current_description"], c.current_description) << args.dump();
    settle();
    auto posts = server.requests_to("POST", "/v1/pages");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posted_title(posts[0]), c.title) << args.dump();
    app.invoke_ok("timer_stop", end_args());
  }
}

TEST_F(TrackerTest, OfTwoStartsAtOnceOneWins) {
  auto first = std::async(std::launch::async, [&] { return app.invoke("timer_start", start_args()); });
  auto second = std::async(std::launch::async, [&] { return app.invoke("timer_start", start_args()); });
  std::vector<CommandResult> replies{first.get(), second.get()};
  std::sort(replies.begin(), replies.end(), [](auto& a, auto& b) { return a.has_value() > b.has_value(); });
  EXPECT_EQ(replies[0], CommandResult("null"));
  EXPECT_EQ(replies[1], CommandResult(Error("Already tracking")));
  settle();
  EXPECT_EQ(server.requests_to("POST", "/v1/pages").size(), 1u);
  app.invoke_ok("timer_stop", end_args());
}

TEST_F(TrackerTest, PauseResumeAndStopWriteTheEntrysEndAndStatus) {
  // Notion's answer to the creation takes 2 s, so the page id is surely unknown while the clock
  // already runs, however busy the machine.
  server.reply("POST", "/v1/pages", FakeReply::standard().delay(2s));
  const auto before_start = SystemClock::now();
  ASSERT_EQ(app.invoke("timer_start", start_args({{"task", {{"id", "task-7"}, {"title", "Seven"}}}})),
            CommandResult("null"));
  EXPECT_EQ(app.invoke_ok("timer_get_state")["notion_page_id"], nullptr) << "the start waited for Notion's answer";
  const std::string page = wait_for_page_id();
  const auto after_start = SystemClock::now();
  EXPECT_TRUE((Span{before_start, after_start}.holds(instant(page_date(page, "Start")))));
  EXPECT_EQ(page_status(page), "Running");
  const std::string path = "/v1/pages/" + page;

  const auto before_pause = SystemClock::now();
  ASSERT_EQ(app.invoke("timer_pause", end_args()), CommandResult("null"));
  const auto after_pause = SystemClock::now();
  settle();
  EXPECT_TRUE((Span{before_pause, after_pause}.holds(instant(page_date(page, "End")))));
  EXPECT_EQ(page_status(page), "Done");

  ASSERT_EQ(app.invoke("timer_resume", end_args()), CommandResult("null"));
  settle();
  auto patches = server.requests_to("PATCH", path);
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[1].body, R"({"properties":{"End":{"date":null},"Status":{"status":{"name":"Running"}}}})");
  EXPECT_EQ(page_status(page), "Running");

  const auto before_stop = SystemClock::now();
  auto stopped = app.invoke_ok("timer_stop", end_args());
  const auto after_stop = SystemClock::now();
  EXPECT_EQ(stopped["notion_page_id"], page);
  settle();
  patches = server.requests_to("PATCH", path);
  ASSERT_EQ(patches.size(), 3u);
  const std::string end = page_date(page, "End").value_or("");
  EXPECT_TRUE((Span{before_stop, after_stop}.holds(instant(end))));
  EXPECT_EQ(patches[2].body, R"({"properties":{"End":{"date":{"start":")" + end +
                                 R"("}},"Status":{"status":{"name":"Done"}}}})");

  // Without an end-date property only the status is written.
  ASSERT_EQ(app.invoke("timer_start", start_args()), CommandResult("null"));
  const std::string second = wait_for_page_id();
  app.invoke_ok("timer_stop", json::object());
  settle();
  patches = server.requests_to("PATCH", "/v1/pages/" + second);
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].body, R"({"properties":{"Status":{"status":{"name":"Done"}}}})");
}

// Failures print their lines and wait in the queues; only the creation's and the stop's reach the
// pages. At the next start the queued creations go first, then the updates, oldest first, and
// the new creation last.
TEST_F(TrackerTest, FailedWritesAreQueuedAndReplayedInOrderBeforeTheNewCreation) {
  testing::CapturedOutput output;
  // Run one: its page exists, but every write to it fails.
  ASSERT_EQ(app.invoke("timer_start", start_args({{"description", "first"}})), CommandResult("null"));
  const std::string first = wait_for_page_id();
  server.reply_always("PATCH", "*", FakeReply::json(500, notion_error(500, "internal_server_error")));
  ASSERT_EQ(app.invoke("timer_pause", end_args()), CommandResult("null"));
  settle();
  ASSERT_EQ(app.invoke("timer_resume", end_args()), CommandResult("null"));
  settle();
  app.invoke_ok("timer_stop", end_args());
  settle();
  const auto first_attempts = server.requests_to("PATCH", "/v1/pages/" + first);
  ASSERT_EQ(first_attempts.size(), 3u);

  // Run two: the queued updates fail again (and wait on); its own creation fails.
  server.reply("POST", "/v1/pages", FakeReply::json(400, notion_error(400, "validation_error")));
  const auto second_start_from = SystemClock::now();
  ASSERT_EQ(app.invoke("timer_start", start_args({{"description", "second"}})), CommandResult("null"));
  const auto second_start_to = SystemClock::now();
  settle();
  const auto second_stop_from = SystemClock::now();
  app.invoke_ok("timer_stop", end_args());
  const auto second_stop_to = SystemClock::now();
  settle();
  const std::string printed = output.take();

  const std::string update_error = "Update failed: " + notion_error(500, "internal_server_error").dump();
  const std::string create_error = "Notion API error: " + notion_error(400, "validation_error").dump();
  for (const std::string& line :
       {"[notion] ERROR pausing (queued for retry): " + update_error,
        "[notion] ERROR resuming (queued for retry): " + update_error,
        "[notion] ERROR stopping (queued for retry): " + update_error,
        "[notion] ERROR creating page (queued for retry): " + create_error}) {
    EXPECT_NE(printed.find(line + "\n"), std::string::npos) << line << "\n---\n" << printed;
  }
  auto errors = events("notion-sync-error");
  ASSERT_EQ(errors.size(), 2u) << "only the stop write and the creation tell the pages";
  // Each with the kind of its failure, by its status.
  EXPECT_EQ(errors[0].payload, json({{"entry", nullptr}, {"error", update_error}, {"kind", "unavailable"}}));
  EXPECT_EQ(errors[1].payload, json({{"entry", nullptr}, {"error", create_error}, {"kind", "refused"}}));
  EXPECT_EQ(updates().size(), 3u);
  EXPECT_EQ(creations().size(), 1u);

  // Run three: everything goes through, the replays slowly, so the new creation is sent well
  // after its "timer_start".
  server.clear_replies();
  server.clear_requests();
  server.reply_always("PATCH", "*", FakeReply::standard().delay(400ms));
  const auto third_start_from = SystemClock::now();
  ASSERT_EQ(app.invoke("timer_start", start_args({{"description", "third"}})), CommandResult("null"));
  const auto third_start_to = SystemClock::now();
  settle();
  ASSERT_TRUE(testing::eventually([&] { return page_titled("third").has_value(); }, 10s));
  auto writes = page_writes();
  std::vector<std::string> order;
  for (auto& write : writes) {
    if (write.method == "POST") order.push_back("create " + posted_title(write));
    if (write.path == "/v1/pages/" + first) order.push_back("update first");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"create second", "update first", "update first", "update first",
                                             "create third"}));
  // Each replayed update is sent as first sent: the pause's and the stop's end times of then.
  auto replays = server.requests_to("PATCH", "/v1/pages/" + first);
  ASSERT_EQ(replays.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(replays[i].body, first_attempts[i].body);

  // The replayed creation keeps its first start and gets the end of its stopped run.
  auto second_page = page_titled("second");
  ASSERT_TRUE(second_page.has_value());
  const std::string second_id = (*second_page)["id"];
  EXPECT_TRUE((Span{second_start_from, second_start_to}.holds(instant(page_date(second_id, "Start")))));
  EXPECT_TRUE((Span{second_stop_from, second_stop_to}.holds(instant(page_date(second_id, "End")))));
  EXPECT_EQ(page_status(second_id), "Done");
  EXPECT_EQ(updates().size() + creations().size(),
            0u);
  EXPECT_EQ(events("notion-sync-error").size(), 2u) << "replays tell the pages nothing";
  // The new entry starts at its "timer_start", not when its creation finally went out.
  const std::string third_id = (*page_titled("third"))["id"];
  EXPECT_TRUE((Span{third_start_from, third_start_to}.holds(instant(page_date(third_id, "Start")))));
  app.invoke_ok("timer_stop", end_args());
  settle();
}

// A run that stops before its page exists, then a new run: each page gets its own start and end
// and the late page id never lands in the newer run.
// A refusal's body may run to megabytes: the pages hear its beginning, cut between characters,
// while the printed line keeps it whole.
TEST_F(TrackerTest, PagesHearTheBeginningOfAHugeErrorBodyAndTheLineKeepsItWhole) {
  constexpr std::size_t kShown = 4096;
  std::string message(1000, 'x');
  const auto body = [&] {
    std::string run = message;
    for (int i = 0; i < 300000; ++i) run += "\u20AC";  // three bytes each
    return json{{"object", "error"}, {"status", 400}, {"code", "validation_error"}, {"message", run}};
  };
  // The cut must fall inside a character; both texts' prefixes differ by three bytes.
  while ((kShown - ("Notion API error: " + body().dump()).find("\u20AC")) % 3 == 0) message += 'x';
  const std::string create_error = "Notion API error: " + body().dump();
  const std::string update_error = "Update failed: " + body().dump();

  testing::CapturedOutput output;
  server.reply("POST", "/v1/pages", FakeReply::json(400, body()));
  ASSERT_EQ(app.invoke("timer_start", start_args()), CommandResult("null"));
  settle();
  app.invoke_ok("timer_stop", end_args());
  settle();
  server.reply_always("PATCH", "*", FakeReply::json(400, body()));
  ASSERT_EQ(app.invoke("timer_start", start_args()), CommandResult("null"));
  (void)wait_for_page_id();
  app.invoke_ok("timer_stop", end_args());
  settle();
  const std::string printed = output.take();

  EXPECT_NE(printed.find("[notion] ERROR creating page (queued for retry): " + create_error + "\n"), std::string::npos);
  EXPECT_NE(printed.find("[notion] ERROR stopping (queued for retry): " + update_error + "\n"), std::string::npos);
  // The refused creation is made at the second start; the end written to it is refused too, and
  // the pages hear of that refusal as well.
  auto errors = events("notion-sync-error");
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& [event, whole] :
       {std::pair{errors[0], create_error}, {errors[1], update_error}, {errors[2], update_error}}) {
    ASSERT_TRUE(event.payload["error"].is_string()) << event.payload_json.substr(0, 200);
    const std::string shown = event.payload["error"];
    ASSERT_TRUE(shown.ends_with("\u2026")) << "not marked as cut";
    const std::string part = shown.substr(0, shown.size() - 3);
    EXPECT_TRUE(whole.starts_with(part));
    EXPECT_TRUE(part.ends_with("\u20AC")) << "cut inside a character";
    EXPECT_GT(part.size(), kShown - 3);
    EXPECT_LE(part.size(), kShown);
  }
}

TEST_F(TrackerTest, ALatePageKeepsToItsOwnRunAndGetsItsEnd) {
  server.reply("POST", "/v1/pages", FakeReply::standard().delay(1500ms));
  const auto one_start_from = SystemClock::now();
  ASSERT_EQ(app.invoke("timer_start", start_args({{"description", "one"}})), CommandResult("null"));
  const auto one_start_to = SystemClock::now();
  const auto one_stop_from = SystemClock::now();
  auto stopped = app.invoke_ok("timer_stop", end_args());
  const auto one_stop_to = SystemClock::now();
  EXPECT_EQ(stopped["notion_page_id"], nullptr);

  const auto two_start_from = SystemClock::now();
  ASSERT_EQ(app.invoke("timer_start", start_args({{"description", "two"}})), CommandResult("null"));
  const auto two_start_to = SystemClock::now();
  const std::string two = wait_for_page_id();
  settle();  // the first creation answers now, while run two goes on
  auto one_page = page_titled("one");
  ASSERT_TRUE(one_page.has_value());
  const std::string one = (*one_page)["id"];
  EXPECT_EQ(page_titled("two").value_or(json())["id"], two);
  EXPECT_EQ(app.invoke_ok("timer_get_state")["notion_page_id"], two) << "run one's page id crossed into run two";

  EXPECT_TRUE((Span{one_start_from, one_start_to}.holds(instant(page_date(one, "Start")))));
  EXPECT_TRUE((Span{one_stop_from, one_stop_to}.holds(instant(page_date(one, "End")))))
      << "run one's page stayed open";
  EXPECT_EQ(page_status(one), "Done");
  EXPECT_TRUE((Span{two_start_from, two_start_to}.holds(instant(page_date(two, "Start")))));
  EXPECT_EQ(page_date(two, "End"), std::nullopt);
  EXPECT_EQ(page_status(two), "Running");

  const auto two_stop_from = SystemClock::now();
  app.invoke_ok("timer_stop", end_args());
  const auto two_stop_to = SystemClock::now();
  settle();
  EXPECT_TRUE((Span{two_stop_from, two_stop_to}.holds(instant(page_date(two, "End")))));
  EXPECT_TRUE((Span{one_stop_from, one_stop_to}.holds(instant(page_date(one, "End"))))) << "run two wrote run one";
  EXPECT_EQ(server.requests_to("PATCH", "/v1/pages/" + one).size(), 1u);
  EXPECT_EQ(server.requests_to("PATCH", "/v1/pages/" + two).size(), 1u);
}

// The end of a run that stopped before its page existed is written once the page exists; when
// that write fails, it waits in the queue for the next start like any other.
TEST_F(TrackerTest, ALatePagesFailedEndWriteIsQueuedForTheNextStart) {
  server.reply("POST", "/v1/pages", FakeReply::standard().delay(800ms));
  server.reply("PATCH", "*", FakeReply::json(500, notion_error(500, "internal_server_error")));
  ASSERT_EQ(app.invoke("timer_start", start_args({{"description", "one"}})), CommandResult("null"));
  const auto stop_from = SystemClock::now();
  app.invoke_ok("timer_stop", end_args());
  const auto stop_to = SystemClock::now();
  settle();
  auto one_page = page_titled("one");
  ASSERT_TRUE(one_page.has_value());
  const std::string one = (*one_page)["id"];
  EXPECT_EQ(page_date(one, "End"), std::nullopt) << "the end write was refused";
  EXPECT_EQ(server.requests_to("PATCH", "/v1/pages/" + one).size(), 1u);
  EXPECT_EQ(updates().size(), 1u);

  ASSERT_EQ(app.invoke("timer_start", start_args({{"description", "two"}})), CommandResult("null"));
  settle();
  EXPECT_TRUE((Span{stop_from, stop_to}.holds(instant(page_date(one, "End"))))) << "the replay lost the stop's end";
  EXPECT_EQ(page_status(one), "Done");
  EXPECT_EQ(updates().size(), 0u);
  app.invoke_ok("timer_stop", end_args());
  settle();
}

// A quick pause, resume and stop while the first write hangs: Notion gets them in that order and
// ends with the stop's values, and the stop's end is the time of the stop, not of its send.
TEST_F(TrackerTest, QuickTransitionsReachNotionInOrderWithTheirOwnTimes) {
  ASSERT_EQ(app.invoke("timer_start", start_args()), CommandResult("null"));
  const std::string page = wait_for_page_id();
  const std::string path = "/v1/pages/" + page;
  server.reply("PATCH", path, FakeReply::standard().delay(1000ms));

  ASSERT_EQ(app.invoke("timer_pause", end_args()), CommandResult("null"));
  ASSERT_EQ(app.invoke("timer_resume", end_args()), CommandResult("null"));
  const auto stop_from = SystemClock::now();
  app.invoke_ok("timer_stop", end_args());
  const auto stop_to = SystemClock::now();
  EXPECT_EQ(server.requests_to("PATCH", path).size(), 1u) << "the resume's write did not wait for the pause's";
  settle();

  auto patches = server.requests_to("PATCH", path);
  ASSERT_EQ(patches.size(), 3u);
  EXPECT_TRUE(patched(patches[0])["End"]["date"].is_object()) << patches[0].body;
  EXPECT_EQ(patched(patches[0])["Status"]["status"]["name"], "Done");
  EXPECT_TRUE(patched(patches[1])["End"]["date"].is_null()) << patches[1].body;
  EXPECT_EQ(patched(patches[1])["Status"]["status"]["name"], "Running");
  EXPECT_EQ(patched(patches[2])["Status"]["status"]["name"], "Done");

  EXPECT_EQ(page_status(page), "Done");
  EXPECT_TRUE((Span{stop_from, stop_to}.holds(instant(page_date(page, "End")))))
      << "the stop's end was read when its write was sent";
}

// A queued update whose page a later write already brought up to date is not sent again.
TEST_F(TrackerTest, AReplayDropsAnUpdateThatALaterWriteSuperseded) {
  ASSERT_EQ(app.invoke("timer_start", start_args()), CommandResult("null"));
  const std::string page = wait_for_page_id();
  server.reply("PATCH", "/v1/pages/" + page, FakeReply::json(503, notion_error(503, "service_unavailable")));
  ASSERT_EQ(app.invoke("timer_pause", end_args()), CommandResult("null"));
  settle();
  app.invoke_ok("timer_stop", end_args());
  settle();
  const std::string stopped_end = page_date(page, "End").value_or("");
  ASSERT_EQ(updates().size(), 1u);

  server.clear_requests();
  testing::CapturedOutput output;
  ASSERT_EQ(app.invoke("timer_start", start_args()), CommandResult("null"));
  settle();
  const std::string printed = output.take();
  EXPECT_NE(printed.find("[notion] Dropped queued update of page " + page + " (a later write already updated it)\n"),
            std::string::npos)
      << printed;
  EXPECT_TRUE(server.requests_to("PATCH", "/v1/pages/" + page).empty()) << "the stale pause reopened the page";
  EXPECT_EQ(page_date(page, "End"), stopped_end);
  EXPECT_EQ(page_status(page), "Done");
  EXPECT_EQ(updates().size(), 0u);
  app.invoke_ok("timer_stop", end_args());
  settle();
}

// A replay that meets a passing failure keeps the item, in its place; a refusal keeps it as
// refused, with a line saying so.
TEST_F(TrackerTest, ReplaysKeepItemsThatMeetPassingFailuresAndTheRefusedOnesAsRefused) {
  ASSERT_EQ(app.invoke("timer_start", start_args({{"description", "first"}})), CommandResult("null"));
  const std::string first = wait_for_page_id();
  server.reply_always("PATCH", "*", FakeReply::json(500, notion_error(500, "internal_server_error")));
  ASSERT_EQ(app.invoke("timer_pause", end_args()), CommandResult("null"));
  settle();
  app.invoke_ok("timer_stop", end_args());
  settle();
  const auto queued = updates();
  ASSERT_EQ(queued.size(), 2u);

  // The connection drops: both updates come back, in order. The run's own creation fails too.
  server.reply_always("PATCH", "*", FakeReply::drop());
  server.reply("POST", "/v1/pages", FakeReply::json(429, notion_error(429, "rate_limited")));
  testing::CapturedOutput output;
  ASSERT_EQ(app.invoke("timer_start", start_args({{"description", "second"}})), CommandResult("null"));
  settle();
  app.invoke_ok("timer_stop", end_args());
  settle();
  auto after = updates();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].update, queued[0].update);
  EXPECT_EQ(after[1].update, queued[1].update);
  auto creates = creations();
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].entry.title, "second");
  EXPECT_TRUE(creates[0].end.has_value()) << "the stop's end did not go with the queued creation";

  // Next start: the queued creation meets a 409 (kept), the updates are refused (kept as such).
  // (A 429 would be waited out and the creation sent again within the replay.)
  server.reply_always("PATCH", "*", FakeReply::json(400, notion_error(400, "validation_error")));
  server.reply("POST", "/v1/pages", FakeReply::json(409, notion_error(409, "conflict_error")));
  ASSERT_EQ(app.invoke("timer_start", start_args({{"description", "third"}})), CommandResult("null"));
  settle();
  const std::string printed = output.take();
  after = updates();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].update, queued[0].update);
  EXPECT_TRUE(after[0].refused && after[1].refused);
  creates = creations();
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].entry.title, "second");
  EXPECT_TRUE(creates[0].end.has_value());
  EXPECT_EQ(page_titled("third").has_value(), true);

  const std::string refused = "Update failed: " + notion_error(400, "validation_error").dump();
  auto count = [&](const std::string& text) {
    std::size_t found = 0;
    for (auto at = printed.find(text); at != std::string::npos; at = printed.find(text, at + 1)) ++found;
    return found;
  };
  EXPECT_EQ(count("[notion] ERROR retrying update of page " + first + " (queued again): "), 2u) << printed;
  EXPECT_EQ(count("[notion] ERROR retrying page creation (queued again): "), 1u) << printed;
  EXPECT_EQ(count("[notion] ERROR retrying update of page " + first + " (refused; kept for the next start): " +
                  refused + "\n"),
            2u)
      << printed;
  app.invoke_ok("timer_stop", end_args());
  settle();
}

// Whether a queued creation is tried again in the background is read from the HTTP status
// alone: a passing failure keeps it as it was however its body reads, a refusal keeps it as
// refused, with its line. Either way the entry is made once Notion takes it.
class ReplayStatusTest : public TrackerTest {
 protected:
  // A creation that may have been made is made again only after its first attempt's limit.
  ReplayStatusTest() : TrackerTest(HttpClientOptions{.total_timeout = 1s}) {}
};

TEST_F(ReplayStatusTest, AReplayKeepsAQueuedCreationAsRetryableOrRefusedByItsStatusAlone) {
  struct Case {
    const char* name;
    FakeReply reply;
    bool refused;
    // How many times in a row the replay meets the reply: a 429 is waited out and the creation
    // sent again within the replay, five times at most.
    int times = 1;
  };
  const Case cases[] = {
      {"503 Notion", FakeReply::json(503, notion_error(503, "service_unavailable")), false},
      {"503 without status", FakeReply::json(503, {{"object", "error"}, {"message", "try later"}}), false},
      {"502 gateway page", FakeReply::text(502, "<html>Bad Gateway</html>", "text/html"), false},
      {"500 empty", FakeReply::text(500, ""), false},
      {"429 Notion", FakeReply::json(429, notion_error(429, "rate_limited")), false, 5},
      {"429 without body", FakeReply::text(429, ""), false, 5},
      {"409 conflict", FakeReply::json(409, notion_error(409, "conflict_error")), false},
      {"401 Notion", FakeReply::json(401, notion_error(401, "unauthorized")), false},
      {"503 broken off", FakeReply::cut(503), false},
      {"400 Notion", FakeReply::json(400, notion_error(400, "validation_error")), true},
      {"404 plain text", FakeReply::text(404, "Not Found"), true},
      {"401 plain text", FakeReply::text(401, "Unauthorized"), false},
      {"404 broken off", FakeReply::cut(404), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_replies();
    server.reply("POST", "/v1/pages", FakeReply::json(429, notion_error(429, "rate_limited")));
    ASSERT_EQ(app.invoke("timer_start", start_args({{"description", c.name}})), CommandResult("null"));
    settle();
    app.invoke_ok("timer_stop", end_args());
    settle();
    ASSERT_EQ(creations().size(), 1u);

    testing::CapturedOutput output;
    server.clear_requests();
    // The replay's; the new run's own creation goes through.
    for (int i = 0; i < c.times; ++i) server.reply("POST", "/v1/pages", c.reply);
    ASSERT_EQ(app.invoke("timer_start", start_args({{"description", "next"}})), CommandResult("null"));
    settle();
    app.invoke_ok("timer_stop", end_args());
    settle();
    const std::string printed = output.take();
    const auto creates = creations();
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].refused.has_value(), c.refused);
    const char* line = c.refused ? "[notion] ERROR retrying page creation (refused; kept for the next start): "
                                 : "[notion] ERROR retrying page creation (queued again): ";
    EXPECT_NE(printed.find(line), std::string::npos) << printed;
    EXPECT_GT(server.requests_to("POST", "/v1/pages").size(), static_cast<std::size_t>(c.times));

    // Notion is well again: the entry is made at the next start, complete.
    server.clear_replies();
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(app.invoke("timer_start", start_args({{"description", "after"}})), CommandResult("null"));
    settle();
    app.invoke_ok("timer_stop", end_args());
    settle();
    EXPECT_EQ(creations().size(), 0u);
    auto page = page_titled(c.name);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page_status((*page)["id"]), "Done");
  }
}

}  // namespace
}  // namespace kelvado
