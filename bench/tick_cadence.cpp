// Tick cadence while Notion hangs: a clock runs on the headless shell while twenty page
// creations (and the run's own) wait on a fake Notion server that answers only after a long
// delay. Prints the spacing of the "timer-tick" events: median and worst case.
//
//   tick_cadence [seconds to measure, default 10] [hung creations, default 20]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "notion/notion_pace.h"
#include "notion/notion_service.h"
#include "app/app_state.h"
#include "shell/runtime.h"
#include "support/fake_notion_server.h"
#include "support/test_app.h"

namespace {

using namespace std::chrono_literals;
using kelvado::testing::FakeNotionServer;
using kelvado::testing::FakeReply;
using kelvado::testing::TestApp;
using kelvado::testing::TestAppOptions;

kelvado::Task<void> hung_creation(std::shared_ptr<kelvado::NotionService> notion, int number) {
  kelvado::PendingCreate entry;
  entry.title = "load " + std::to_string(number);
  entry.mapping.database_id = "db-1";
  (void)co_await notion->create_entry(entry);
}

double milliseconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

}  // namespace

int main(int argc, char** argv) {
  // The fake Notion server takes any pace.
  kelvado::set_default_notion_pace(kelvado::kUnpacedNotion);
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  const int hung = argc > 2 ? std::max(0, std::atoi(argv[2])) : 20;

  FakeNotionServer server;
  // Longer than the measurement, so every creation hangs throughout.
  server.reply_always("POST", "/v1/pages", FakeReply::standard().delay(std::chrono::seconds(seconds + 5)));
  TestApp app(TestAppOptions{.notion_base_url = server.base_url()});
  auto notion = app.app->state()->notion_service;
  for (int i = 0; i < hung; ++i) app.app->spawn(hung_creation(notion, i));
  // Each creation reads the database first, then posts.
  if (!server.wait_for_requests(static_cast<std::size_t>(2 * hung), 10s)) {
    std::fprintf(stderr, "the creations did not reach the fake server\n");
    return 1;
  }

  const nlohmann::json start = {{"defaultTitle", "Bench"}, {"databaseId", "db-1"}, {"startTimeProp", "Start"}};
  if (!app.invoke("timer_start", start)) {
    std::fprintf(stderr, "timer_start failed\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  auto ticks = app.shell->events_named("timer-tick");
  (void)app.invoke("timer_stop", nlohmann::json::object());

  std::vector<double> spacing;
  for (std::size_t i = 1; i < ticks.size(); ++i) spacing.push_back(milliseconds(ticks[i].at - ticks[i - 1].at));
  if (spacing.empty()) {
    std::fprintf(stderr, "fewer than two ticks in %d s\n", seconds);
    return 1;
  }
  std::sort(spacing.begin(), spacing.end());
  const double median = spacing.size() % 2 == 1
                            ? spacing[spacing.size() / 2]
                            : (spacing[spacing.size() / 2 - 1] + spacing[spacing.size() / 2]) / 2.0;
  std::printf("tick cadence with %d hung creations over %d s: %zu ticks, spacing median %.1f ms, worst %.1f ms\n",
              hung, seconds, ticks.size(), median, spacing.back());
  return 0;
}
