// Writes that Notion refuses for a while (a property renamed, access lost, a database read that
// fails): never dropped, kept as refused with Notion's error, retried at each start and after
// each settings save but not in the background, and reported to the pages.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "services/notion_service.h"
#include "services/write_queue_file.h"
#include "support/tracker_fixture.h"

namespace kelvado {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeReply;
using testing::TrackerTest;

// What a clock start, a settings save and a program start each bring: one more attempt at the
// refused creation and the refused stop write, none in the background between them; once
// Notion takes them, both entries are complete.
TEST(RefusedWrites, ARefusedWriteIsKeptAndRetriedAtEachStartAndSettingsSave) {
  testing::FakeNotionServer server;
  TrackerTest::add_time_database(server);
  testing::TempDir folder;
  const json access_lost = testing::notion_error(404, "object_not_found");
  std::string stopped_page;
  auto attempts = [&] {
    return std::pair{server.requests_to("POST", "/v1/pages").size(),
                     server.requests_to("PATCH", "/v1/pages/" + stopped_page).size()};
  };
  {
    testing::TestApp first{{.notion_base_url = server.base_url(), .data_dir = folder.path()}};
    testing::keep_queues(first);
    auto notion = first.app->state()->notion_service;
    auto tracker = first.app->state()->time_tracker;
    first.app->spawn(TimeTracker::retry_in_background(first.app, notion, tracker, 30ms, 60ms));

    ASSERT_TRUE(first.invoke("timer_start", TrackerTest::start_args({{"description", "stopped"}})));
    auto page_known = [&] { return first.invoke_ok("timer_get_state")["notion_page_id"].is_string(); };
    ASSERT_TRUE(testing::eventually(page_known));
    stopped_page = first.invoke_ok("timer_get_state")["notion_page_id"];
    server.reply_always("PATCH", "*", FakeReply::json(404, access_lost));
    server.reply_always("POST", "/v1/pages", FakeReply::json(400, testing::notion_error(400, "validation_error")));
    testing::CapturedOutput output;
    ASSERT_TRUE(first.invoke("timer_stop", TrackerTest::end_args()));
    ASSERT_TRUE(first.invoke("timer_start", TrackerTest::start_args({{"description", "created"}})));
    ASSERT_TRUE(first.invoke("timer_stop", TrackerTest::end_args()));
    ASSERT_TRUE(block_on(first.app->runtime(), TimeTracker::wait_for_writes(tracker, 30s)));
    const std::string printed = output.take();
    EXPECT_NE(printed.find("[notion] ERROR stopping (queued for retry): Update failed: "), std::string::npos);
    EXPECT_NE(printed.find("[notion] ERROR creating page (queued for retry): Notion API error: "), std::string::npos);
    EXPECT_GE(first.shell->events_named("notion-sync-error").size(), 2u);

    // The background loop leaves them be.
    const auto refused_once = attempts();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(attempts(), refused_once) << "a refused write was retried in the background";
    const auto creates = testing::write_rows(first, WriteKind::Creation);
    const auto updates = testing::write_rows(first, WriteKind::Update);
    const auto queued =
        std::pair{creates.size() == 1 && creates[0].refused && creates[0].refused->find("validation_error") != std::string::npos,
                  updates.size() == 1 && updates[0].refused && updates[0].refused->find("object_not_found") != std::string::npos};
    EXPECT_TRUE(queued.first) << "the creation is not kept as refused with Notion's error";
    EXPECT_TRUE(queued.second) << "the stop write is not kept as refused with Notion's error";

    // A settings save brings one more attempt at each.
    const auto events_before = first.shell->events_named("notion-sync-error").size();
    ASSERT_TRUE(first.invoke("settings_save", {{"settings", json::parse(first.invoke_ok("settings_load").dump())}}));
    ASSERT_TRUE(testing::eventually([&] {
      return attempts() == std::pair{refused_once.first + 1, refused_once.second + 1};
    })) << attempts().first << " " << attempts().second;
    EXPECT_TRUE(first.shell->wait_for_events("notion-sync-error", events_before + 2, 30s));

    // So does a clock start (its own creation is refused too, and kept).
    ASSERT_TRUE(first.invoke("timer_start", TrackerTest::start_args({{"description", "third"}})));
    ASSERT_TRUE(first.invoke("timer_stop", TrackerTest::end_args()));
    ASSERT_TRUE(block_on(first.app->runtime(), TimeTracker::wait_for_writes(tracker, 30s)));
    EXPECT_EQ(attempts().second, refused_once.second + 2);
    block_on(first.app->runtime(),
             TimeTracker::finish_writes(first.app, notion, tracker, std::chrono::steady_clock::now() + 1s));
  }
  const json kept = testing::read_json_file(folder.path() / std::string(kWriteQueueFileName));
  ASSERT_EQ(kept["pending_creates"].size(), 2u) << kept.dump(2);
  ASSERT_EQ(kept["pending_updates"].size(), 1u) << kept.dump(2);
  EXPECT_TRUE(kept["pending_updates"][0]["refused"].is_string()) << kept.dump(2);

  // Access is back; the next program start completes every entry without a clock start.
  server.clear_replies();
  testing::TestApp second{{.notion_base_url = server.base_url(), .data_dir = folder.path()}};
  testing::keep_queues(second);
  second.app->spawn(TimeTracker::retry_in_background(second.app, second.app->state()->notion_service,
                                                     second.app->state()->time_tracker, 10min, 10min));
  auto complete = [&] {
    const auto pages = server.pages();
    return pages.size() == 3 && std::ranges::all_of(pages, [](const json& page) {
             return page["properties"]["Status"]["status"]["name"] == "Done" && page["properties"].contains("End");
           });
  };
  EXPECT_TRUE(testing::eventually(complete, 10s)) << json(server.pages()).dump(2);
}

// The database read before a creation fails for a moment: the creation is not sent under a
// guessed title name (which Notion would refuse for good) but waits and is made under the
// database's own title property.
TEST_F(TrackerTest, ACreationWaitsWhenTheDatabaseCannotBeReadForAMoment) {
  server.add_database({{"id", "db-1"},
                       {"object", "database"},
                       {"title", json::array()},
                       {"properties",
                        {{"Task", {{"type", "title"}}},
                         {"Start", {{"type", "date"}}},
                         {"End", {{"type", "date"}}},
                         {"Status", {{"type", "status"}}}}}});
  server.reply("GET", "/v1/databases/db-1", FakeReply::json(503, testing::notion_error(503, "service_unavailable")));
  ASSERT_EQ(app.invoke("timer_start", start_args({{"description", "titled"}})), CommandResult("null"));
  settle();
  EXPECT_TRUE(server.requests_to("POST", "/v1/pages").empty()) << "sent under a guessed title property";
  EXPECT_TRUE(creations().size() == 1 && !creations()[0].refused);
  app.invoke_ok("timer_stop", end_args());
  ASSERT_TRUE(run(TimeTracker::replay_queues(app.app, app.app->state()->notion_service, tracker())));
  settle();
  ASSERT_EQ(server.pages().size(), 1u);
  const json page = server.pages()[0];
  ASSERT_TRUE(page["properties"].contains("Task")) << page.dump(2);
  EXPECT_EQ(page["properties"]["Status"]["status"]["name"], "Done");
}

}  // namespace
}  // namespace kelvado
