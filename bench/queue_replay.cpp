// Replaying a long retry queue: a queue file of N updates (one per page) left by an earlier
// session, taken in at start and sent by the background retry, against the fake Notion server
// in a child process (so that the memory figures are the program's alone). Prints the time
// until every update reached Notion and the queue file is empty again, the resident memory at
// its peak (the process's high-water mark, and above the figure before the start), and how
// long Quit's last round takes, its file write included, with the same queue while Notion
// answers each update only after 200 ms.
//
//   queue_replay [updates, default 10000]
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

#include "services/notion_service.h"
#include "services/write_queue_file.h"
#include "support/tracker_fixture.h"

namespace {

using namespace std::chrono_literals;
using kelvado::testing::FakeNotionServer;
using kelvado::testing::FakeReply;
using nlohmann::json;

double status_mib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::string(field).size()) / 1024.0;
  }
  return 0.0;
}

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

// The file as an earlier session leaves it, written line by line: a JSON tree of it here would
// stay in the bench's heap and blur the figures.
void write_queue(const std::filesystem::path& folder, int count) {
  std::filesystem::create_directories(folder);
  std::ofstream out(folder / std::string(kelvado::kWriteQueueFileName));
  out << "{\"pending_creates\":[],\"pending_updates\":[";
  for (int i = 0; i < count; ++i) {
    out << (i > 0 ? "," : "") << "{\"archive\":false,\"end_time\":\"2024-05-01T11:00:00+00:00\",\"end_time_prop\":\"End\","
        << "\"not_before\":null,\"page_id\":\"page-" << i << "\",\"refused\":null,\"sent_at\":null,"
        << "\"status_prop\":\"Status\",\"status_prop_type\":\"status\",\"status_value\":\"Done\"}";
  }
  out << "]}";
}

// How many updates the file holds, read as a stream of events: a JSON value of a long file,
// read over and over while its last write is awaited, would sit in the figures.
std::size_t queued_in_file(const std::filesystem::path& folder) {
  struct Counter : nlohmann::json_sax<json> {
    int depth = 0;
    bool in_updates = false;
    std::size_t count = 0;
    bool start() {
      if (in_updates && depth == 2) ++count;
      ++depth;
      return true;
    }
    bool end() {
      if (--depth == 1) in_updates = false;
      return true;
    }
    bool scalar() {
      if (in_updates && depth == 2) ++count;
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
      if (depth == 1) in_updates = name == "pending_updates";
      return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  } counter;
  std::ifstream in(folder / std::string(kelvado::kWriteQueueFileName));
  return json::sax_parse(in, &counter) ? counter.count : static_cast<std::size_t>(-1);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  kelvado::testing::TempDir folder;

  // The replay at start.
  auto [url, stand_in] = start_stand_in(count, 0ms);
  write_queue(folder.path(), count);
  const double before = status_mib("VmRSS:");
  const auto started = std::chrono::steady_clock::now();
  double replay_seconds = 0.0;
  {
    kelvado::testing::TestApp program{{.notion_base_url = url, .data_dir = folder.path()}};
    kelvado::testing::keep_queues(program);
    auto state = program.app->state();
    auto tracker = state->time_tracker;
    program.app->spawn(kelvado::TimeTracker::retry_in_background(program.app, state->notion_service, tracker, 30s,
                                                                 15min));
    auto empty = [&] {
      return kelvado::block_on(program.app->runtime(), [](std::shared_ptr<kelvado::TrackerLock> lock) -> kelvado::Task<bool> {
        auto access = co_await lock->lock();
        co_return access->pending_updates.empty() && access->updates_in_replay.empty();
      }(tracker));
    };
    while (!empty()) std::this_thread::sleep_for(50ms);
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
  write_queue(folder.path(), count);
  {
    kelvado::testing::TestApp program{{.notion_base_url = slow_url, .data_dir = folder.path()}};
    kelvado::testing::keep_queues(program);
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
  return 0;
}
