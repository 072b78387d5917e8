// The tracker's tests against a time database that others write to as well (colleagues, other
// runs, copies made by hand): requests with short limits, the background retry, whole runs and
// the pages they left.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/tracker_fixture.h"

namespace kelvado::testing {

// A request may be carried out until 5 s after its sending (in place of two minutes), with no
// stall limit of its own. On a loaded machine, more so under the sanitizers, the fake server can
// leave a request unread for longer than a second or two; with shorter limits the client gave
// up on creations that had never reached it, which the cases would take for the program's doing.
inline constexpr HttpClientOptions kShortLimits{.connect_timeout = std::chrono::seconds(2),
                                                .stall_timeout = std::chrono::seconds(5),
                                                .total_timeout = std::chrono::seconds(5)};
inline constexpr const char* kBot = "bot-0000";  // the fake server's own bot user
inline constexpr const char* kColleague = "user-colleague";

class SharedDatabaseTest : public TrackerTest {
 public:
  // The background retry, quick, as the setup hook starts it.
  void retry_in_background() {
    using namespace std::chrono_literals;
    app.app->spawn(TimeTracker::retry_in_background(app.app, app.app->state()->notion_service, tracker(), 50ms, 100ms));
  }

  // One run of `title` with the start arguments `extra`: started, its creation answered `reply`
  // (the server's default when none), stopped. The span of its stop.
  Span one_run(const std::string& title, const nlohmann::json& extra, std::optional<FakeReply> reply = std::nullopt) {
    if (reply) server.reply("POST", "/v1/pages", *reply);
    nlohmann::json args = start_args(extra);
    args["description"] = title;
    EXPECT_EQ(app.invoke("timer_start", args), CommandResult("null"));
    settle();
    const auto from = std::chrono::system_clock::now();
    app.invoke_ok("timer_stop", end_args());
    const Span stopped{from, std::chrono::system_clock::now()};
    settle();
    return stopped;
  }

  // The pages titled `title` that are not in the trash, oldest first.
  std::vector<nlohmann::json> live_pages(const std::string& title) const {
    std::vector<nlohmann::json> found;
    for (auto& page : server.pages()) {
      if (title_of(page) == title && page.value("archived", nlohmann::json(false)) != nlohmann::json(true)) {
        found.push_back(page);
      }
    }
    return found;
  }

 protected:
  SharedDatabaseTest() : TrackerTest(kShortLimits) {}
};

}  // namespace kelvado::testing
