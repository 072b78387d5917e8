// The tracker's clock: clock texts, ticks and their cadence, the tray title and image, the stop's
// delayed steps, and ticks that keep time while Notion hangs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <thread>
#include <tuple>

#include "config/app_context.h"
#include "shell/runtime.h"
#include "tracker/clock_text.h"
#include "notion/notion_service.h"
#include "tracker/writes/notion_writes.h"
#include "tracker/tray_image.h"
#include "tracker/tracker_clock.h"
#include "support/tracker_fixture.h"

namespace kelvado {
namespace {

using namespace std::chrono_literals;
using testing::TrackerTest;
using Clock = std::chrono::steady_clock;

const std::string kPause = "\xE2\x8F\xB8 ";

TEST(ClockText, TruncatesPadsAndNeverWrapsHours) {
  struct Case {
    double seconds;
    const char* full;
    const char* short_form;
  };
  const Case cases[] = {
      {0.0, "00:00:00", "00:00"},
      {59.999, "00:00:59", "00:00"},
      {300.0, "00:05:00", "00:05"},
      {3725.9, "01:02:05", "01:02"},
      {86400.0, "24:00:00", "24:00"},
      {360000.0, "100:00:00", "100:00"},
      {-5.0, "00:00:00", "00:00"},
      {std::numeric_limits<double>::quiet_NaN(), "00:00:00", "00:00"},
      {-std::numeric_limits<double>::infinity(), "00:00:00", "00:00"},
      // Beyond 64 bits the count saturates at 18446744073709551615 s.
      {1e30, "5124095576030431:00:15", "5124095576030431:00"},
      {std::numeric_limits<double>::infinity(), "5124095576030431:00:15", "5124095576030431:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clock_text(c.seconds), c.full) << c.seconds;
    EXPECT_EQ(short_clock_text(c.seconds), c.short_form) << c.seconds;
    // A tick makes its tray title from its clock text: the same short form, hours of any width.
    EXPECT_EQ(tray_title_text(clock_text(c.seconds), false, false), c.short_form) << c.seconds;
    EXPECT_EQ(tray_title_text(clock_text(c.seconds), true, true), kPause + c.full) << c.seconds;
  }
}

TEST(ClockText, TrayTitleCarriesThePausePrefixAndOnlyThat) {
  EXPECT_EQ(tray_title_text(clock_text(3725.9), true, false), "01:02:05");
  EXPECT_EQ(tray_title_text(clock_text(3725.9), false, false), "01:02");
  EXPECT_EQ(tray_title_text(clock_text(3725.9), true, true), "\xE2\x8F\xB8 01:02:05");
  EXPECT_EQ(tray_title_text(clock_text(3725.9), false, true), "\xE2\x8F\xB8 01:02");
}

TEST(TrayImage, BuiltInPngDecodesToTheConfiguredImageAndAStopFallsBackToWhite) {
  const Image configured = build_app_context(nullptr).tray_image;
  auto decoded = builtin_tray_image(tray_icon_png());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 22u);
  EXPECT_EQ(*decoded, configured);
  EXPECT_EQ(stop_tray_image(tray_icon_png()), configured);

  const unsigned char garbage[] = {0x89, 'P', 'N', 'G', 0, 1, 2, 3};
  EXPECT_FALSE(builtin_tray_image(garbage).has_value());
  EXPECT_EQ(stop_tray_image(garbage), (Image{1, 1, {255, 255, 255, 255}}));
}

TEST(RetryableFailure, TheStatusAloneDecides) {
  struct Case {
    std::optional<int> status;
    bool retry;
  };
  const Case cases[] = {
      {std::nullopt, true}, {500, true},  {502, true},  {503, true},  {504, true},  {599, true},
      {429, true},          {409, true},  {401, true},  {400, false}, {403, false}, {404, false},
      {410, false},         {422, false}, {300, false}, {600, false},
  };
  for (const Case& c : cases) {
    // The body's words never matter: a 503 without Notion's "status" member, a 404 in plain text.
    EXPECT_EQ(is_retryable_notion_failure(NotionFailure{"Update failed: <html>x</html>", c.status}), c.retry)
        << c.status.value_or(-1);
  }
}

// ---- ticks ----

TEST_F(TrackerTest, FirstTickAtOnceThenEverySecondFrozenWhilePaused) {
  const auto started = Clock::now();
  ASSERT_EQ(app.invoke("timer_start", start_args()), CommandResult("null"));
  ASSERT_TRUE(app.shell->wait_for_events("timer-tick", 1, 30s));
  auto ticks = events("timer-tick");
  // At once: before a period of a second could have passed.
  EXPECT_LT(ticks[0].at - started, 1s) << "the first tick waits for a period";
  EXPECT_LT(ticks[0].payload["elapsed_seconds"].get<double>(), 1.0);
  EXPECT_EQ(ticks[0].payload["formatted_time"], "00:00:00");
  EXPECT_EQ(ticks[0].payload["is_tracking"], true);
  EXPECT_EQ(ticks[0].payload["is_paused"], false);
  // Compact text, fields in declared order.
  EXPECT_TRUE(ticks[0].payload_json.starts_with(R"({"elapsed_seconds":)")) << ticks[0].payload_json;
  EXPECT_TRUE(ticks[0].payload_json.ends_with(R"(,"formatted_time":"00:00:00","is_tracking":true,"is_paused":false})"))
      << ticks[0].payload_json;

  ASSERT_TRUE(app.shell->wait_for_events("timer-tick", 3, 10s));
  // get_state gives the value the last tick stored, not a fresh measurement.
  auto state = app.invoke_ok("timer_get_state");
  ticks = events("timer-tick");
  EXPECT_EQ(state["state"], "Tracking");
  EXPECT_EQ(state["elapsed_seconds"], ticks.back().payload["elapsed_seconds"]);
  // Each tick on the schedule of one a second from the first; a tick late on a busy machine
  // lets the next one follow sooner, so the schedule is checked, not the gaps.
  for (std::size_t i = 1; i < 3; ++i) {
    const auto since_start = ticks[i].at - started;
    EXPECT_GT(since_start, std::chrono::seconds(i) - 20ms) << i;
    EXPECT_LT(since_start, std::chrono::seconds(i) + 1000ms) << i;
  }
  EXPECT_EQ(ticks[2].payload["formatted_time"], "00:00:02");
  // The tray follows the ticks (a busy machine may have let another pass meanwhile).
  EXPECT_TRUE(testing::eventually([&] { return app.shell->tray()->title().value_or("") >= "00:00:02"; }));
  // A tray that draws no title shows the running mark, and the time as the tooltip.
  const TrayLook look = app.shell->tray()->look();
  EXPECT_EQ(look.face, TrayFace::Running);
  EXPECT_GE(look.tooltip.value_or(""), "00:00:02");

  // Paused: the ticks go on each second with the frozen time, and the tray title is prefixed.
  ASSERT_EQ(app.invoke("timer_pause", end_args()), CommandResult("null"));
  const auto frozen = app.invoke_ok("timer_get_state");
  EXPECT_EQ(frozen["state"], "Paused");
  const double frozen_seconds = frozen["elapsed_seconds"].get<double>();
  const std::size_t before_pause = events("timer-tick").size();
  ASSERT_TRUE(app.shell->wait_for_events("timer-tick", before_pause + 2, 10s));
  ticks = events("timer-tick");
  for (std::size_t i = before_pause; i < ticks.size(); ++i) {
    EXPECT_EQ(ticks[i].payload["elapsed_seconds"].get<double>(), frozen_seconds);
    EXPECT_EQ(ticks[i].payload["is_tracking"], true);
    EXPECT_EQ(ticks[i].payload["is_paused"], true);
  }
  EXPECT_EQ(app.invoke_ok("timer_get_state")["elapsed_seconds"].get<double>(), frozen_seconds);
  EXPECT_EQ(app.shell->tray()->title(), kPause + clock_text(frozen_seconds));
  EXPECT_EQ(app.shell->tray()->look(), (TrayLook{TrayFace::Paused, kPause + clock_text(frozen_seconds)}));

  // Without seconds from the next tick on; the ticks' own clock text keeps them.
  ASSERT_EQ(app.invoke("timer_update_show_seconds", {{"showSeconds", false}}), CommandResult("null"));
  const std::size_t before_switch = events("timer-tick").size();
  ASSERT_TRUE(app.shell->wait_for_events("timer-tick", before_switch + 1, 10s));
  EXPECT_TRUE(testing::eventually([&] { return app.shell->tray()->title() == kPause + "00:00"; }));
  EXPECT_EQ(events("timer-tick").back().payload["formatted_time"], "00:00:02");

  // Resumed: the clock goes on from the frozen time; the paused span is not counted.
  const auto resumed_at = Clock::now();
  ASSERT_EQ(app.invoke("timer_resume", end_args()), CommandResult("null"));
  const std::size_t before_resume = events("timer-tick").size();
  ASSERT_TRUE(app.shell->wait_for_events("timer-tick", before_resume + 1, 10s));
  const auto after_resume = events("timer-tick")[before_resume].payload;
  EXPECT_EQ(after_resume["is_paused"], false);
  EXPECT_GT(after_resume["elapsed_seconds"].get<double>(), frozen_seconds);

  auto stopped = app.invoke_ok("timer_stop", end_args());
  const double run_since_resume = std::chrono::duration<double>(Clock::now() - resumed_at).count();
  EXPECT_EQ(stopped["state"], "Idle");
  EXPECT_GE(stopped["elapsed_seconds"].get<double>(), frozen_seconds);
  EXPECT_LE(stopped["elapsed_seconds"].get<double>(), frozen_seconds + run_since_resume);

  // The stop put the switch back on; the next start takes it from its own argument.
  EXPECT_TRUE(inspect([](TrackerAccess& record) { return record.clock().show_seconds_in_menu_bar; }));
  app.shell->clear_events();
  const std::size_t calls_before_start = app.shell->tray()->calls().size();
  ASSERT_EQ(app.invoke("timer_start", start_args({{"showSecondsInMenuBar", false}})), CommandResult("null"));
  ASSERT_TRUE(app.shell->wait_for_events("timer-tick", 1, 30s));
  EXPECT_TRUE(testing::eventually([&] { return app.shell->tray()->title() == std::optional<std::string>("00:00"); }));
  // A title that has not changed is not sent to the desktop again: without seconds, it changes
  // once a minute.
  ASSERT_TRUE(app.shell->wait_for_events("timer-tick", 3, 10s));
  const auto calls = app.shell->tray()->calls();
  EXPECT_EQ(std::count(calls.begin() + static_cast<std::ptrdiff_t>(calls_before_start), calls.end(), "set_title:00:00"), 1);

  // A stop while paused keeps the frozen time: the paused span is not counted.
  ASSERT_EQ(app.invoke("timer_pause", end_args()), CommandResult("null"));
  const double paused_at = app.invoke_ok("timer_get_state")["elapsed_seconds"].get<double>();
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(app.invoke_ok("timer_stop", end_args())["elapsed_seconds"].get<double>(), paused_at);
  settle();
}

TEST_F(TrackerTest, StopWaitsRestoresTheTrayAndSendsIdleThenAZeroTickBeforeItsReply) {
  ASSERT_EQ(app.invoke("timer_start", start_args({{"task", {{"id", "t-1"}, {"title", "Task one"}}}})),
            CommandResult("null"));
  ASSERT_TRUE(app.shell->wait_for_events("timer-tick", 1, 30s));
  auto tray = app.shell->tray();
  EXPECT_EQ(tray->icon(), std::nullopt) << "a start clears the tray image";
  const std::string page_id = wait_for_page_id();

  const auto stop_called = Clock::now();
  auto reply = app.invoke("timer_stop", end_args());
  const auto replied = Clock::now();
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_GE(replied - stop_called, 500ms);

  auto stopped = nlohmann::json::parse(*reply);
  EXPECT_TRUE(reply->starts_with(R"({"state":"Idle","elapsed_seconds":)")) << *reply;
  EXPECT_EQ(stopped["formatted_time"], clock_text(stopped["elapsed_seconds"].get<double>()));
  EXPECT_EQ(stopped["current_task"], (nlohmann::json{{"id", "t-1"}, {"title", "Task one"}}));
  EXPECT_EQ(stopped["current_description"], "Writing");
  EXPECT_EQ(stopped["notion_page_id"], page_id);

  // Both events before the reply, idle first, then the zero tick.
  auto all = app.shell->events();
  std::vector<EmittedEvent> tail;
  for (auto& event : all) {
    if (event.at >= stop_called) tail.push_back(event);
  }
  ASSERT_GE(tail.size(), 2u);
  const auto& idle = tail[tail.size() - 2];
  const auto& zero = tail.back();
  EXPECT_EQ(idle.name, "timer-state-changed");
  EXPECT_EQ(idle.payload_json, R"({"state":"idle"})");
  EXPECT_EQ(zero.name, "timer-tick");
  EXPECT_EQ(zero.payload_json,
            R"({"elapsed_seconds":0.0,"formatted_time":"00:00:00","is_tracking":false,"is_paused":false})");
  EXPECT_GE(idle.at - stop_called, 500ms);
  EXPECT_LE(zero.at, replied);

  auto states = events("timer-state-changed");
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].payload_json, R"({"state":"tracking"})");

  // The tray: title cleared and built-in image back; the tick task's delayed clear came too.
  EXPECT_EQ(tray->title(), std::optional<std::string>(""));
  EXPECT_EQ(tray->icon(), build_app_context(nullptr).tray_image);
  EXPECT_EQ(tray->look(), (TrayLook{TrayFace::Image, std::nullopt})) << "the idle icon, without tooltip";
  auto calls = tray->calls();
  EXPECT_EQ(calls.front(), "set_icon:<none>");
  EXPECT_GE(std::count(calls.begin(), calls.end(), "set_title:"), 3) << "tick end, its delayed clear, the stop";
  EXPECT_GE(std::count(calls.begin(), calls.end(), "set_icon:22x22"), 2) << "tick end and the stop";
  // The tick task's end and the stop both restore the image, in whichever order a busy machine
  // runs them; once restored, nothing clears it again.
  const auto restored = std::find(calls.begin(), calls.end(), "set_icon:22x22");
  EXPECT_EQ(std::find(restored, calls.end(), "set_icon:<none>"), calls.end());

  // Idle again: a second stop is refused and changes nothing.
  const std::size_t events_before = app.shell->events().size();
  EXPECT_EQ(app.invoke("timer_stop", end_args()), CommandResult(Error("Not tracking")));
  EXPECT_EQ(app.shell->events().size(), events_before);
  settle();
}

TEST(TrackerWithoutTray, StartAndStopStillEmitTheirEvents) {
  testing::FakeNotionServer server;
  testing::TestApp app(testing::TestAppOptions{.notion_base_url = server.base_url(), .with_context = false});
  ASSERT_EQ(app.shell->tray(), nullptr);
  ASSERT_EQ(app.invoke("timer_start", TrackerTest::start_args()), CommandResult("null"));
  ASSERT_TRUE(app.shell->wait_for_events("timer-tick", 1, 30s));
  auto stopped = app.invoke("timer_stop", TrackerTest::end_args());
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  auto states = app.shell->events_named("timer-state-changed");
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1].payload_json, R"({"state":"idle"})");
  EXPECT_EQ(app.shell->events_named("timer-tick").back().payload["is_tracking"], false);
}

// A run's tick task also ends when its stop signal is dropped unsent, and restores the tray.
TEST_F(TrackerTest, ATickTaskWhoseStopSignalIsDroppedEndsAndRestoresTheTray) {
  auto [run_id, display, stop_flag] = inspect([](TrackerAccess& record) {
    TimeTracker::Clock& clock = record.clock();
    clock.status = TimerStatus::Tracking;
    clock.start_instant = Clock::now();
    clock.run_id = clock.display->runs_started.fetch_add(1) + 1;
    return std::tuple(clock.run_id, clock.display, clock.stop_flag);
  });
  auto signal = std::make_optional(make_oneshot());
  app.app->spawn_on_clock(run_tick_loop(app.app, tracker(), run_id, display, stop_flag, std::move(signal->second)));
  ASSERT_TRUE(app.shell->wait_for_events("timer-tick", 1, 30s));
  auto tray = app.shell->tray();
  ASSERT_TRUE(testing::eventually([&] { return tray->title() == std::optional<std::string>("00:00:00"); }));
  tray->set_icon(std::nullopt);
  const std::size_t calls_before = tray->calls().size();

  signal.reset();  // the sending end goes away without a send
  ASSERT_TRUE(testing::eventually([&] { return tray->calls().size() >= calls_before + 3; }));
  const std::size_t ticks = events("timer-tick").size();
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(events("timer-tick").size(), ticks) << "the tick task went on";
  auto calls = tray->calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + calls_before, calls.end()),
            (std::vector<std::string>{"set_title:", "set_icon:22x22", "set_title:"}))
      << "title cleared, image back, and the title cleared once more 100 ms later";
}

// A stop that is still in its 500 ms wait when the next run starts must not reset that run.
TEST_F(TrackerTest, AnOlderStopNeverResetsANewerRun) {
  ASSERT_EQ(app.invoke("timer_start", start_args({{"description", "one"}})), CommandResult("null"));
  ASSERT_TRUE(app.shell->wait_for_events("timer-tick", 1, 30s));
  auto first_stop = std::async(std::launch::async, [&] { return app.invoke("timer_stop", end_args()); });
  // The stop has released the tracker and waits: the next run starts at once.
  ASSERT_TRUE(testing::eventually([&] { return inspect([](TrackerAccess& record) { return record.clock().status == TimerStatus::Idle; }); }));
  ASSERT_EQ(app.invoke("timer_start", start_args({{"description", "two"}})), CommandResult("null"));
  const auto second_started = Clock::now();
  auto stopped = first_stop.get();
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_EQ(nlohmann::json::parse(*stopped)["current_description"], "one");

  // The newer run's first full second: its tick sets the title, nothing resets it.
  ASSERT_TRUE(testing::eventually([&] {
    auto ticks = events("timer-tick");
    return !ticks.empty() && ticks.back().at > second_started + 900ms;
  }));
  std::this_thread::sleep_for(50ms);
  auto states = events("timer-state-changed");
  if (states.size() == 3 && states[1].payload_json == R"({"state":"idle"})") {
    GTEST_SKIP() << "this machine was too slow to start the next run within the stop's 500 ms wait";
  }
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].payload_json, R"({"state":"tracking"})");
  EXPECT_EQ(states[1].payload_json, R"({"state":"tracking"})");
  for (auto& tick : events("timer-tick")) EXPECT_EQ(tick.payload["is_tracking"], true) << tick.payload_json;
  auto tray = app.shell->tray();
  EXPECT_EQ(tray->icon(), std::nullopt) << "the older stop set the image back during a run";
  // The newer run's time, a second or more (a busy machine may have let more pass).
  const auto title = tray->title();
  ASSERT_TRUE(title && title->size() == 8) << title.value_or("(none)");
  EXPECT_GE(*title, "00:00:01");
  EXPECT_EQ(app.invoke_ok("timer_get_state")["current_description"], "two");

  app.invoke_ok("timer_stop", end_args());
  states = events("timer-state-changed");
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[2].payload_json, R"({"state":"idle"})");
  EXPECT_EQ(tray->icon(), build_app_context(nullptr).tray_image);
  settle();
}

// Ticks must never wait for the network: twenty page creations hang for five seconds while the
// clock runs (the run's own creation hangs as well).
TEST_F(TrackerTest, TicksKeepTheirCadenceWhileCreationsHang) {
  server.reply_always("POST", "/v1/pages", testing::FakeReply::standard().delay(5s));
  auto notion = app.app->state()->notion_service;
  for (int i = 0; i < 20; ++i) {
    app.app->spawn([](std::shared_ptr<NotionService> notion, int i) -> Task<void> {
      PendingCreate entry;
      entry.title = "load " + std::to_string(i);
      entry.mapping.database_id = "db-1";
      (void)co_await notion->create_entry(entry);
    }(notion, i));
  }
  ASSERT_TRUE(server.wait_for_requests(40, 30s));  // each reads the database, then posts
  ASSERT_EQ(app.invoke("timer_start", start_args()), CommandResult("null"));
  std::this_thread::sleep_for(4700ms);
  EXPECT_EQ(app.invoke_ok("timer_get_state")["notion_page_id"], nullptr) << "the creations did not hang";

  auto ticks = events("timer-tick");
  ASSERT_GE(ticks.size(), 4u);
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    // A tick held up by the network would wait out the hang; a busy machine may delay one by
    // far less than two periods.
    EXPECT_LT(ticks[i].at - ticks[i - 1].at, 3s) << "gap before tick " << i;
  }
  EXPECT_EQ(app.invoke("timer_stop", end_args()).has_value(), true);
}

}  // namespace
}  // namespace kelvado
