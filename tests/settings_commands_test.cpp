/*
 * Runs the settings_load and settings_save commands and checks what they leave in the reply, the
 * settings file, the service's token and the settings-updated event. Where stored state matters, a
 * test seeds the file first, then invokes a command and reads the file directly, so that an error
 * in loading cannot hide one in saving. A save that fails to reach the file changes neither token
 * nor event, though the store's memory already has the new values. The last test leaves the
 * commands aside and checks how the service trims a token.
 */
#include "commands/settings_commands.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "lib/dispatcher.h"

#include "shell/invocation.h"
#include "app/app_state.h"
#include "support/test_app.h"

namespace kelvado {
namespace {

using nlohmann::json;
using testing::TestApp;

// Shows what the store holds in memory, which after a failed write differs from the file.
json load(TestApp& test) { return test.invoke_ok("settings_load"); }

// Bypasses the store. A missing or malformed file makes the parse throw, which fails the test
// instead of passing for empty settings.
json read_file_json(const std::filesystem::path& path) {
  std::ifstream file(path);
  return json::parse(file);
}

// Every field except open_settings_shortcut differs from its default, so a field lost on the way
// shows up in a comparison. The token has white space around it for the trimming check, and one
// shortcut has no modifiers.
AppSettings every_field_set() {
  AppSettings s;
  s.notion_api_token = "  secret_abc \n";
  s.selected_database_id = "db1";
  s.start_time_prop = "Start";
  s.end_time_prop = "End";
  s.task_prop = "Task";
  s.person_prop = "Person";
  s.status_prop = "Status";
  s.status_prop_type = "select";
  s.status_running = "Running";
  s.status_stopped = "Done";
  s.track_as_person_id = "user-1";
  s.history_filter_person_id = "user-2";
  s.optional_task_database_id = "db2";
  s.default_entry_title = "Work";
  s.stop_on_sleep = false;
  s.stop_on_lock = false;
  s.show_seconds_in_menu_bar = false;
  s.auto_hide_on_start = false;
  s.theme = "ocean";
  s.language = "de";
  s.has_completed_onboarding = true;
  s.start_tracking_shortcut = ShortcutConfig{"K", {"Ctrl", "Shift"}};
  s.stop_tracking_shortcut = ShortcutConfig{"S", {}};
  s.open_settings_shortcut = std::nullopt;
  return s;
}

TEST(SettingsCommandsTest, FirstStartGivesTheDefaultsAndWritesNothing) {
  TestApp test;
  const json expected = json::parse(R"({
    "notion_api_token": "", "selected_database_id": null, "start_time_prop": null, "end_time_prop": null,
    "task_prop": null, "person_prop": null, "status_prop": null, "status_prop_type": null,
    "status_running": null, "status_stopped": null, "track_as_person_id": null,
    "history_filter_person_id": null, "optional_task_database_id": null, "default_entry_title": "",
    "stop_on_sleep": true, "stop_on_lock": true, "show_seconds_in_menu_bar": true,
    "auto_hide_on_start": true, "theme": "default", "language": "en", "has_completed_onboarding": false,
    "start_tracking_shortcut": null, "stop_tracking_shortcut": null, "open_settings_shortcut": null})");
  auto reply = test.invoke("settings_load");
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(*reply), expected);
  // The record's own defaults are the ones a first start reads.
  EXPECT_EQ(app_settings_to_value(AppSettings{}), expected);
  // Parsed objects compare equal whatever their key order, so the order of the first fields is
  // checked on the raw text.
  EXPECT_TRUE(reply->starts_with(R"({"notion_api_token":"","selected_database_id":null,)")) << *reply;
  // A write might follow the reply, so the file is looked for only after a pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_FALSE(std::filesystem::exists(test.settings_file()));
}

// A bad value costs only its own field: stop_on_sleep is a real boolean and keeps its stored false
// among the wrong types.
TEST(SettingsCommandsTest, StoredValuesOfTheWrongTypeGiveTheDefaults) {
  TestApp test;
  test.write_settings_file({
      {"notion_api_token", 42},
      {"selected_database_id", false},
      {"stop_on_lock", "false"},
      {"stop_on_sleep", false},
      {"theme", 5},
      {"language", nullptr},
      {"has_completed_onboarding", "true"},
      {"start_tracking_shortcut", {{"key", "K"}}},
      {"stop_tracking_shortcut", json::array({"S", json::array({"Alt"})})},
      {"open_settings_shortcut", json::array({"S"})},
  });
  const json s = load(test);
  EXPECT_EQ(s["notion_api_token"], "");
  EXPECT_EQ(s["selected_database_id"], nullptr);
  // The text "false" is not converted to a boolean, so the default true stands.
  EXPECT_EQ(s["stop_on_lock"], true);
  EXPECT_EQ(s["stop_on_sleep"], false);
  EXPECT_EQ(s["theme"], "default");
  EXPECT_EQ(s["language"], "en");
  EXPECT_EQ(s["has_completed_onboarding"], false);
  EXPECT_EQ(s["start_tracking_shortcut"], nullptr);
  // A shortcut stored as an array is read by position, key first and then modifiers. The
  // one-element array and the key without modifiers are incomplete and give null.
  EXPECT_EQ(s["stop_tracking_shortcut"], json({{"key", "S"}, {"modifiers", {"Alt"}}}));
  EXPECT_EQ(s["open_settings_shortcut"], nullptr);
}

TEST(SettingsCommandsTest, SaveThenLoadRoundTripsEveryFieldAndTrimsOnlyTheServiceToken) {
  TestApp test;
  // These keys are not part of the settings record; a save that replaced the whole file would lose
  // them.
  test.write_settings_file({{"popup_x", -800}, {"popup_y", 200}});
  const AppSettings saved = every_field_set();
  auto reply = test.invoke("settings_save", {{"settings", json::parse(serialize_app_settings(saved))}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "null");

  // Trimming applies to the service's copy alone: a load still returns the spaces and the line
  // break around the token.
  EXPECT_EQ(load(test), json::parse(serialize_app_settings(saved)));
  EXPECT_EQ(test.app->state()->notion_service->token(), "secret_abc");

  const json file = read_file_json(test.settings_file());
  EXPECT_EQ(file["notion_api_token"], "  secret_abc \n");  // stored exactly as sent
  EXPECT_EQ(file["open_settings_shortcut"], nullptr);
  EXPECT_EQ(file["start_tracking_shortcut"], json({{"key", "K"}, {"modifiers", {"Ctrl", "Shift"}}}));
  EXPECT_EQ(file["popup_x"], -800);  // the popup's place survives a settings save
  EXPECT_EQ(file["popup_y"], 200);

  auto events = test.shell->events_named("settings-updated");
  ASSERT_EQ(events.size(), 1u);
  // The event carries no values, so a listener has to load the settings to learn what changed.
  EXPECT_EQ(events[0].payload_json, "null");
}

// One field is left out and another sent as null. Both are accepted, and both end up as an
// explicit null in the file.
TEST(SettingsCommandsTest, OptionalFieldsMayBeAbsentAndAreStoredAsNull) {
  TestApp test;
  json settings = json::parse(serialize_app_settings(every_field_set()));
  settings.erase("selected_database_id");
  settings["status_prop_type"] = nullptr;
  ASSERT_TRUE(test.invoke("settings_save", {{"settings", settings}}));
  const json file = read_file_json(test.settings_file());
  EXPECT_EQ(file["selected_database_id"], nullptr);
  EXPECT_EQ(file["status_prop_type"], nullptr);
  EXPECT_EQ(load(test)["selected_database_id"], nullptr);
}

// Mode 0400 blocks opening the existing file for writing but still allows reading it. The test
// therefore needs an ordinary user, since root passes such permission checks, and a save that
// writes to that file itself rather than renaming a new one over it.
TEST(SettingsCommandsTest, AnUnwritableFileFailsTheSaveWithoutEventAndKeepsTheToken) {
  TestApp test;
  test.write_settings_file({{"notion_api_token", "old"}});
  // Gives the service a known token, so that the check below can tell a kept token from one that
  // was never set.
  test.app->state()->notion_service->set_token("old");
  ::chmod(test.settings_file().c_str(), 0400);
  AppSettings s = every_field_set();
  auto reply = test.invoke("settings_save", {{"settings", json::parse(serialize_app_settings(s))}});
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("settings.json"), std::string::npos) << reply.error();
  EXPECT_TRUE(test.shell->events_named("settings-updated").empty());
  EXPECT_EQ(test.app->state()->notion_service->token(), "old");
  EXPECT_EQ(load(test)["theme"], "ocean");  // the new values stay in the store's memory
}

TEST(SettingsCommandsTest, AStoreThatCannotBeOpenedIsTheErrorOfBothCommands) {
  TestApp test;
  // The parent must exist first, or the stream below could not create its file. With a plain file
  // in the data folder's place, nothing can be opened beneath that path.
  std::filesystem::create_directories(test.data_dir().parent_path());
  std::ofstream(test.data_dir()) << "not a folder";
  auto loaded = test.invoke("settings_load");
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("settings.json"), std::string::npos);
  auto saved = test.invoke("settings_save", {{"settings", json::parse(serialize_app_settings(every_field_set()))}});
  ASSERT_FALSE(saved);
  // The save fails before the new token reaches the service.
  EXPECT_EQ(test.app->state()->notion_service->token(), "");
}

TEST(SettingsCommandsTest, ALaterSaveIsNeverOverwrittenByAnEarlierOne) {
  TestApp test;
  AppSettings earlier = every_field_set();
  earlier.theme = "forest";
  AppSettings later = every_field_set();
  later.theme = "ocean";
  later.notion_api_token = "later-token";
  earlier.notion_api_token = "earlier-token";
  // Runs one save to its end under a sequence number set by hand. The late arrival of an older
  // save is thus reproduced without threads or timing.
  auto save = [&](const AppSettings& settings, uint64_t sequence) {
    auto deliver = [&](Invocation invocation) {
      invocation.sequence = sequence;
      // Inside a lambda a failed assertion leaves only the lambda, not the test.
      ASSERT_TRUE(dispatch_command(test.app, invocation));
    };
    auto result = invoke_and_wait(deliver, "settings_save", {{"settings", json::parse(serialize_app_settings(settings))}},
                                  "settings", std::chrono::seconds(10));
    // The outer value tells whether a reply came at all, the inner one whether the command
    // succeeded.
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(*result);
    EXPECT_EQ(**result, "null");
  };
  save(later, 10);
  // The outdated save is still answered with success, but it changes neither settings nor token
  // and sends no second event.
  save(earlier, 9);  // arrived first, ran last
  EXPECT_EQ(load(test)["theme"], "ocean");
  EXPECT_EQ(read_file_json(test.settings_file())["theme"], "ocean");
  EXPECT_EQ(test.app->state()->notion_service->token(), "later-token");
  EXPECT_EQ(test.shell->events_named("settings-updated").size(), 1u);
}

TEST(NotionServiceTokenTest, SetTokenTrimsUnicodeWhiteSpace) {
  NotionService service("http://127.0.0.1:9/v1");
  EXPECT_EQ(service.token(), "");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  abc  ", "abc"},
      {"\t\r\nabc\n", "abc"},
      {"\u00a0\u2003abc\u3000", "abc"},  // no-break space, em space, ideographic space
      {"a b", "a b"},
      {"   ", ""},
      {"\u00e9t\u00e9", "\u00e9t\u00e9"},
  };
  // One service takes all the cases in turn, so the blank token must really replace the "a b"
  // before it. White space inside a token stays, and the accented letters show that bytes of a
  // longer UTF-8 character are not mistaken for space.
  for (const auto& [given, kept] : cases) {
    service.set_token(given);
    EXPECT_EQ(service.token(), kept) << given;
  }
}

}  // namespace
}  // namespace kelvado
