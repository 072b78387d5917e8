// A whole application on the headless shell talking to a fake Notion server, with helpers for
// the tracker's tests: the start arguments the popup sends, the tracker's record, the pages and
// requests that reached the fake server.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/rfc3339.h"
#include "tracker/time_tracker.h"
#include "tracker/tracker_clock.h"
#include "tracker/writes/write_queue_file.h"
#include "app/app_state.h"
#include "support/eventually.h"
#include "support/fake_notion_server.h"
#include "support/files.h"
#include "support/test_app.h"

namespace kelvado::testing {

// Captures standard output from construction until `take`. When a failed assertion leaves the
// test early, the destructor ends the capture and writes out what it held, failure texts included.
class CapturedOutput {
 public:
  CapturedOutput() { ::testing::internal::CaptureStdout(); }
  ~CapturedOutput() {
    if (active_) std::fputs(::testing::internal::GetCapturedStdout().c_str(), stdout);
  }
  std::string take() {
    active_ = false;
    return ::testing::internal::GetCapturedStdout();
  }

 private:
  bool active_ = true;
};

// Notion's error object with `status` and `code`.
inline nlohmann::json notion_error(int status, const std::string& code) {
  return {{"object", "error"}, {"status", status}, {"code", code}, {"message", "refused by the test"}};
}

// A span of wall-clock time, from before an action to after it.
struct Span {
  std::chrono::system_clock::time_point from, to;
  bool holds(std::chrono::system_clock::time_point instant) const { return instant >= from && instant <= to; }
};

// A wall clock for a tracker: the real one, moved on by what the test adds, so that an hour can
// pass at once while the monotonic clock, and with it the tracker's own count, does not move.
class MovedWallClock {
 public:
  // From now on the tracker of `app` takes its starts and ends from this clock.
  void install(const std::shared_ptr<App>& app) {
    block_on(app->runtime(), use(app->state()->time_tracker, ahead_));
  }
  void move_on(std::chrono::nanoseconds by) { ahead_->fetch_add(by.count()); }

 private:
  static Task<void> use(std::shared_ptr<TrackerLock> tracker, std::shared_ptr<std::atomic<std::int64_t>> ahead) {
    auto access = co_await tracker->lock();
    access.clock().wall_now = [ahead] { return utc_now() + std::chrono::nanoseconds(ahead->load()); };
  }
  std::shared_ptr<std::atomic<std::int64_t>> ahead_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

// Keeps `program`'s queues in its data folder's queue file, as the setup hook does.
inline void keep_queues(TestApp& program) {
  auto state = program.app->state();
  block_on(program.app->runtime(), TimeTracker::keep_queues_in(program.app, state->notion_service, state->time_tracker));
}

// Writes a queue file of `count` creations of ended runs ("run 0", "run 1", ... in db-1 of
// TrackerTest::add_time_database, each with its end and stopped status), none of which reached
// Notion.
inline void write_creation_queue(const std::filesystem::path& folder, int count) {
  std::filesystem::create_directories(folder);
  std::ofstream out(folder / std::string(kWriteQueueFileName));
  out << "{\"pending_creates\":[";
  for (int i = 0; i < count; ++i) {
    char start[64];
    std::snprintf(start, sizeof start, "2024-05-01T10:%02d:%02d.%03d+00:00", i / 60000 % 60, i / 1000 % 60, i % 1000);
    out << (i > 0 ? "," : "")
        << "{\"end\":{\"archive\":false,\"end_time\":\"2024-05-01T11:00:00+00:00\",\"end_time_prop\":\"End\","
        << "\"page_id\":\"\",\"status_prop\":\"Status\",\"status_prop_type\":\"status\",\"status_value\":\"Done\"},"
        << "\"entry\":{\"database_id\":\"db-1\",\"description\":\"run " << i << "\",\"person_id\":null,"
        << "\"person_prop\":null,\"start_time\":\"" << start << "\",\"start_time_prop\":\"Start\","
        << "\"status_prop\":\"Status\",\"status_prop_type\":\"status\",\"status_running\":\"Running\","
        << "\"task\":null,\"task_prop\":null,\"title\":\"run " << i << "\"},"
        << "\"maybe_made\":false,\"refused\":null,\"sent_at\":null}";
  }
  out << "],\"pending_updates\":[]}";
}

// The rows of `program`'s write table of one kind, oldest first.
inline std::vector<WriteRow> write_rows(TestApp& program, WriteKind kind) {
  auto rows = block_on(program.app->runtime(), TimeTracker::write_rows(program.app->state()->time_tracker));
  std::erase_if(rows, [&](const WriteRow& row) { return row.kind != kind; });
  return rows;
}

// Whether `program`'s write table is empty and nothing of it is under way.
inline bool writes_done(TestApp& program) {
  auto figures = block_on(program.app->runtime(), TimeTracker::write_figures(program.app->state()->time_tracker));
  return figures.rows == 0 && !figures.busy;
}

class TrackerTest : public ::testing::Test {
 public:
  // The arguments of "timer_start" as the popup sends them, with `extra` laid over them.
  static nlohmann::json start_args(const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json args = {{"task", nullptr},          {"description", "Writing"}, {"defaultTitle", "Work"},
                           {"databaseId", "db-1"},     {"startTimeProp", "Start"}, {"taskProp", nullptr},
                           {"personProp", nullptr},    {"personId", nullptr},      {"statusProp", "Status"},
                           {"statusPropType", "status"}, {"statusRunning", "Running"}, {"statusStopped", "Done"}};
    args.update(extra);
    return args;
  }
  static nlohmann::json end_args() { return {{"endTimeProp", "End"}}; }
  // The time-tracking database that start_args() names, with its four properties. The tracker's
  // tests check the very instants the program writes (a pause's end is the moment of the pause),
  // so their stand-in keeps date-times exactly; Notion's keeping to the minute is met by the
  // look-up's tests (notion_limits_test). `more` adds properties (a person, for one).
  static void add_time_database(FakeNotionServer& server, const nlohmann::json& more = nlohmann::json::object()) {
    server.set_date_keeping(DateKeeping::Exact);
    nlohmann::json properties = {{"Name", {{"type", "title"}}},
                                 {"Start", {{"type", "date"}}},
                                 {"End", {{"type", "date"}}},
                                 {"Status", {{"type", "status"}}}};
    properties.update(more);
    server.add_database({{"id", "db-1"}, {"object", "database"}, {"title", nlohmann::json::array()},
                         {"properties", std::move(properties)}});
  }
  static inline const nlohmann::json kPersonProperty = {{"Person", {{"type", "people"}}}};
  // The page's whole title: its text items joined.
  static std::string title_of(const nlohmann::json& page) {
    std::string title;
    for (const auto& item : page["properties"]["Name"]["title"]) title += item["text"]["content"].get<std::string>();
    return title;
  }

 protected:
  TrackerTest() { add_time_database(server); }
  // With the Notion client's time-outs and limits of `http`: a short overall limit stands in for
  // the two minutes after which a request can no longer be carried out.
  explicit TrackerTest(HttpClientOptions http)
      : app(TestAppOptions{.notion_base_url = server.base_url(), .http = http}) {
    add_time_database(server);
  }

  std::shared_ptr<TrackerLock> tracker() { return app.app->state()->time_tracker; }

  template <typename T>
  T run(Task<T> task) {
    return block_on(app.app->runtime(), std::move(task));
  }

  // The write table's creations and updates, oldest first.
  std::vector<WriteRow> creations() { return write_rows(app, WriteKind::Creation); }
  std::vector<WriteRow> updates() { return write_rows(app, WriteKind::Update); }

  // Reads the tracker's record under its lock.
  template <typename F>
  auto inspect(F read) {
    auto lock = tracker();
    using Value = decltype(read(std::declval<TrackerAccess&>()));
    return run([](std::shared_ptr<TrackerLock> lock, F read) -> Task<Value> {
      auto access = co_await lock->lock();
      co_return read(access);
    }(lock, std::move(read)));
  }

  // Waits until every page creation and write of the tracker has ended.
  void settle(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    EXPECT_TRUE(run(TimeTracker::wait_for_writes(tracker(), limit))) << "background writes still running";
  }

  // Waits until the entry's page id is known and returns it.
  std::string wait_for_page_id() {
    std::optional<std::string> id;
    if (eventually([&] { return (id = run(TimeTracker::get_state(tracker())).notion_page_id).has_value(); })) return *id;
    ADD_FAILURE() << "the entry never got its page id";
    return {};
  }

 public:
  // The instant of an RFC 3339 text (the test fails when there is none).
  static std::chrono::system_clock::time_point instant(const std::optional<std::string>& text) {
    EXPECT_TRUE(text.has_value());
    auto parsed = text ? parse_rfc3339(*text) : std::nullopt;
    EXPECT_TRUE(parsed.has_value()) << text.value_or("<none>");
    return parsed.value_or(std::chrono::system_clock::time_point{});
  }

 protected:
  std::vector<EmittedEvent> events(std::string_view name) const { return app.shell->events_named(name); }

  // The POST /v1/pages and PATCH /v1/pages/... requests, in arrival order.
  std::vector<RecordedRequest> page_writes() const {
    std::vector<RecordedRequest> writes;
    for (auto& request : server.requests()) {
      if ((request.method == "POST" && request.path == "/v1/pages") ||
          (request.method == "PATCH" && request.path.starts_with("/v1/pages/"))) {
        writes.push_back(request);
      }
    }
    return writes;
  }

  // A page property's date start on the fake server, or nothing.
  std::optional<std::string> page_date(const std::string& page_id, const std::string& property) const {
    auto page = server.page(page_id);
    if (!page) return std::nullopt;
    const auto& value = (*page)["properties"][property];
    if (!value.contains("date") || !value["date"].is_object()) return std::nullopt;
    return value["date"]["start"].get<std::string>();
  }
  std::optional<std::string> page_status(const std::string& page_id) const {
    auto page = server.page(page_id);
    if (!page || !(*page)["properties"].contains("Status")) return std::nullopt;
    return (*page)["properties"]["Status"]["status"]["name"].get<std::string>();
  }

  // The page created with `title`, or nothing.
  std::optional<nlohmann::json> page_titled(const std::string& title) const {
    for (auto& page : server.pages()) {
      if (title_of(page) == title) return page;
    }
    return std::nullopt;
  }

  FakeNotionServer server;
  TestApp app{TestAppOptions{.notion_base_url = server.base_url()}};
};

}  // namespace kelvado::testing
