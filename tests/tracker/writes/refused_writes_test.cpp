// Writes that Notion refuses for a while (a property renamed, access lost, a database read that
// fails): never dropped, kept as refused with Notion's error, retried at each start and after
// each settings save but not in the background, and reported to the pages.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "notion/notion_service.h"
#include "shell/runtime.h"
#include "tracker/writes/write_notices.h"
#include "tracker/writes/write_queue_file.h"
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

namespace kelvado {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TrackerTest;

class MendedRefusals : public TrackerTest {
 protected:
  // Saves the settings as Settings would, with the time database `database` mapped so.
  void save_mapping(const std::string& database, const std::string& start, const std::string& end) {
    json settings = app.invoke_ok("settings_load");
    settings["selected_database_id"] = database;
    settings["start_time_prop"] = start;
    settings["end_time_prop"] = end;
    settings["status_prop"] = "Status";
    settings["status_prop_type"] = "status";
    settings["status_running"] = "Running";
    settings["status_stopped"] = "Done";
    ASSERT_TRUE(app.invoke("settings_save", {{"settings", settings}}));
  }
};

// "Start" renamed "Begin" and "End" renamed "Finish" in Notion: the stop of an entry already made
// and the next creation are refused and kept. Once the user maps the new names in Settings, both
// land under them; a refused write of a database that is not mapped keeps what it had, refused.
TEST_F(MendedRefusals, ARenameMappedInSettingsLandsTheKeptCreationAndStop) {
  server.add_database({{"id", "db-2"},
                       {"title", json::array()},
                       {"properties", {{"Name", {{"type", "title"}}}, {"Status", {{"type", "status"}}}}}});
  ASSERT_EQ(app.invoke("timer_start", start_args({{"description", "made"}})), CommandResult("null"));
  const std::string made = wait_for_page_id();
  settle();
  server.rename_property("db-1", "Start", "Begin");
  server.rename_property("db-1", "End", "Finish");
  app.invoke_ok("timer_stop", end_args());
  settle();
  ASSERT_EQ(app.invoke("timer_start", start_args({{"description", "kept"}})), CommandResult("null"));
  settle();
  app.invoke_ok("timer_stop", end_args());
  ASSERT_EQ(app.invoke("timer_start", start_args({{"description", "elsewhere"}, {"databaseId", "db-2"}})),
            CommandResult("null"));
  settle();
  app.invoke_ok("timer_stop", end_args());
  settle();
  ASSERT_EQ(creations().size(), 2u);
  ASSERT_EQ(updates().size(), 1u);
  for (const auto& row : creations()) EXPECT_TRUE(row.refused) << row.entry.title;
  EXPECT_NE(updates()[0].refused.value_or("").find("End is not a property that exists."), std::string::npos);

  save_mapping("db-1", "Begin", "Finish");
  auto landed = [&] {
    const auto kept = page_titled("kept");
    return kept && page_status((*kept)["id"]) == "Done" && page_date((*kept)["id"], "Finish") &&
           page_status(made) == "Done" && page_date(made, "Finish");
  };
  ASSERT_TRUE(testing::eventually(landed)) << json(server.pages()).dump(2);
  settle();
  const std::string kept = (*page_titled("kept"))["id"];
  EXPECT_TRUE(page_date(kept, "Begin").has_value()) << "the creation kept its start";
  EXPECT_TRUE(updates().empty());
  const auto left = creations();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].entry.title, "elsewhere");
  EXPECT_EQ(left[0].entry.mapping.start_time_prop, "Start") << "a write of another database took this mapping";
  EXPECT_NE(left[0].refused.value_or("").find("Start is not a property that exists."), std::string::npos);
}

// A page moved to Notion's trash while its clock runs: Notion refuses the stop as it refuses any
// edit there. The pages hear that the entry's page is in the trash, named by its title, not that
// the mapping is wrong; the stop stays kept and lands once the user restores the page.
TEST_F(MendedRefusals, AStopOfAPageInNotionsTrashIsSaidAsSuchAndKept) {
  ASSERT_EQ(app.invoke("timer_start", start_args({{"description", "Trashed work"}})), CommandResult("null"));
  const std::string page = wait_for_page_id();
  settle();
  server.trash_page(page);
  app.invoke_ok("timer_stop", end_args());
  settle();

  const auto errors = events("notion-sync-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload["kind"], "page_in_trash");
  EXPECT_EQ(errors[0].payload["entry"], "Trashed work");
  EXPECT_NE(errors[0].payload["error"].get<std::string>().find("Can't edit block that is archived"), std::string::npos);
  const auto refused = events(kRefusedWritesEvent);
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.back().payload, errors[0].payload) << "the waiting notice says the same";
  ASSERT_EQ(updates().size(), 1u);
  EXPECT_TRUE(updates()[0].refused.has_value());

  server.trash_page(page, false);
  save_mapping("db-1", "Start", "End");
  ASSERT_TRUE(testing::eventually([&] { return page_status(page) == "Done" && page_date(page, "End"); }));
  settle();
  EXPECT_TRUE(updates().empty());
  EXPECT_EQ(events(kRefusedWritesEvent).back().payload, nullptr);
}

}  // namespace
}  // namespace kelvado
