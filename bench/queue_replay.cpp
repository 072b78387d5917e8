// Replaying a long retry queue: a queue file of N updates (one per page) left by an earlier
// session, taken in at start and sent by the background retry, against the fake Notion server
// in a child process (so that the memory figures are the program's alone). Prints the time
// until every update reached Notion and the queue file is empty again, the resident memory at
// its peak (the process's high-water mark, and above the figure before the start), and how
// long Quit's last round takes, its file write included, with the same queue while Notion
// answers each update only after 200 ms. Then the same for queues of page creations (each with
// its run's end, so every one is a creation and an update): the time until every page is made,
// its end written and the file empty again, for each count asked, the time per creation and the
// memory at its peak (run with 0 updates for the creations' own peak).
//
// The stand-in takes any pace, and so does the program here. With --paced the program keeps
// Notion's own pace (three requests a second) against a stand-in that keeps Notion's rate limit
// (three a second, a burst of five, 429 with Retry-After past it): it prints the requests, the
// 429s, the requests sent inside a Retry-After and the time until every entry is in Notion with
// its end and the queue is empty.
//
//   queue_replay [updates, default 10000; 0 leaves them out] [creations, default 250,500,1000]
//   queue_replay --paced [creations, default 200]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "notion/notion_pace.h"
#include "notion/notion_service.h"
#include "shell/runtime.h"
#include "tracker/writes/write_queue_file.h"
#include "support/tracker_fixture.h"
#include "tracker_bench.h"

namespace {

using namespace std::chrono_literals;
using kelvado::testing::FakeNotionServer;
using kelvado::bench::status_mib;
using kelvado::testing::FakeReply;
using nlohmann::json;

// A stand-in with `count` pages in a process of its own, each update answered after `delay`;
// its base address, and its process id for the end.
std::pair<std::string, pid_t> start_stand_in(int count, std::chrono::milliseconds delay) {
  int channel[2];
  if (::pipe(channel) != 0) std::abort();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    FakeNotionServer server;
    kelvado::testing::TrackerTest::add_time_database(server);
    for (int i = 0; i < count; ++i) {
      server.add_page({{"id", "page-" + std::to_string(i)}, {"parent", {{"database_id", "db-1"}}},
                       {"properties", json::object()}});
    }
    if (delay.count() > 0) server.reply_always("PATCH", "*", FakeReply::standard().delay(delay));
    const std::string url = server.base_url() + "\n";
    if (::write(channel[1], url.data(), url.size()) < 0) std::_Exit(1);
    // Its record of the requests is let go as they come.
    for (;;) {
      std::this_thread::sleep_for(200ms);
      server.clear_requests();
    }
  }
  ::close(channel[1]);
  std::string url;
  char c;
  while (::read(channel[0], &c, 1) == 1 && c != '\n') url += c;
  ::close(channel[0]);
  return {url, child};
}

void stop_stand_in(pid_t child) {
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// How many creations and updates the file holds, read as a stream of events: a JSON value of a long file,
// read over and over while its last write is awaited, would sit in the figures.
std::size_t queued_in_file(const std::filesystem::path& folder) {
  struct Counter : nlohmann::json_sax<json> {
    int depth = 0;
    bool in_queue = false;
    std::size_t count = 0;
    bool start() {
      if (in_queue && depth == 2) ++count;
      ++depth;
      return true;
    }
    bool end() {
      if (--depth == 1) in_queue = false;
      return true;
    }
    bool scalar() {
      if (in_queue && depth == 2) ++count;
      return true;
    }
    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool string(string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool start_object(std::size_t) override { return start(); }
    bool end_object() override { return end(); }
    bool start_array(std::size_t) override { return start(); }
    bool end_array() override { return end(); }
    bool key(string_t& name) override {
      if (depth == 1) in_queue = name == "pending_updates" || name == "pending_creates";
      return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  } counter;
  std::ifstream in(folder / std::string(kelvado::kWriteQueueFileName));
  return json::sax_parse(in, &counter) ? counter.count : static_cast<std::size_t>(-1);
}

// The replay at start of a file of `count` creations: seconds until the file is empty again.
double replay_creations(int count, const std::filesystem::path& folder) {
  auto [url, stand_in] = start_stand_in(0, 0ms);
  kelvado::testing::write_creation_queue(folder, count);
  const auto started = std::chrono::steady_clock::now();
  double seconds = 0.0;
  {
    kelvado::testing::TestApp program{{.notion_base_url = url, .data_dir = folder}};
    kelvado::testing::keep_queues(program);
    kelvado::bench::require_table_in_files(program);
    auto state = program.app->state();
    program.app->spawn(kelvado::TimeTracker::retry_in_background(program.app, state->notion_service,
                                                                 state->time_tracker, 30s, 15min));
    // Every item stays in the file until its outcome is known, so an empty file means that
    // every page is made and its end written.
    while (queued_in_file(folder) != 0) std::this_thread::sleep_for(20ms);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  stop_stand_in(stand_in);
  return seconds;
}

// The replay at start of a file of `count` creations at Notion's pace against a stand-in that
// keeps Notion's rate limit: its figures, and whether every run is in Notion once with its end.
int replay_at_notions_pace(int count, const std::filesystem::path& folder) {
  FakeNotionServer server;
  kelvado::testing::TrackerTest::add_time_database(server);
  server.limit_rate(kelvado::testing::RateLimit{.requests_per_second = 3, .burst = 5});
  kelvado::testing::write_creation_queue(folder, count);
  kelvado::set_default_notion_pace(kelvado::kNotionPace);
  const auto started = std::chrono::steady_clock::now();
  double seconds = 0.0;
  {
    kelvado::testing::TestApp program{{.notion_base_url = server.base_url(), .data_dir = folder}};
    kelvado::testing::keep_queues(program);
    auto state = program.app->state();
    program.app->spawn(kelvado::TimeTracker::retry_in_background(program.app, state->notion_service,
                                                                 state->time_tracker, 30s, 15min));
    while (queued_in_file(folder) != 0 || !kelvado::testing::writes_done(program)) std::this_thread::sleep_for(20ms);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  std::size_t ended = 0;
  for (const json& page : server.pages()) {
    if (!page["properties"]["End"]["date"].is_null() && page["properties"]["Status"]["status"]["name"] == "Done") ++ended;
  }
  const auto figures = server.rate_figures();
  std::printf("replay of %d queued entries at Notion's pace against a 3-a-second limit: %zu pages (%zu with their "
              "end), %zu requests, %zu answered 429, %zu inside a Retry-After, %.1f s to an empty queue\n",
              count, server.pages().size(), ended, figures.requests, figures.rate_limited, figures.inside_retry_after,
              seconds);
  return server.pages().size() == static_cast<std::size_t>(count) && ended == static_cast<std::size_t>(count) ? 0 : 1;
}

std::vector<int> counts_from(const char* text) {
  std::vector<int> counts;
  for (const char* at = text; *at;) {
    char* end = nullptr;
    const long value = std::strtol(at, &end, 10);
    if (end == at) break;
    if (value > 0) counts.push_back(static_cast<int>(value));
    at = *end == ',' ? end + 1 : end;
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  kelvado::bench::use_safe_temporary_folder();
  kelvado::set_default_notion_pace(kelvado::kUnpacedNotion);
  if (argc > 1 && std::string(argv[1]) == "--paced") {
    kelvado::testing::TempDir folder;
    return replay_at_notions_pace(argc > 2 ? std::atoi(argv[2]) : 200, folder.path());
  }
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::vector<int> creation_counts = counts_from(argc > 2 ? argv[2] : "250,500,1000");
  kelvado::testing::TempDir folder;

  if (count > 0) {
    // The replay at start.
    auto [url, stand_in] = start_stand_in(count, 0ms);
    kelvado::bench::write_update_queue(folder.path(), count);
    const double before = status_mib("VmRSS:");
    const auto started = std::chrono::steady_clock::now();
    double replay_seconds = 0.0;
    {
      kelvado::testing::TestApp program{{.notion_base_url = url, .data_dir = folder.path()}};
      kelvado::testing::keep_queues(program);
      kelvado::bench::require_table_in_files(program);
      auto state = program.app->state();
      program.app->spawn(kelvado::TimeTracker::retry_in_background(program.app, state->notion_service,
                                                                   state->time_tracker, 30s, 15min));
      // Every update stays in the file until it reached Notion.
      while (queued_in_file(folder.path()) != 0) std::this_thread::sleep_for(20ms);
      replay_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    stop_stand_in(stand_in);
    const double peak = status_mib("VmHWM:");
    std::printf("replay of %d queued updates: all sent and the file empty after %.2f s\n", count, replay_seconds);
    std::printf("  resident before the start %.1f MiB, peak %.1f MiB (%.1f MiB above)\n", before, peak, peak - before);

    // Quit with the same queue while Notion is slow: the last round gets its grace, then the file
    // holds what did not get through.
    auto [slow_url, slow_stand_in] = start_stand_in(count, 200ms);
    kelvado::bench::write_update_queue(folder.path(), count);
    {
      kelvado::testing::TestApp program{{.notion_base_url = slow_url, .data_dir = folder.path()}};
      kelvado::testing::keep_queues(program);
      kelvado::bench::require_table_in_files(program);
      auto state = program.app->state();
      const auto quit_at = std::chrono::steady_clock::now();
      kelvado::block_on(program.app->runtime(),
                        kelvado::TimeTracker::finish_writes(program.app, state->notion_service, state->time_tracker,
                                                            quit_at + 3s));
      const double quit_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - quit_at).count();
      std::printf("Quit with %d queued updates, Notion answering each after 200 ms: done after %.2f s, %zu left in the file\n",
                  count, quit_seconds, queued_in_file(folder.path()));
    }
    stop_stand_in(slow_stand_in);
  }

  for (const int creations : creation_counts) {
    const double before = status_mib("VmRSS:");
    const double seconds = replay_creations(creations, folder.path());
    std::printf("replay of %d queued creations (each with its end): all made and the file empty after %.2f s (%.2f ms each)\n",
                creations, seconds, seconds * 1000.0 / creations);
    // The high-water mark is the whole run's: the creations' own only when nothing larger ran
    // before them (updates 0, and the counts rising).
    const double peak = status_mib("VmHWM:");
    std::printf("  resident before the start %.1f MiB, peak so far %.1f MiB (%.1f MiB above)\n", before, peak, peak - before);
  }
  return 0;
}
