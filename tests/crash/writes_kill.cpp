// The tracker killed with SIGKILL while Notion is down. A worker process runs clock runs in a
// loop (start, pauses and resumes, stop) against a Notion that answers 503 or cannot be reached,
// and says on a pipe when each command was issued and when it answered; it is killed at a
// random moment, often right after a command answered, and started again on the same data
// folder, again and again. Then a program with Notion up starts the clock once and sends what
// waits. Every command that had answered must be in Notion exactly once, with its times: one page
// per started run, its start, and the end and status of its last transition (or of the one
// after it, when that was issued and the kill came before its answer). With queued updates left
// by an earlier session (--queued), each of them must land too. Those come in a file of an older
// version (no write ids), with queued creations too in some cases, and kills during its replay
// with Notion up: no start may read an old item as two writes, and each old entry is made once.
//
//   writes_kill [--kills N] [--queued N] [--seed N]     one case (N kills, 12 by default)
//   writes_kill --table                                 the test: a table of cases
//   writes_kill --older                                 its cases of a file of an older version
//   writes_kill --worker DIR URL SEED FIRST_RUN         the worker (used by the others)

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "notion/notion_pace.h"
#include "shell/runtime.h"
#include "tracker/writes/write_queue_file.h"
#include "support/tracker_fixture.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using kelvado::testing::FakeNotionServer;
using kelvado::testing::FakeReply;
using kelvado::testing::TrackerTest;
using nlohmann::json;
using WallClock = std::chrono::system_clock;

// The limits of the program's Notion client in the worker and at the check: a write that got
// no answer can no longer be carried out 2 s after its sending, so the check need not wait two
// minutes before it makes a creation again.
constexpr kelvado::HttpClientOptions kShortLimits{.connect_timeout = 1s, .stall_timeout = 500ms, .total_timeout = 2s};
constexpr int kProtocolFd = 3;

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(WallClock::now().time_since_epoch()).count();
}

// ---- the worker ----

void say(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(kProtocolFd, text.data(), text.size()) < 0) std::_Exit(3);
}

int run_worker(const std::filesystem::path& dir, const std::string& url, unsigned seed, int first_run) {
  kelvado::testing::TestApp program{{.notion_base_url = url, .http = kShortLimits, .data_dir = dir}};
  kelvado::testing::keep_queues(program);
  auto state = program.app->state();
  program.app->spawn(kelvado::TimeTracker::retry_in_background(program.app, state->notion_service,
                                                               state->time_tracker, 200ms, 1s));
  std::mt19937 random(seed);
  auto command = [&](const std::string& name, int run, const json& args) {
    const std::int64_t from = now_us();
    say("issued " + name + " " + std::to_string(run) + " " + std::to_string(from));
    auto reply = program.invoke(name, args);
    const std::int64_t to = now_us();
    if (!reply) {
      std::fprintf(stderr, "worker: %s refused: %s\n", name.c_str(), reply.error().c_str());
      std::_Exit(2);
    }
    say("answered " + name + " " + std::to_string(run) + " " + std::to_string(from) + " " + std::to_string(to));
  };
  for (int run = first_run;; ++run) {
    command("timer_start", run, TrackerTest::start_args({{"description", "run-" + std::to_string(run)}}));
    const int pauses = static_cast<int>(random() % 3);
    for (int i = 0; i < pauses; ++i) {
      command("timer_pause", run, TrackerTest::end_args());
      command("timer_resume", run, TrackerTest::end_args());
    }
    if (random() % 2) command("timer_pause", run, TrackerTest::end_args());
    command("timer_stop", run, TrackerTest::end_args());
  }
}

// ---- the check ----

struct Step {
  std::string name;
  bool answered = false;
  std::int64_t from_us = 0, to_us = 0;
};

struct Run {
  std::vector<Step> steps;  // in order; the last may be unanswered
};

// The page's state a step leaves: ended (at a time within its span) or running.
bool ends_the_run(const std::string& name) { return name == "timer_pause" || name == "timer_stop"; }

struct Outcome {
  int kills = 0;
  int commands_answered = 0;
  int problems = 0;
  std::vector<double> kill_after_answer_ms;
};

void problem(Outcome& outcome, const std::string& text) {
  ++outcome.problems;
  if (outcome.problems <= 20) std::fprintf(stderr, "  %s\n", text.c_str());
}

// (Pages are taken by value: a missing member reads as null.)
std::optional<WallClock::time_point> date_of(json page, const char* property) {
  const auto& value = page["properties"][property];
  if (!value.contains("date") || !value["date"].is_object()) return std::nullopt;
  return kelvado::parse_rfc3339(value["date"]["start"].get<std::string>());
}

WallClock::time_point at_us(std::int64_t us) { return WallClock::time_point(std::chrono::microseconds(us)); }

// Whether `time` lies in the step's span; Notion may keep a date to the minute.
bool within(const Step& step, WallClock::time_point time) {
  const auto from = std::chrono::floor<std::chrono::minutes>(at_us(step.from_us) - 1ms);
  return time >= from && time <= at_us(step.to_us) + 1ms;
}

// Whether `page` is as `step` leaves it.
bool page_as_after(json page, const Step& step) {
  const auto status = page["properties"]["Status"]["status"]["name"];
  const auto end = date_of(page, "End");
  if (ends_the_run(step.name)) return status == "Done" && end && within(step, *end);
  return status == "Running" && !end;
}

constexpr const char* kOldStart = "2024-05-01T10:00:00.25+00:00";
constexpr const char* kOldEnd = "2024-05-01T11:00:00+00:00";

// A queue file of an older version: `creates` creations of entries "old-<i>" that were stopped
// and never sent, and `count` updates of pages "queued-<i>", without write ids or places.
void write_queued_updates(const std::filesystem::path& folder, FakeNotionServer& server, int count, int creates) {
  std::vector<kelvado::QueuedCreate> creations;
  for (int i = 0; i < creates; ++i) {
    kelvado::QueuedCreate item;
    item.entry.title = "old-" + std::to_string(i);
    item.entry.mapping.database_id = "db-1";
    item.entry.mapping.start_time_prop = "Start";
    item.entry.mapping.status_prop = "Status";
    item.entry.mapping.status_prop_type = "status";
    item.entry.mapping.status_running = "Running";
    item.entry.start_time = kOldStart;
    item.end = kelvado::PendingUpdate{"", kOldEnd, "End", "Status", "status", "Done"};
    creations.push_back(std::move(item));
  }
  std::vector<kelvado::QueuedUpdate> updates;
  for (int i = 0; i < count; ++i) {
    const std::string id = "queued-" + std::to_string(i);
    server.add_page({{"id", id},
                     {"object", "page"},
                     {"parent", {{"database_id", "db-1"}}},
                     {"properties", {{"Name", {{"title", {{{"text", {{"content", id}}}, {"plain_text", id}}}}}}}}});
    kelvado::QueuedUpdate item;
    item.update = kelvado::PendingUpdate{id, "2024-05-01T11:00:00+00:00", "End", "Status", "status", "Done"};
    updates.push_back(std::move(item));
  }
  std::filesystem::create_directories(folder);
  std::ofstream(folder / std::string(kelvado::kWriteQueueFileName)) << kelvado::queue_file_text(creations, updates);
}

// Whether the table that `program` read holds an old item twice: two rows for one queued page or
// one old entry (no run of the worker writes to them).
void check_old_items_read_once(kelvado::testing::TestApp& program, Outcome& outcome) {
  std::map<std::string, int> rows;
  for (const auto& row : kelvado::testing::write_rows(program, kelvado::WriteKind::Update)) {
    if (row.update.page_id.starts_with("queued-")) ++rows[row.update.page_id];
  }
  for (const auto& row : kelvado::testing::write_rows(program, kelvado::WriteKind::Creation)) {
    if (row.entry.title.starts_with("old-")) ++rows[row.entry.title];
  }
  for (const auto& [name, count] : rows) {
    if (count > 1) problem(outcome, name + ": read as " + std::to_string(count) + " writes");
  }
}

// Kills one worker after `answers` answered commands and `delay` more; returns the lines it said.
std::vector<std::string> one_session(const std::string& self, const std::filesystem::path& dir, const std::string& url,
                                     unsigned seed, int first_run, int answers, std::chrono::microseconds delay,
                                     Outcome& outcome) {
  int channel[2];
  if (::pipe(channel) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, channel[1], kProtocolFd);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string seed_text = std::to_string(seed), run_text = std::to_string(first_run);
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>("--worker"),
                             const_cast<char*>(dir.c_str()), const_cast<char*>(url.c_str()),
                             const_cast<char*>(seed_text.c_str()), const_cast<char*>(run_text.c_str()), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(channel[1]);
  std::vector<std::string> lines;
  std::string pending;
  int answered = 0;
  bool killed = false;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(channel[0], buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      lines.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
      if (!killed && lines.back().starts_with("answered ") && ++answered == answers) {
        const auto answered_at = std::chrono::steady_clock::now();
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        ::kill(child, SIGKILL);
        killed = true;
        outcome.kill_after_answer_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - answered_at).count());
      }
    }
  }
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!killed || !WIFSIGNALED(status)) problem(outcome, "the worker ended by itself (status " + std::to_string(status) + ")");
  ++outcome.kills;
  return lines;
}

struct Case {
  const char* name;
  int queued;
  bool unreachable;  // else Notion answers 503
  int kills;
  int old_creates = 0;  // queued creations in the older file
  int up_kills = 0;     // then kills with Notion up, within the first 1.5 s of the replay
};

// One case: kills while Notion is down, then the check with Notion up. The problems found.
int run_case(const std::string& self, const Case& c, unsigned seed, bool print) {
  FakeNotionServer server;
  TrackerTest::add_time_database(server);
  kelvado::testing::TempDir folder;
  if (c.queued > 0 || c.old_creates > 0) write_queued_updates(folder.path(), server, c.queued, c.old_creates);
  // Down: every write answered 503 (a creation may then have been made: it is looked up), or
  // an address where nothing listens.
  server.reply_always("POST", "/v1/pages", FakeReply::json(503, kelvado::testing::notion_error(503, "service_unavailable")));
  server.reply_always("PATCH", "*", FakeReply::json(503, kelvado::testing::notion_error(503, "service_unavailable")));
  const std::string down_url = c.unreachable ? "http://127.0.0.1:9/v1" : server.base_url();

  std::mt19937 random(seed);
  // Many kills come right after a command answered; the others a little later, while the
  // command's background work goes on.
  const std::vector<std::chrono::microseconds> delays = {0us, 0us, 0us, 0us, 200us, 1ms, 3ms, 10ms, 30ms, 100ms, 300ms};
  Outcome outcome;
  std::map<int, Run> runs;
  int next_run = 1;
  std::string url = down_url;
  for (int kill = 0; kill < c.kills + c.up_kills; ++kill) {
    int answers = 1 + static_cast<int>(random() % 6);
    auto delay = delays[random() % delays.size()];
    if (kill >= c.kills) {
      // Notion up: killed while the start's replay of what waits is under way.
      if (kill == c.kills) server.clear_replies();
      url = server.base_url();
      answers = 1;
      delay = std::chrono::microseconds(random() % 1'500'000);
    }
    const auto lines = one_session(self, folder.path(), url, static_cast<unsigned>(random()), next_run, answers,
                                   delay, outcome);
    for (const std::string& line : lines) {
      std::istringstream words(line);
      std::string state, name;
      int run = 0;
      words >> state >> name >> run;
      Run& entry = runs[run];
      if (state == "issued") {
        // Unanswered, its span runs until the kill, which came before the next session began.
        Step step{name};
        words >> step.from_us;
        step.to_us = now_us();
        entry.steps.push_back(step);
      } else if (state == "answered" && !entry.steps.empty()) {
        Step& step = entry.steps.back();
        step.answered = true;
        words >> step.from_us >> step.to_us;
        ++outcome.commands_answered;
      }
      next_run = std::max(next_run, run + 1);
    }
  }

  // Notion up: the next start sends what waits.
  server.clear_replies();
  {
    kelvado::testing::TestApp program{{.notion_base_url = server.base_url(), .http = kShortLimits, .data_dir = folder.path()}};
    kelvado::testing::keep_queues(program);
    check_old_items_read_once(program, outcome);
    auto state = program.app->state();
    program.app->spawn(kelvado::TimeTracker::retry_in_background(program.app, state->notion_service,
                                                                 state->time_tracker, 100ms, 1s));
    if (!program.invoke("timer_start", TrackerTest::start_args({{"description", "after"}}))) problem(outcome, "the start failed");
    if (!program.invoke("timer_stop", TrackerTest::end_args())) problem(outcome, "the stop failed");
    if (!kelvado::testing::eventually([&] { return kelvado::testing::writes_done(program); }, 120s)) {
      problem(outcome, "the writes never ended");
    }
  }

  std::map<std::string, std::vector<json>> pages_by_title;
  for (const json& page : server.pages()) pages_by_title[TrackerTest::title_of(page)].push_back(page);
  for (const auto& [run, entry] : runs) {
    if (entry.steps.empty()) continue;
    const std::string title = "run-" + std::to_string(run);
    const auto& pages = pages_by_title[title];
    const Step& start = entry.steps.front();
    if (pages.size() > 1) problem(outcome, title + ": " + std::to_string(pages.size()) + " pages");
    if (pages.empty()) {
      if (start.answered) problem(outcome, title + ": no page, though its start answered");
      continue;
    }
    const json& page = pages.front();
    if (auto begun = date_of(page, "Start"); !begun || !within(start, *begun)) {
      problem(outcome, title + ": its start is not the start command's time: " + page.dump());
    }
    // The last answered step, and the one after it when it was issued.
    std::size_t last = 0;
    for (std::size_t i = 0; i < entry.steps.size(); ++i) {
      if (entry.steps[i].answered) last = i;
    }
    bool as_expected = entry.steps[last].answered && page_as_after(page, entry.steps[last]);
    if (!as_expected && last + 1 < entry.steps.size()) as_expected = page_as_after(page, entry.steps[last + 1]);
    // A start that never answered: its page, when it has one, is running.
    if (!as_expected && last == 0 && !entry.steps[0].answered) as_expected = page_as_after(page, entry.steps[0]);
    if (!as_expected) {
      problem(outcome, title + ": not as its last answered " + entry.steps[last].name + " left it: " + page.dump());
    }
  }
  for (int i = 0; i < c.old_creates; ++i) {
    const std::string title = "old-" + std::to_string(i);
    const auto& pages = pages_by_title[title];
    if (pages.size() != 1) {
      problem(outcome, title + ": " + std::to_string(pages.size()) + " pages of the old entry");
      continue;
    }
    const auto end = date_of(pages[0], "End");
    if (pages[0]["properties"]["Status"]["status"]["name"] != "Done" || !end || *end != *kelvado::parse_rfc3339(kOldEnd)) {
      problem(outcome, title + ": not finished with its end: " + pages[0].dump());
    }
  }
  for (int i = 0; i < c.queued; ++i) {
    std::optional<json> page = server.page("queued-" + std::to_string(i));
    if (!page || (*page)["properties"]["Status"]["status"]["name"] != "Done") {
      problem(outcome, "queued-" + std::to_string(i) + ": the queued update did not land");
    }
  }
  if (print) {
    std::sort(outcome.kill_after_answer_ms.begin(), outcome.kill_after_answer_ms.end());
    const auto& after = outcome.kill_after_answer_ms;
    std::printf("%s: %d kills (seed %u), %d commands answered, %zu runs, %d problems; kill after the answer: "
                "median %.2f ms, %zu within 1 ms\n",
                c.name, outcome.kills, seed, outcome.commands_answered, runs.size(), outcome.problems,
                after.empty() ? 0.0 : after[after.size() / 2],
                static_cast<std::size_t>(std::count_if(after.begin(), after.end(), [](double ms) { return ms < 1.0; })));
  }
  return outcome.problems;
}

}  // namespace

int main(int argc, char** argv) {
  // The fake Notion server takes any pace.
  kelvado::set_default_notion_pace(kelvado::kUnpacedNotion);
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  if (argc >= 6 && std::string(argv[1]) == "--worker") {
    return run_worker(argv[2], argv[3], static_cast<unsigned>(std::stoul(argv[4])), std::stoi(argv[5]));
  }
  int kills = 12, queued = 0;
  unsigned seed = std::random_device{}();
  bool table = false, older = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--table") table = true;
    if (arg == "--older") table = older = true;
    if (arg == "--kills" && i + 1 < argc) kills = std::atoi(argv[++i]);
    if (arg == "--queued" && i + 1 < argc) queued = std::atoi(argv[++i]);
    if (arg == "--seed" && i + 1 < argc) seed = static_cast<unsigned>(std::stoul(argv[++i]));
  }
  std::vector<Case> cases;
  if (table) {
    cases = {{"no queue, Notion answering 503", 0, false, 10},
             {"no queue, Notion unreachable", 0, true, 10},
             {"1,500 queued, Notion answering 503", 1500, false, 5},
             {"1,500 queued, Notion unreachable", 1500, true, 5},
             {"an older file of 5 entries and 50 updates, Notion answering 503, then up", 50, false, 3, 5, 4},
             {"an older file of 5 entries and 50 updates, Notion up", 50, false, 0, 5, 6}};
    if (older) cases.erase(cases.begin(), cases.end() - 2);
  } else {
    cases = {{"Notion answering 503", queued, false, kills / 2}, {"Notion unreachable", queued, true, kills - kills / 2}};
  }
  int problems = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) problems += run_case(self, cases[i], seed + static_cast<unsigned>(i), true);
  if (problems > 0) std::printf("FAILED: %d problems (seed %u)\n", problems, seed);
  return problems == 0 ? 0 : 1;
}
