/*
 * Pins down the JSON forms of the program's records: the compact text with its exact key order,
 * the json value form, and the readers that turn stored JSON back into records. Writers are
 * compared with literal text, and the two output forms with each other. Readers run through tables
 * of input and expected outcome, where the exact error text also shows which check came first. A
 * record can be read from an object or from an array of its fields in declared order, so the order
 * of the settings names is part of the format.
 */
#include "state/records.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "state/app_settings.h"

namespace kelvado {
namespace {

using nlohmann::json;

// Turns a writer that appends to a caller's string into one that returns its text. Record is
// deduced from both arguments and they have to agree exactly, so callers pass a fully typed record
// and not a bare braced list.
template <typename Record>
std::string appended(void (*write)(const Record&, std::string&), const Record& record) {
  std::string out;
  write(record, out);
  return out;
}

// ---- Writing ----

TEST(RecordText, TimerStateWritesAllSixFieldsInDeclaredOrder) {
  TimerState idle;
  idle.formatted_time = "00:00:00";
  // Fields without a value are written as null and not left out, so a consumer finds the same six
  // keys in each state.
  EXPECT_EQ(serialize_timer_state(idle),
            R"({"state":"Idle","elapsed_seconds":0.0,"formatted_time":"00:00:00",)"
            R"("current_task":null,"current_description":null,"notion_page_id":null})");

  // The quotes in the title and the line break in the description are there to be escaped; written
  // as they are, they would make the text invalid JSON.
  TimerState paused{TimerStatus::Paused, 12.25, "00:00:12", NotionTask{"t-1", "Write \"docs\""},
                    "line one\nline two", "page-9"};
  EXPECT_EQ(serialize_timer_state(paused),
            R"({"state":"Paused","elapsed_seconds":12.25,"formatted_time":"00:00:12",)"
            R"("current_task":{"id":"t-1","title":"Write \"docs\""},)"
            R"("current_description":"line one\nline two","notion_page_id":"page-9"})");

  TimerState tracking;
  tracking.state = TimerStatus::Tracking;
  tracking.elapsed_seconds = 5;
  EXPECT_EQ(json::parse(serialize_timer_state(tracking))["state"], "Tracking");
  // A whole number of seconds has to keep its fraction. Parsing "5" would give an integer that
  // dumps as "5", so getting "5.0" back proves that the text itself held a float.
  EXPECT_EQ(json::parse(serialize_timer_state(tracking))["elapsed_seconds"].dump(), "5.0");
}

TEST(RecordText, EachRecordInDeclaredOrder) {
  // The tick writer returns an object that carries its text, unlike the writers below, which
  // append to a string and so go through appended().
  EXPECT_EQ(serialize_timer_tick({5.0, "00:00:05", true, false}).text,
            R"({"elapsed_seconds":5.0,"formatted_time":"00:00:05","is_tracking":true,"is_paused":false})");
  EXPECT_EQ(appended(serialize_notion_task, NotionTask{"id1", "Task"}), R"({"id":"id1","title":"Task"})");
  EXPECT_EQ(appended(serialize_notion_database, NotionDatabase{"db", "Time", std::nullopt}),
            R"({"id":"db","title":"Time","icon":null})");
  EXPECT_EQ(appended(serialize_notion_database, NotionDatabase{"db", "Time", "\xE2\x8F\xB1"}),
            "{\"id\":\"db\",\"title\":\"Time\",\"icon\":\"\xE2\x8F\xB1\"}");
  EXPECT_EQ(appended(serialize_notion_property, NotionProperty{"Date", "Date", "date", {}}),
            R"({"id":"Date","name":"Date","type":"date","options":[]})");
  EXPECT_EQ(appended(serialize_notion_property, NotionProperty{"S", "S", "status", {"Running", "Done"}}),
            R"({"id":"S","name":"S","type":"status","options":["Running","Done"]})");
  EXPECT_EQ(appended(serialize_notion_user, NotionUser{"u1", "Ana", std::nullopt}),
            R"({"id":"u1","name":"Ana","email":null})");
  EXPECT_EQ(appended(serialize_history_entry,
                     HistoryEntry{"p1", "Task", "", 3600.0, "2024-05-01", std::nullopt, false}),
            R"({"page_id":"p1","task_title":"Task","description":"","duration":3600.0,)"
            R"("date":"2024-05-01","task":null,"is_paused":false})");
  EXPECT_EQ(appended(serialize_history_entry,
                     HistoryEntry{"p2", "T", "d", 90.5, "x", NotionTask{"t", "T"}, true}),
            R"({"page_id":"p2","task_title":"T","description":"d","duration":90.5,)"
            R"("date":"x","task":{"id":"t","title":"T"},"is_paused":true})");
}

TEST(RecordText, ListsAreArraysAndEmptyListIsBrackets) {
  // An empty list still has to yield a complete array, since an empty string would not parse as
  // JSON.
  EXPECT_EQ(serialize_record_list(std::vector<NotionTask>{}), "[]");
  EXPECT_EQ(serialize_record_list(std::vector<HistoryEntry>{}), "[]");
  EXPECT_EQ(serialize_record_list(std::vector<NotionTask>{{"a", "A"}, {"b", "B"}}),
            R"([{"id":"a","title":"A"},{"id":"b","title":"B"}])");
  EXPECT_EQ(serialize_record_list(std::vector<NotionUser>{{"u", "U", "u@x.org"}}),
            R"([{"id":"u","name":"U","email":"u@x.org"}])");
}

TEST(RecordText, ValueFormHoldsTheSameMembersAsTheText) {
  // Both writers must agree on every field and value; only the key order differs.
  const TimerState state{TimerStatus::Tracking, 1.5e-7, "00:00:00", NotionTask{"t", "T"}, std::nullopt, "p"};
  // The very large and very small numbers in these records are of the sort often written with an
  // exponent. The comparison is exact, so the text has to carry enough digits to parse back to the
  // same double.
  const TimerTick tick{1e16, "x", false, true};
  const NotionDatabase database{"d", "D", std::nullopt};
  const NotionProperty property{"p", "p", "select", {"a"}};
  const NotionUser user{"u", "U", "e"};
  const HistoryEntry entry{"p", "t", "d", 0.00001234, "day", std::nullopt, true};
  EXPECT_EQ(json::parse(serialize_timer_state(state)), to_value(state));
  EXPECT_EQ(json::parse(serialize_timer_tick(tick).text), to_value(tick));
  EXPECT_EQ(json::parse(appended(serialize_notion_database, database)), to_value(database));
  EXPECT_EQ(json::parse(appended(serialize_notion_property, property)), to_value(property));
  EXPECT_EQ(json::parse(appended(serialize_notion_user, user)), to_value(user));
  EXPECT_EQ(json::parse(appended(serialize_history_entry, entry)), to_value(entry));
  // A default json is null and becomes an array only at the first push_back, so a list built by a
  // loop alone would come out as null when it is empty.
  EXPECT_EQ(to_value_list(std::vector<NotionProperty>{}), json::array());
  EXPECT_EQ(to_value(state)["current_description"], nullptr);
  // The comparisons above would still pass if both writers dropped the same field; the fixed sizes
  // catch that. Absent optionals count too, because they are held as null members.
  EXPECT_EQ(to_value(state).size(), 6u);
  EXPECT_EQ(to_value(entry).size(), 7u);
}

TEST(RecordText, NotFiniteFloatsAreNullInBothForms) {
  TimerTick tick{std::numeric_limits<double>::quiet_NaN(), "", false, false};
  EXPECT_EQ(serialize_timer_tick(tick).text, R"({"elapsed_seconds":null,"formatted_time":"","is_tracking":false,"is_paused":false})");
  // The value form has to hold a real null here, not a NaN number that would merely be printed as
  // null.
  EXPECT_TRUE(to_value(tick)["elapsed_seconds"].is_null());
}

// ---- Reading a task ----

struct ReadCase {
  // The text is parsed before the reader sees it, so a repeated key has already collapsed to its
  // last value: with "id" given as "a" and then "b", the reader finds "b".
  const char* input;
  const char* result;  // compact text of the record read, or the error text
};

template <typename Reader, typename Writer>
void expect_reads(const std::vector<ReadCase>& cases, Reader read, Writer write) {
  for (const ReadCase& c : cases) {
    const auto record = read(json::parse(c.input));
    // The condition tests whether reading succeeded, not whether a record is there. With the
    // optional reader a JSON null is a success that holds an empty optional, and the writer has to
    // cope with it. The "error: " prefix keeps failures apart from written records within one
    // expected string.
    const std::string got = record ? write(*record) : "error: " + record.error();
    EXPECT_EQ(got, c.result) << "input: " << c.input;
  }
}

std::string task_text(const std::optional<NotionTask>& task) {
  if (!task) return "none";
  return appended(serialize_notion_task, *task);
}

TEST(NotionTaskReader, ObjectArrayAndOtherValues) {
  // Types are checked on the keys present, in sorted order, before missing fields are looked for:
  // {"title":true} reports the boolean and not the missing id. Missing fields are then reported in
  // declared order, so {} names id. Unknown keys are ignored and names are case-sensitive. In an
  // array the items are read first and the length is judged as they run out: ["a",2,"x"] fails on
  // the 2, not on its three elements.
  expect_reads(
      {
          {R"({"id":"a","title":"A"})", R"({"id":"a","title":"A"})"},
          {R"({"title":"A","id":"a","color":[1,{}]})", R"({"id":"a","title":"A"})"},
          {R"({"id":"a","title":"A","id":"b"})", R"({"id":"b","title":"A"})"},
          {R"({"id":"a"})", "error: missing field `title`"},
          {R"({"title":"A"})", "error: missing field `id`"},
          {R"({})", "error: missing field `id`"},
          {R"({"ID":"a","Title":"A"})", "error: missing field `id`"},
          {R"({"id":5,"title":"A"})", "error: invalid type: integer `5`, expected a string"},
          {R"({"id":null,"title":"A"})", "error: invalid type: null, expected a string"},
          // Both wrong: the key that sorts first decides, whatever the order in the text.
          {R"({"title":true,"id":[]})", "error: invalid type: sequence, expected a string"},
          {R"({"title":true})", "error: invalid type: boolean `true`, expected a string"},
          {R"(["a","A"])", R"({"id":"a","title":"A"})"},
          {R"([])", "error: invalid length 0, expected struct NotionTask with 2 elements"},
          {R"(["a"])", "error: invalid length 1, expected struct NotionTask with 2 elements"},
          {R"(["a","A","x"])", "error: invalid length 3, expected fewer elements in array"},
          {R"(["a",2,"x"])", "error: invalid type: integer `2`, expected a string"},
          {R"(null)", "none"},
          {R"(7)", "error: invalid type: integer `7`, expected struct NotionTask"},
          {R"("a")", R"(error: invalid type: string "a", expected struct NotionTask)"},
          {R"(false)", "error: invalid type: boolean `false`, expected struct NotionTask"},
      },
      optional_notion_task_from_value, task_text);
  // Null stands for "no task" only in the optional reader; the plain one refuses it like other
  // values of the wrong type.
  EXPECT_EQ(notion_task_from_value(nullptr).error(), "invalid type: null, expected struct NotionTask");
}

// ---- Settings ----

AppSettings full_settings() {
  // The strings all differ and neighbouring flags alternate, so two fields swapped by a writer or
  // a reader show up when the record is compared after a round trip.
  AppSettings s;
  s.notion_api_token = "secret_x";
  s.selected_database_id = "db";
  s.start_time_prop = "Start";
  s.end_time_prop = "End";
  s.task_prop = "Task";
  s.person_prop = "Person";
  s.status_prop = "Status";
  s.status_prop_type = "status";
  s.status_running = "Running";
  s.status_stopped = "Done";
  s.track_as_person_id = "u1";
  s.history_filter_person_id = "u2";
  s.optional_task_database_id = "tasks";
  s.default_entry_title = "Work";
  s.stop_on_sleep = true;
  s.stop_on_lock = false;
  s.show_seconds_in_menu_bar = true;
  s.auto_hide_on_start = false;
  s.theme = "dark";
  s.language = "de";
  s.has_completed_onboarding = true;
  s.start_tracking_shortcut = ShortcutConfig{"KeyT", {"Control", "Shift"}};
  // The three shortcuts cover three shapes: with modifiers, with an empty modifier list, and
  // absent. An empty list must not read back as an absent shortcut.
  s.stop_tracking_shortcut = ShortcutConfig{"KeyS", {}};
  s.open_settings_shortcut = std::nullopt;
  return s;
}

TEST(AppSettingsText, AbsentOptionalsAreNullAndAllKeysInDeclaredOrder) {
  AppSettings s;
  s.default_entry_title = "Work";
  s.stop_on_sleep = false;
  s.stop_on_lock = false;
  s.show_seconds_in_menu_bar = false;
  s.auto_hide_on_start = false;
  s.theme = "light";
  s.language = "en";
  // The empty token stays "" while unset optionals become null, so an empty string and an absent
  // value remain distinct. All 24 keys are present even in a nearly empty record.
  EXPECT_EQ(serialize_app_settings(s),
            R"({"notion_api_token":"","selected_database_id":null,"start_time_prop":null,)"
            R"("end_time_prop":null,"task_prop":null,"person_prop":null,"status_prop":null,)"
            R"("status_prop_type":null,"status_running":null,"status_stopped":null,)"
            R"("track_as_person_id":null,"history_filter_person_id":null,)"
            R"("optional_task_database_id":null,"default_entry_title":"Work","stop_on_sleep":false,)"
            R"("stop_on_lock":false,"show_seconds_in_menu_bar":false,"auto_hide_on_start":false,)"
            R"("theme":"light","language":"en","has_completed_onboarding":false,)"
            R"("start_tracking_shortcut":null,"stop_tracking_shortcut":null,"open_settings_shortcut":null})");
}

TEST(AppSettingsText, ShortcutIsKeyThenModifiersInOrderHeld) {
  AppSettings s;
  s.start_tracking_shortcut = ShortcutConfig{"Space", {"Shift", "Alt"}};
  const std::string text = serialize_app_settings(s);
  EXPECT_NE(text.find(R"("start_tracking_shortcut":{"key":"Space","modifiers":["Shift","Alt"]})"),
            std::string::npos)
      << text;
  // "B" before "A" shows that the value form does not sort the modifiers either. They sit in an
  // array, so their order survives, unlike that of the object's keys.
  EXPECT_EQ(shortcut_config_to_value({"K", {"B", "A"}}), json::parse(R"({"key":"K","modifiers":["B","A"]})"));
}

TEST(AppSettingsText, BothFormsReadBackAsTheSameRecord) {
  const AppSettings s = full_settings();
  const json object = json::parse(serialize_app_settings(s));
  EXPECT_EQ(object, app_settings_to_value(s));
  EXPECT_EQ(app_settings_from_value(object).value(), s);

  json array = json::array();
  // Builds the array form by taking the members in the order of the field names, which makes that
  // order the position of each field. The object is const, and operator[] on a const json needs
  // the key to exist, so each name listed must also be one that the writer emits.
  for (std::string_view name : app_settings_field_names) array.push_back(object[std::string(name)]);
  EXPECT_EQ(app_settings_from_value(array).value(), s);
}

TEST(AppSettingsFieldIndex, ExactNamesOnly) {
  for (std::size_t i = 0; i < app_settings_field_count; ++i) {
    EXPECT_EQ(app_settings_field_index(app_settings_field_names[i]), i);
  }
  // A fixed position, counted from 0, because the loop above would still pass if the names were
  // reordered, while arrays in the old order would then be read into the wrong fields.
  EXPECT_EQ(app_settings_field_index("theme"), 18u);
  EXPECT_EQ(app_settings_field_index("Theme"), std::nullopt);
  EXPECT_EQ(app_settings_field_index("theme "), std::nullopt);
  // popup_x may stand beside the settings in an object, as the first case of the object reader
  // shows, but it is not a field and has no position.
  EXPECT_EQ(app_settings_field_index("popup_x"), std::nullopt);
  EXPECT_EQ(app_settings_field_index(""), std::nullopt);
}

// Applies `changes` to the object form of a full record: a null member in `changes` with the
// key prefixed by "-" removes that key; any other member replaces or adds the key.
json settings_object_with(const json& changes) {
  json object = json::parse(serialize_app_settings(full_settings()));
  for (const auto& [key, value] : changes.items()) {
    // Removal needs its own mark because a null is a case in itself: {"-theme":null} leads to a
    // missing field, while {"theme":null} keeps the key and fails on its type. The value given
    // with a removal is ignored.
    if (!key.empty() && key[0] == '-') {
      object.erase(key.substr(1));
    } else {
      object[key] = value;
    }
  }
  return object;
}

TEST(AppSettingsReader, ObjectFormEdgeCases) {
  struct Case {
    const char* changes;
    const char* outcome;  // "ok" or the error text
  };
  // Wrong types come before missing fields: a map as language is reported although theme is gone.
  // Among wrong types the key that sorts first wins, so auto_hide_on_start is named before theme.
  // Missing fields go by declared order instead: stop_on_sleep comes before
  // has_completed_onboarding, although it sorts after it. Only fields that are not optional can be
  // missing. Errors from inside a shortcut are passed on without the name of the setting that held
  // it.
  const Case cases[] = {
      {R"({"popup_x":12,"popup_y":"junk"})", "ok"},
      {R"({"-theme":null})", "missing field `theme`"},
      {R"({"-theme":null,"-notion_api_token":null})", "missing field `notion_api_token`"},
      {R"({"-theme":null,"Theme":"dark"})", "missing field `theme`"},
      {R"({"-has_completed_onboarding":null,"-stop_on_sleep":null})", "missing field `stop_on_sleep`"},
      {R"({"theme":null})", "invalid type: null, expected a string"},
      {R"({"selected_database_id":null})", "ok"},
      {R"({"-selected_database_id":null,"-start_tracking_shortcut":null})", "ok"},
      {R"({"selected_database_id":42})", "invalid type: integer `42`, expected a string"},
      {R"({"stop_on_sleep":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"stop_on_lock":null})", "invalid type: null, expected a boolean"},
      {R"({"theme":1,"auto_hide_on_start":0})", "invalid type: integer `0`, expected a boolean"},
      {R"({"language":{},"-theme":null})", "invalid type: map, expected a string"},
      {R"({"start_tracking_shortcut":null})", "ok"},
      {R"({"start_tracking_shortcut":["KeyT",["Control","Shift"]]})", "ok"},
      {R"({"start_tracking_shortcut":"Ctrl+Shift+T"})",
       R"(invalid type: string "Ctrl+Shift+T", expected struct ShortcutConfig)"},
      {R"({"stop_tracking_shortcut":true})", "invalid type: boolean `true`, expected struct ShortcutConfig"},
      {R"({"start_tracking_shortcut":{"key":"KeyT"}})", "missing field `modifiers`"},
      {R"({"start_tracking_shortcut":{"key":"KeyT","modifiers":"Control"}})",
       R"(invalid type: string "Control", expected a sequence)"},
      {R"({"start_tracking_shortcut":{"key":"KeyT","modifiers":["Control",3]}})",
       "invalid type: integer `3`, expected a string"},
  };
  const AppSettings full = full_settings();
  for (const Case& c : cases) {
    const auto read = app_settings_from_value(settings_object_with(json::parse(c.changes)));
    if (std::string(c.outcome) == "ok") {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a successful read.
      ASSERT_TRUE(read.has_value()) << c.changes << ": " << read.error();
    } else {
      // ASSERT and not EXPECT, because error() on the next line may be asked for only once the
      // read is known to have failed.
      ASSERT_FALSE(read.has_value()) << c.changes;
      EXPECT_EQ(read.error(), c.outcome) << c.changes;
    }
  }
  // Values read are the ones given; removed or null optionals become none.
  const auto none = app_settings_from_object(
      settings_object_with(json::parse(R"({"selected_database_id":null,"-start_tracking_shortcut":null})")));
  EXPECT_EQ(none->selected_database_id, std::nullopt);
  EXPECT_EQ(none->start_tracking_shortcut, std::nullopt);
  EXPECT_EQ(none->theme, full.theme);
  const auto from_array = app_settings_from_object(
      settings_object_with(json::parse(R"({"stop_tracking_shortcut":["KeyQ",["Alt"]]})")));
  // The object and array forms can be mixed: settings held as an object may contain a shortcut
  // written as an array.
  EXPECT_EQ(from_array->stop_tracking_shortcut, (ShortcutConfig{"KeyQ", {"Alt"}}));
}

TEST(AppSettingsReader, ArrayFormAndOtherValues) {
  const json object = json::parse(serialize_app_settings(full_settings()));
  json array = json::array();
  for (std::string_view name : app_settings_field_names) array.push_back(object[std::string(name)]);

  json short_array = array;
  // The item dropped is open_settings_shortcut, which is optional and could be left out of an
  // object. An array has no such leniency: with 23 of 24 items it is refused, since fields are
  // known by position alone.
  short_array.erase(short_array.size() - 1);
  EXPECT_EQ(app_settings_from_value(short_array).error(),
            "invalid length 23, expected struct AppSettings with 24 elements");
  EXPECT_EQ(app_settings_from_value(json::array()).error(),
            "invalid length 0, expected struct AppSettings with 24 elements");

  json long_array = array;
  long_array.push_back("extra");
  EXPECT_EQ(app_settings_from_value(long_array).error(), "invalid length 25, expected fewer elements in array");

  // Items are read from the first; a bad item is reported before the length.
  json bad_item = short_array;
  // Index 14 is stop_on_sleep. This array also has just 23 items, so getting the type error proves
  // that the items are read before the length is judged.
  bad_item[14] = "yes";
  EXPECT_EQ(app_settings_from_value(bad_item).error(), R"(invalid type: string "yes", expected a boolean)");
  json null_required = array;
  null_required[0] = nullptr;
  EXPECT_EQ(app_settings_from_value(null_required).error(), "invalid type: null, expected a string");
  json null_optional = array;
  // Index 1 is selected_database_id, an optional field, so a null in its place means no value; the
  // same null at index 0, the token, is an error.
  null_optional[1] = nullptr;
  EXPECT_EQ(app_settings_from_value(null_optional)->selected_database_id, std::nullopt);

  EXPECT_EQ(app_settings_from_value(json("settings")).error(),
            R"(invalid type: string "settings", expected struct AppSettings)");
  EXPECT_EQ(app_settings_from_value(nullptr).error(), "invalid type: null, expected struct AppSettings");
}

std::string shortcut_text(const ShortcutConfig& shortcut) {
  std::string out;
  serialize_shortcut_config(shortcut, out);
  return out;
}

TEST(ShortcutConfigReader, StoredValueForms) {
  // The rules match those for tasks, with a list as the second field. An empty key and an empty
  // modifier list are both accepted, since the reader checks types and not whether the shortcut
  // makes sense. With {"key":1,"modifiers":"x"} both members are wrong, and key is reported
  // because it sorts first.
  expect_reads(
      {
          {R"({"key":"KeyT","modifiers":["Control","Shift"]})", R"({"key":"KeyT","modifiers":["Control","Shift"]})"},
          {R"({"modifiers":[],"key":"","extra":1})", R"({"key":"","modifiers":[]})"},
          {R"(["F5",["Super"]])", R"({"key":"F5","modifiers":["Super"]})"},
          {R"({"modifiers":["Alt"]})", "error: missing field `key`"},
          {R"({})", "error: missing field `key`"},
          {R"({"Key":"K","modifiers":[]})", "error: missing field `key`"},
          {R"({"key":"K"})", "error: missing field `modifiers`"},
          {R"({"key":1,"modifiers":"x"})", "error: invalid type: integer `1`, expected a string"},
          {R"({"key":"K","modifiers":null})", "error: invalid type: null, expected a sequence"},
          {R"([])", "error: invalid length 0, expected struct ShortcutConfig with 2 elements"},
          {R"(["K"])", "error: invalid length 1, expected struct ShortcutConfig with 2 elements"},
          {R"(["K",[],"x"])", "error: invalid length 3, expected fewer elements in array"},
          {R"([["K"],[]])", "error: invalid type: sequence, expected a string"},
          {R"(null)", "error: invalid type: null, expected struct ShortcutConfig"},
          {R"("Ctrl+K")", R"(error: invalid type: string "Ctrl+K", expected struct ShortcutConfig)"},
          {R"(3)", "error: invalid type: integer `3`, expected struct ShortcutConfig"},
      },
      shortcut_config_from_value, shortcut_text);
  // The first value() proves that the read succeeded; the empty optional inside it is the result,
  // meaning that no shortcut is set.
  EXPECT_EQ(optional_shortcut_config_from_value(nullptr).value(), std::nullopt);
}

}  // namespace
}  // namespace kelvado
