#include "notion/notion_pace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "notion/notion_service.h"
#include "shell/runtime.h"
#include "support/eventually.h"
#include "support/fake_notion_server.h"
#include "support/test_app.h"
#include "support/tracker_fixture.h"

namespace kelvado {
namespace {

using namespace std::chrono_literals;
using testing::FakeNotionServer;
using testing::FakeReply;
using testing::RateLimit;
using testing::TestApp;
using testing::TrackerTest;
using Clock = std::chrono::steady_clock;

// Every test of this program talks to the fake server, which takes any pace; the tests of the
// pace set Notion's own where they need it.
class UnpacedNotion : public ::testing::Environment {
 public:
  void SetUp() override { set_default_notion_pace(kUnpacedNotion); }
};
[[maybe_unused]] ::testing::Environment* const kUnpacedEverywhere = ::testing::AddGlobalTestEnvironment(new UnpacedNotion);

// The pace of the Notion services built while it lives.
struct PaceOfServices {
  explicit PaceOfServices(NotionPaceOptions pace) { set_default_notion_pace(pace); }
  ~PaceOfServices() { set_default_notion_pace(kUnpacedNotion); }
};

TEST(NotionPace, RetryAfterIsReadAsWholeOrDecimalSeconds) {
  struct Case {
    const char* value;
    std::optional<std::chrono::milliseconds> wait;
  };
  const Case cases[] = {
      {"1", 1000ms},   {"2.5", 2500ms}, {" 3 ", 3000ms}, {"0", 0ms},   {"0.0004", 1ms},
      {"", std::nullopt}, {"soon", std::nullopt}, {"-1", std::nullopt}, {"1s", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt}, {"1e12", kLongestRateLimitHold},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_retry_after(c.value), c.wait) << '"' << c.value << '"';
}

// After a burst, turns come at the average: the k-th turn no sooner than (k - burst) intervals
// after the first, whether one task asks after another or many ask at once.
TEST(NotionPace, TurnsKeepToTheAverageAfterTheBurst) {
  Runtime runtime(2);
  constexpr int kTurns = 13;
  for (const bool at_once : {false, true}) {
    SCOPED_TRACE(at_once ? "asked at once" : "asked one after another");
    NotionPace pace({.requests_per_second = 20, .burst = 3});
    std::vector<Clock::time_point> granted;
    std::mutex granted_mutex;
    const auto started = Clock::now();
    auto take = [&]() -> Task<void> {
      co_await pace.wait_turn();
      std::lock_guard lock(granted_mutex);
      granted.push_back(Clock::now());
    };
    if (at_once) {
      for (int i = 0; i < kTurns; ++i) runtime.spawn(take());
      ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard lock(granted_mutex);
        return granted.size() == static_cast<std::size_t>(kTurns);
      }));
    } else {
      block_on(runtime, [&]() -> Task<void> {
        for (int i = 0; i < kTurns; ++i) co_await take();
      }());
    }
    std::lock_guard lock(granted_mutex);
    std::sort(granted.begin(), granted.end());
    for (int k = 3; k < kTurns; ++k) {
      EXPECT_GE(granted[k] - started, (k - 2) * 50ms - 1ms) << "turn " << k;
    }
  }
}

// A 429's hold stops every turn until it has passed: the Retry-After's, else the pace's own; a
// shorter hold after it does not shorten it, and none lasts beyond the longest.
TEST(NotionPace, AHoldStopsEveryTurnUntilItEnds) {
  Runtime runtime(2);
  struct Case {
    const char* name;
    std::vector<std::optional<std::chrono::milliseconds>> holds;
    std::chrono::milliseconds least;
  };
  const Case cases[] = {
      {"Retry-After", {400ms}, 400ms},
      {"no Retry-After", {std::nullopt}, 300ms},
      {"a shorter one after", {500ms, 50ms}, 500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NotionPace pace({.requests_per_second = 0, .burst = 1, .hold_without_retry_after = 300ms});
    const auto held_from = Clock::now();
    for (const auto& hold : c.holds) pace.hold(hold);
    ASSERT_TRUE(pace.held_until().has_value());
    block_on(runtime, pace.wait_turn());
    EXPECT_GE(Clock::now() - held_from, c.least);
    EXPECT_FALSE(pace.held_until().has_value());
  }
  NotionPace pace(kNotionPace);
  const auto before = Clock::now();
  pace.hold(std::chrono::milliseconds(std::chrono::hours(100)));
  ASSERT_TRUE(pace.held_until().has_value());
  EXPECT_LE(*pace.held_until() - before, kLongestRateLimitHold + 1s);
}

// Turns go in the order of their asking time, also after a hold that they all waited out
// together: a request sent again after a 429 asks with its first asking time and goes before
// the turns asked after it, however they reached the line.
TEST(NotionPace, TurnsGoInTheOrderOfTheirAskingAfterAHold) {
  Runtime runtime(2);
  NotionPace pace({.requests_per_second = 50, .burst = 1});
  const auto first_asked = Clock::now() - 1s;
  const int asked_ms[] = {3, 0, 4, 1, 2};  // reach the line in this order
  std::vector<int> granted;
  std::mutex granted_mutex;
  pace.hold(3s);
  for (const int ms : asked_ms) {
    runtime.spawn([](NotionPace& pace, Clock::time_point asked, int ms, std::vector<int>& granted,
                     std::mutex& granted_mutex) -> Task<void> {
      co_await pace.wait_turn(asked);
      std::lock_guard lock(granted_mutex);
      granted.push_back(ms);
    }(pace, first_asked + std::chrono::milliseconds(ms), ms, granted, granted_mutex));
  }
  ASSERT_TRUE(testing::eventually([&] { return pace.waiting() == std::size(asked_ms); }));
  ASSERT_TRUE(pace.held_until().has_value()) << "every turn was in line before the hold ended";
  // Each task notes its turn after it left the line: wait for the notes, not for the line.
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(granted_mutex);
    return granted.size() == std::size(asked_ms);
  }));
  EXPECT_EQ(pace.waiting(), 0u);
  std::lock_guard lock(granted_mutex);
  EXPECT_EQ(granted, (std::vector<int>{0, 1, 2, 3, 4}));
}

// A request that a 429 sent back keeps its first asking time through further 429s; any other
// answer forgets it, and other requests ask at their own time.
TEST(NotionPace, ARequestSentBackKeepsItsFirstAskingTime) {
  NotionPace pace(kNotionPace);
  const auto first = Clock::now() - 5s;
  const std::size_t request = 7, other = 8;
  pace.answered(request, first, true);
  const auto later = first + 3s;
  EXPECT_EQ(pace.asked_at(request, later), first);
  EXPECT_EQ(pace.asked_at(other, later), later);
  pace.answered(request, pace.asked_at(request, later), true);
  EXPECT_EQ(pace.asked_at(request, later), first);
  pace.answered(request, first, false);
  EXPECT_EQ(pace.asked_at(request, later), later);
}

// Turns waiting out a hold hold no thread: other tasks of the runtime run meanwhile.
TEST(NotionPace, WaitingTurnsHoldNoThread) {
  Runtime runtime(2);
  NotionPace pace({.requests_per_second = 50, .burst = 3});
  pace.hold(2s);
  std::atomic<int> granted = 0;
  for (int i = 0; i < 20; ++i) {
    runtime.spawn([](NotionPace& pace, std::atomic<int>& granted) -> Task<void> {
      co_await pace.wait_turn();
      ++granted;
    }(pace, granted));
  }
  const bool ran = block_on(runtime, []() -> Task<bool> { co_return true; }());
  EXPECT_TRUE(ran);
  EXPECT_TRUE(pace.held_until().has_value()) << "the other task waited for the held turns";
  EXPECT_EQ(granted.load(), 0);
  EXPECT_TRUE(testing::eventually([&] { return granted.load() == 20; }));
}

class PacedTrackerTest : private PaceOfServices, public TrackerTest {
 protected:
  PacedTrackerTest() : PaceOfServices({.requests_per_second = 3, .burst = 3, .hold_without_retry_after = 1s}) {}
};

// A 429 holds every request to Notion, the commands' and the tracker's alike, until its
// Retry-After (else the pace's own hold) has passed; the commands then go on and succeed.
TEST_F(PacedTrackerTest, ARateLimitHoldsEveryRequestUntilItsRetryAfterHasPassed) {
  struct Case {
    const char* name;
    FakeReply limited;
    std::chrono::milliseconds hold;
  };
  const auto rate_limited = FakeReply::json(429, testing::notion_error(429, "rate_limited"));
  const Case cases[] = {{"Retry-After: 2", rate_limited.header("Retry-After", "2"), 2s},
                        {"no Retry-After", rate_limited, 1s}};
  app.invoke_ok("notion_update_token", {{"token", "secret"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    server.reply("POST", "/v1/search", c.limited);
    EXPECT_FALSE(app.invoke("notion_test_connection").has_value());
    ASSERT_EQ(server.requests().size(), 1u);
    const auto limited_at = server.requests()[0].at;
    EXPECT_TRUE(app.invoke("notion_fetch_users").has_value());
    ASSERT_EQ(app.invoke("timer_start", start_args({{"description", c.name}})), CommandResult("null"));
    ASSERT_TRUE(testing::eventually([&] { return page_titled(c.name).has_value(); }));
    app.invoke_ok("timer_stop", end_args());
    ASSERT_TRUE(testing::eventually([&] { return testing::writes_done(app); }));
    const auto received = server.requests();
    ASSERT_GT(received.size(), 3u);
    for (std::size_t i = 1; i < received.size(); ++i) {
      EXPECT_GE(received[i].at - limited_at, c.hold) << received[i].method << " " << received[i].path;
    }
  }
}

struct ReplayFigures {
  testing::RateFigures rate;
  double seconds = 0;
};

// Every run made once, with its end and stopped status.
void expect_every_run_once_and_ended(const FakeNotionServer& server, int count) {
  std::map<std::string, int> made;
  for (const auto& page : server.pages()) {
    ++made[TrackerTest::title_of(page)];
    EXPECT_FALSE(page["properties"]["End"]["date"].is_null()) << TrackerTest::title_of(page);
    EXPECT_EQ(page["properties"]["Status"]["status"]["name"], "Done") << TrackerTest::title_of(page);
  }
  EXPECT_EQ(made.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) EXPECT_EQ(made["run " + std::to_string(i)], 1) << "run " << i;
}

// Replays a queue file of `count` ended runs at Notion's pace against a fake server that keeps
// `limit`, until the table is empty, with the background retry's first wait `first_delay`;
// checks that every run is in Notion once with its end, and gives the replay's figures.
ReplayFigures replay_against(RateLimit limit, int count, std::chrono::milliseconds first_delay,
                             std::chrono::seconds patience = 100s) {
  FakeNotionServer server;
  TrackerTest::add_time_database(server);
  server.limit_rate(limit);
  testing::TempDir folder;
  testing::write_creation_queue(folder.path(), count);
  ReplayFigures figures;
  {
    PaceOfServices pace(kNotionPace);
    TestApp program{{.notion_base_url = server.base_url(), .data_dir = folder.path()}};
    testing::keep_queues(program);
    auto state = program.app->state();
    const auto started = Clock::now();
    program.app->spawn(TimeTracker::retry_in_background(program.app, state->notion_service, state->time_tracker,
                                                        first_delay, 15min));
    EXPECT_TRUE(testing::eventually([&] { return testing::writes_done(program); }, patience, 50ms));
    figures.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  }
  figures.rate = server.rate_figures();
  std::printf("replay of %d queued entries at 3 a second against %.0f a second: %zu requests, %zu answered 429, "
              "%zu inside a Retry-After, %.1f s to an empty queue\n",
              count, limit.requests_per_second, figures.rate.requests, figures.rate.rate_limited,
              figures.rate.inside_retry_after, figures.seconds);
  expect_every_run_once_and_ended(server, count);
  return figures;
}

// A replay of `entries` queued entries against Notion's rate limit keeps to it: every entry
// once, with its end; no request inside a Retry-After; and it takes at least as long as the
// requests at three a second (the figures are printed).
void expect_replay_at_notions_pace(int entries, std::chrono::seconds patience) {
  const ReplayFigures figures = replay_against({.requests_per_second = 3, .burst = 5}, entries, 30s, patience);
  EXPECT_GE(figures.rate.requests, 2u * entries) << "a creation and its end each";
  EXPECT_EQ(figures.rate.inside_retry_after, 0u);
  EXPECT_LE(figures.rate.rate_limited, 3u);
  EXPECT_GE(figures.seconds, (static_cast<double>(figures.rate.requests) - 3) / 3.0 - 0.5);
}

TEST(NotionPaceReplay, ALongQueueGoesAtNotionsPaceWithEveryEntryOnce) { expect_replay_at_notions_pace(60, 100s); }

// A day's backlog: 200 entries take over two minutes at Notion's pace, beyond the unit tests'
// limit; CTest runs it on its own (tests/CMakeLists.txt, label "replay").
TEST(NotionPaceReplay, DISABLED_TwoHundredEntriesGoAtNotionsPaceWithEveryEntryOnce) {
  expect_replay_at_notions_pace(200, 360s);
}

// Against a limit stricter than the pace, the 429s are waited out and the same write sent
// again within the pass: the pass does not fail, so nothing waits for the next round (ten
// minutes away here).
TEST(NotionPaceReplay, RateLimitedWritesAreSentAgainWithinThePass) {
  const ReplayFigures figures = replay_against({.requests_per_second = 2, .burst = 1}, 12, 10min);
  EXPECT_GT(figures.rate.rate_limited, 0u) << "the limit was never met";
  EXPECT_EQ(figures.rate.inside_retry_after, 0u);
}

}  // namespace
}  // namespace kelvado
