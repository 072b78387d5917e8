// Random schedules of clock runs, exits and restarts against a Notion stand-in whose faults come
// and go; once Notion is well again every run must be exactly one page with its own start, end
// (its stop's, or the pause it was stopped in) and stopped status, and nothing may wait in the
// queues. Some schedules map the start and the end to one date property, which then holds each
// run's span. Colleagues' runs of the same title, started in the same minute through the same
// integration, stand beside each run's page: none of theirs may be written or trashed.
//
// KELVADO_SCHEDULES sets how many schedules run (a short run by default; bench/write_schedules.sh
// runs 1000), KELVADO_SCHEDULE_SEED replays one schedule. Every failure names its seed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "common/wall_time.h"
#include "notion/notion_service.h"
#include "shell/runtime.h"
#include "tracker/writes/write_queue_file.h"
#include "support/tracker_fixture.h"

namespace kelvado {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeReply;
using testing::RecordedRequest;
using testing::Span;
using testing::TrackerTest;
using SystemClock = std::chrono::system_clock;

enum class Fault {
  None, Status500, Status429, Status503Bare, Status409, Drop, Cut, Hang, Slow, LostReply, LateReply,
  DoneAfterGiveUp, DoneThen5xx
};
constexpr Fault kFaults[] = {Fault::Status500, Fault::Status429, Fault::Status503Bare, Fault::Status409,
                             Fault::Drop,      Fault::Cut,       Fault::Hang,          Fault::Slow,
                             Fault::LostReply, Fault::LateReply, Fault::DoneAfterGiveUp, Fault::DoneThen5xx};

const char* fault_name(Fault fault) {
  switch (fault) {
    case Fault::None: return "none";
    case Fault::Status500: return "500";
    case Fault::Status429: return "429";
    case Fault::Status503Bare: return "503 without status";
    case Fault::Status409: return "409";
    case Fault::Drop: return "drop";
    case Fault::Cut: return "cut";
    case Fault::Hang: return "hang";
    case Fault::Slow: return "slow";
    case Fault::LostReply: return "lost reply";
    case Fault::LateReply: return "late reply";
    case Fault::DoneAfterGiveUp: return "carried out after the client gave up";
    case Fault::DoneThen5xx: return "carried out, then answered 5xx";
  }
  return "?";
}

// The stand-in's faults: while one is on, each page creation, page update and look-up meets it
// with even odds.
class FaultyNotion {
 public:
  explicit FaultyNotion(std::uint64_t seed) : random_(seed) {
    TrackerTest::add_time_database(server);
    server.on("*", "*", [this](const RecordedRequest& request) { return choose(request); });
  }
  void set(Fault fault) { fault_.store(fault); }

  testing::FakeNotionServer server;

 private:
  FakeReply choose(const RecordedRequest& request) {
    const bool targeted = (request.method == "POST" && request.path == "/v1/pages") ||
                          (request.method == "PATCH" && request.path.starts_with("/v1/pages/")) ||
                          request.path.ends_with("/query");
    const Fault fault = fault_.load();
    std::lock_guard lock(mutex_);
    if (!targeted || fault == Fault::None || std::bernoulli_distribution(0.5)(random_)) return FakeReply::standard();
    switch (fault) {
      case Fault::Status500: return FakeReply::json(500, testing::notion_error(500, "internal_server_error"));
      case Fault::Status429: return FakeReply::json(429, testing::notion_error(429, "rate_limited"));
      case Fault::Status503Bare: return FakeReply::text(503, "Service Unavailable");
      case Fault::Status409: return FakeReply::json(409, testing::notion_error(409, "conflict_error"));
      case Fault::Drop: return FakeReply::drop();
      case Fault::Cut: return FakeReply::cut(std::bernoulli_distribution(0.5)(random_) ? 200 : 503);
      case Fault::Hang: return FakeReply::hang();
      // Carried out on arrival, answered late but within the client's patience. (A stand-in that
      // carried it out only when it answers would apply a write of a program that has since
      // quit after the writes of the one started milliseconds later.)
      case Fault::Slow: return FakeReply::late(std::chrono::milliseconds(50 + random_() % 150));
      case Fault::LostReply: return FakeReply::lost();
      case Fault::LateReply: return FakeReply::late(400ms);
      // Beyond the client's 250 ms of patience, within its overall limit of 3 s: the write may
      // land after the program that sent it has quit and the next one has written its own. The
      // limit runs from when the program took the request as sent, which a busy machine can put
      // a good while before the request arrives here: the write lands with half the limit to spare.
      case Fault::DoneAfterGiveUp: return FakeReply::done_after_give_up(std::chrono::milliseconds(300 + random_() % 1200));
      case Fault::DoneThen5xx: {
        constexpr int kStatuses[] = {500, 502, 503, 504};
        return FakeReply::done_then_status(kStatuses[random_() % std::size(kStatuses)]);
      }
      case Fault::None: break;
    }
    return FakeReply::standard();
  }

  std::atomic<Fault> fault_{Fault::None};
  std::mutex mutex_;
  std::mt19937_64 random_;
};

// One start of the program on the shared data folder, as the setup hook would: the queues from
// the file, the background retry (quick, for the test).
struct Program {
  Program(const std::string& base_url, const std::filesystem::path& folder, std::string end_prop)
      : end_prop(std::move(end_prop)),
        app({.notion_base_url = base_url,
             .http = {.connect_timeout = 1s, .stall_timeout = 250ms, .total_timeout = 3s},
             .data_dir = folder}) {
    testing::keep_queues(app);
    app.app->spawn(TimeTracker::retry_in_background(app.app, notion(), tracker(), 40ms, 200ms));
  }
  std::shared_ptr<TrackerLock> tracker() const { return app.app->state()->time_tracker; }
  std::shared_ptr<NotionService> notion() const { return app.app->state()->notion_service; }
  template <typename F>
  auto inspect(F read) {
    using Value = decltype(read(std::declval<TrackerAccess&>()));
    return block_on(app.app->runtime(), [](std::shared_ptr<TrackerLock> lock, F read) -> Task<Value> {
      auto access = co_await lock->lock();
      co_return read(access);
    }(tracker(), std::move(read)));
  }
  // Ends the clock without waiting for the stop's settling time; returns once it is Idle.
  void stop() {
    app.app->spawn([](std::shared_ptr<TrackerLock> tracker, AppHandle app, std::shared_ptr<NotionService> notion,
                      std::string end_prop) -> Task<void> {
      (void)co_await TimeTracker::stop(tracker, app, notion, end_prop);
    }(tracker(), app.app, notion(), end_prop));
    while (block_on(app.app->runtime(), TimeTracker::get_state(tracker())).state != TimerStatus::Idle) {
      std::this_thread::sleep_for(2ms);
    }
  }
  // Quit: what waits gets its last attempt within a short grace, then the program ends.
  void quit() {
    block_on(app.app->runtime(), TimeTracker::finish_writes(app.app, notion(), tracker(),
                                                            std::chrono::steady_clock::now() + 300ms));
  }
  bool idle_and_empty() { return testing::writes_done(app); }
  // The table's rows, one a line, for a failure's text.
  std::string rows_text() {
    std::string text;
    for (const auto& row : block_on(app.app->runtime(), TimeTracker::write_rows(tracker()))) {
      text += std::to_string(row.id) + (row.kind == WriteKind::Creation ? " creation " + row.entry.title : " update " + row.update.page_id) +
              " state " + std::to_string(static_cast<int>(row.state)) + (row.refused ? " refused: " + *row.refused : "") + "\n";
    }
    return text;
  }

  const std::string end_prop;  // the end-date property of every pause, resume and stop
  testing::TestApp app;
};

// Every creation, update and look-up the stand-in received, one a line, for a failure's text.
std::string writes_received(FaultyNotion& notion) {
  std::string text;
  for (const auto& request : notion.server.requests()) {
    if (request.method != "GET") text += request.method + " " + request.path + " " + request.body + "\n";
  }
  return text;
}

struct Run {
  std::string title;
  Span started;
  std::optional<Span> paused;  // its pause, while it is paused
  Span ended;                  // its stop, or the pause it was stopped in
};

// Two colleagues' running pages of `run`'s title, made by the same integration in the minute of
// its start, with starts as the stand-in keeps them (to the millisecond).
void add_colleagues_pages(testing::FakeNotionServer& server, const Run& run, std::size_t index, std::mt19937_64& random) {
  const WallTime minute = minute_of(run.started.from);
  const auto within = [&] {
    const auto ms = 1 + random() % 59'999;
    return minute + std::chrono::milliseconds(ms % 1000 == 0 ? ms + 1 : ms);  // never a whole second
  };
  const WallTime starts[] = {within(), within()};
  for (std::size_t i = 0; i < std::size(starts); ++i) {
    const std::string title = run.title;
    server.add_page({{"id", "colleague-" + std::to_string(index) + "-" + std::to_string(i)},
                     {"object", "page"},
                     {"parent", {{"type", "database_id"}, {"database_id", "db-1"}}},
                     {"created_by", {{"object", "user"}, {"id", "bot-0000"}}},
                     {"properties",
                      {{"Name", {{"title", {{{"text", {{"content", title}}}, {"plain_text", title}}}}}},
                       {"Start", {{"date", {{"start", format_rfc3339(starts[i])}}}}},
                       {"Status", {{"status", {{"name", "Running"}}}}}}}});
  }
}

bool is_colleagues(const json& page) { return page["id"].get<std::string>().starts_with("colleague-"); }

// Runs one schedule; failures carry the seed through the caller's trace.
void run_schedule(std::uint64_t seed) {
  std::mt19937_64 random(seed);
  auto chance = [&](double odds) { return std::bernoulli_distribution(odds)(random); };
  FaultyNotion notion(seed ^ 0x5eedULL);
  testing::TempDir folder;
  const bool one_property = chance(0.25);
  const std::string end_prop = one_property ? "Start" : "End";
  const json end_args = {{"endTimeProp", end_prop}};
  auto start_program = [&] { return std::make_unique<Program>(notion.server.base_url(), folder.path(), end_prop); };
  auto program = start_program();
  std::vector<Run> runs;
  std::optional<std::size_t> current;  // index into runs while a clock runs or is paused
  bool paused = false;
  std::ostringstream log;

  auto stop_current = [&] {
    const auto from = SystemClock::now();
    program->stop();
    Run& run = runs[current.value()];
    run.ended = run.paused.value_or(Span{from, SystemClock::now()});
    current.reset();
    paused = false;
  };

  const Fault first_fault = kFaults[random() % std::size(kFaults)];
  notion.set(first_fault);
  const int steps = 10 + static_cast<int>(random() % 21);
  for (int step = 0; step < steps; ++step) {
    const unsigned pick = random() % 100;
    if (!program) {
      log << "restart; ";
      program = start_program();
    } else if (pick < 15) {
      const Fault fault = chance(0.3) ? Fault::None : kFaults[random() % std::size(kFaults)];
      log << "fault " << fault_name(fault) << "; ";
      notion.set(fault);
    } else if (pick < 40 && !current) {
      Run run;
      run.title = "run " + std::to_string(runs.size()) + " of " + std::to_string(seed);
      const auto from = SystemClock::now();
      auto started = program->app.invoke("timer_start", TrackerTest::start_args({{"description", run.title}}));
      ASSERT_TRUE(started) << started.error();
      run.started = Span{from, SystemClock::now()};
      add_colleagues_pages(notion.server, run, runs.size(), random);
      runs.push_back(run);
      current = runs.size() - 1;
      log << "start; ";
    } else if (pick < 50 && current && !paused) {
      const auto from = SystemClock::now();
      ASSERT_TRUE(program->app.invoke("timer_pause", end_args));
      runs[*current].paused = Span{from, SystemClock::now()};
      paused = true;
      log << "pause; ";
    } else if (pick < 60 && current && paused) {
      ASSERT_TRUE(program->app.invoke("timer_resume", end_args));
      runs[*current].paused.reset();
      paused = false;
      log << "resume; ";
    } else if (pick < 72 && current) {
      stop_current();
      log << "stop; ";
    } else if (pick < 80) {
      // Quit stops a running clock first, as the tray's Quit does.
      if (current) stop_current();
      program->quit();
      program.reset();
      log << "quit; ";
    } else {
      const auto pause_for = std::chrono::milliseconds(random() % 250);
      log << "wait " << pause_for.count() << " ms; ";
      std::this_thread::sleep_for(pause_for);
    }
  }
  SCOPED_TRACE(std::string(one_property ? "one date property; " : "") + "schedule: fault " +
               std::string(fault_name(first_fault)) + "; " + log.str());

  // Recovery: Notion is well again, the program runs, the clock is stopped.
  notion.set(Fault::None);
  if (!program) program = start_program();
  if (current) stop_current();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!program->idle_and_empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(program->idle_and_empty()) << "writes still waiting after recovery:\n" << program->rows_text();

  // A second page of one run may have been made (and found); it must be in Notion's trash.
  std::vector<json> pages;
  for (auto& page : notion.server.pages()) {
    if (is_colleagues(page)) {
      const std::string id = page["id"];
      EXPECT_TRUE(notion.server.requests_to("PATCH", "/v1/pages/" + id).empty() &&
                  page.value("archived", json(false)) != json(true))
          << "a colleague's page was written or trashed: " << id << "\n" << writes_received(notion);
    } else if (page.value("archived", json(false)) != json(true)) {
      pages.push_back(std::move(page));
    }
  }
  EXPECT_EQ(pages.size(), runs.size()) << "pages made twice, or runs without a page\n" << writes_received(notion);
  for (const Run& run : runs) {
    SCOPED_TRACE(run.title);
    std::vector<json> made;
    for (const auto& page : pages) {
      if (TrackerTest::title_of(page) == run.title) made.push_back(page);
    }
    ASSERT_EQ(made.size(), 1u) << writes_received(notion);
    json properties = made[0]["properties"];  // a copy: a missing member reads as null
    ASSERT_TRUE(properties["Start"]["date"].is_object()) << properties.dump();
    // With one property the end is the span's own; else the end property's date.
    const json end = one_property ? properties["Start"]["date"]["end"] : properties["End"]["date"]["start"];
    ASSERT_TRUE(end.is_string())
        << "the run's page has no end: " << properties.dump() << "\nwrites received:\n" << writes_received(notion);
    EXPECT_TRUE(run.started.holds(*parse_rfc3339(properties["Start"]["date"]["start"].get<std::string>())))
        << properties.dump();
    EXPECT_TRUE(run.ended.holds(*parse_rfc3339(end.get<std::string>())))
        << "the end is not its own run's stop or pause: " << properties.dump() << "\nwrites received:\n"
        << writes_received(notion);
    if (one_property) {
      EXPECT_TRUE(properties["End"]["date"].is_null()) << properties.dump();
    }
    EXPECT_EQ(properties["Status"]["status"]["name"], "Done");
  }
}

std::uint64_t from_environment(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text ? std::strtoull(text, nullptr, 10) : fallback;
}

TEST(WriteSchedules, EveryRunIsOnePageWithItsOwnStartEndAndStatus) {
  if (const char* seed = std::getenv("KELVADO_SCHEDULE_SEED")) {
    SCOPED_TRACE(std::string("seed ") + seed);
    run_schedule(std::strtoull(seed, nullptr, 10));
    return;
  }
  const std::uint64_t count = from_environment("KELVADO_SCHEDULES", 64);
  const std::uint64_t first_seed = from_environment("KELVADO_SCHEDULE_FIRST_SEED", std::random_device{}());
  constexpr unsigned kAtOnce = 4;
  std::atomic<std::uint64_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < kAtOnce; ++i) {
    workers.emplace_back([&] {
      for (std::uint64_t k = next++; k < count; k = next++) {
        const std::uint64_t seed = first_seed + k;
        SCOPED_TRACE("seed " + std::to_string(seed) + " (KELVADO_SCHEDULE_SEED=" + std::to_string(seed) +
                     " replays it)");
        run_schedule(seed);
      }
    });
  }
  for (auto& worker : workers) worker.join();
}

}  // namespace
}  // namespace kelvado
