/*
 * Checks how a command name and its JSON arguments become a call or an error text. Some tests give
 * an Invocation built by hand straight to the argument readers; the others send a whole call
 * through TestApp::invoke and compare the JSON text or the error that comes back. Where a call is
 * refused for a bad argument, the file, events or store are also looked at, to show that it left
 * nothing behind.
 */
#include "lib/dispatcher.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/command_args.h"
#include "shell/invocation.h"
#include "shell/store.h"
#include "support/test_app.h"

namespace kelvado {
namespace {

using nlohmann::json;
using testing::TestApp;

// Sets just the name and the arguments. The name matters even when no command runs, because the
// readers quote it in their errors.
Invocation invocation_of(std::string command, json args) {
  Invocation invocation;
  invocation.command = std::move(command);
  invocation.args = std::move(args);
  return invocation;
}

TEST(DispatcherTest, NamesMatchExactlyOrAreNotFound) {
  TestApp test;
  EXPECT_TRUE(test.invoke("settings_load").has_value());
  // One name each for wrong case, trailing space, leading space, a mere prefix and an unknown
  // word. The error repeats the name unchanged, spaces included.
  for (const char* name : {"Settings_load", "settings_load ", " settings_load", "settings", "no_such_command"}) {
    auto result = test.invoke(name);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), "Command " + std::string(name) + " not found");
  }
}

TEST(DispatcherTest, EveryCommandInTheTableIsNamedOnce) {
  // The set drops duplicates, so a table of 24 entries with one name repeated would give 23. The
  // number has to change along with the table.
  std::set<std::string_view> names(kCommandNames.begin(), kCommandNames.end());
  EXPECT_EQ(names.size(), 24u);
}

TEST(DispatcherTest, ArgumentErrorTexts) {
  struct Case {
    const char* key;
    json args;
    std::string expected;
  };
  // For a required string an absent key and a key holding null are both refused, but with
  // different texts; a wrong type also shows the value it found.
  const std::vector<Case> cases = {
      {"databaseId", json::object(),
       "invalid args `databaseId` for command `timer_start`: command timer_start missing required key databaseId"},
      {"databaseId", {{"databaseId", nullptr}},
       "invalid args `databaseId` for command `timer_start`: invalid type: null, expected a string"},
      {"databaseId", {{"databaseId", 5}},
       "invalid args `databaseId` for command `timer_start`: invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    auto read = arg_string(invocation_of("timer_start", c.args), c.key);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.expected);
  }
}

TEST(DispatcherTest, I32ReaderRefusesFractionsAndOutOfRange) {
  struct Case {
    json value;
    std::optional<int32_t> expected;
  };
  // Both ends of the range are accepted and -2147483649, one below, is refused. The JSON type
  // counts as well as the value: 100.0 is whole but stored as a floating-point number, so it is
  // refused.
  const std::vector<Case> cases = {
      {0, 0}, {-1, -1}, {2147483647, 2147483647}, {-2147483648LL, INT32_MIN},
      {1.5, std::nullopt}, {3000000000LL, std::nullopt}, {-2147483649LL, std::nullopt},
      {100.0, std::nullopt}, {"10", std::nullopt}, {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = arg_i32(invocation_of("save_popup_position", {{"x", c.value}}), "x");
    if (c.expected) {
      ASSERT_TRUE(read) << c.value.dump();
      EXPECT_EQ(*read, *c.expected);
    } else {
      ASSERT_FALSE(read) << c.value.dump();
      EXPECT_TRUE(read.error().starts_with("invalid args `x` for command `save_popup_position`: ")) << read.error();
    }
  }
}

TEST(DispatcherTest, OptionalReadersTakeMissingAndNullAsNone) {
  const auto missing = invocation_of("timer_stop", json::object());
  const auto null = invocation_of("timer_stop", {{"endTimeProp", nullptr}, {"task", nullptr}, {"flag", nullptr}});
  for (const auto* invocation : {&missing, &null}) {
    // The * opens the reader's result, which must be a success; the value inside is itself an
    // optional, and that one is empty.
    EXPECT_EQ(*arg_optional_string(*invocation, "endTimeProp"), std::nullopt);
    EXPECT_EQ(*arg_optional_task(*invocation, "task"), std::nullopt);
    EXPECT_EQ(*arg_optional_bool(*invocation, "flag"), std::nullopt);
  }
  // Optional does not mean lenient: a value of the wrong type is still an error, and one element
  // that is not a string fails the whole list.
  auto wrong = invocation_of("timer_stop", {{"endTimeProp", 1}, {"showSeconds", "true"}});
  EXPECT_FALSE(arg_optional_string(wrong, "endTimeProp"));
  EXPECT_FALSE(arg_bool(wrong, "showSeconds"));
  auto list = invocation_of("update_global_shortcut", {{"modifiers", {"Ctrl", 3}}});
  EXPECT_FALSE(arg_string_list(list, "modifiers"));
}

TEST(DispatcherTest, OnlyTheFirstFailingArgumentIsReportedAndNothingRuns) {
  TestApp test;
  // "settings" is the only page argument of settings_save; extra keys are ignored.
  auto result = test.invoke("settings_save", {{"settings", nullptr}, {"extra", 1}});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("invalid args `settings` for command `settings_save`: ")) << result.error();
  EXPECT_FALSE(std::filesystem::exists(test.settings_file()));
  EXPECT_TRUE(test.shell->events_named("settings-updated").empty());
}

TEST(DispatcherTest, ArgumentsAreReadInOrderAndExtraKeysIgnored) {
  TestApp test;
  // Both values are bad but x is named, so x is read first; with x corrected to 10 the next call
  // gets as far as y.
  auto both_bad = test.invoke("save_popup_position", {{"x", 10.5}, {"y", "2"}});
  ASSERT_FALSE(both_bad);
  EXPECT_TRUE(both_bad.error().starts_with("invalid args `x` for command `save_popup_position`: ")) << both_bad.error();
  auto second_bad = test.invoke("save_popup_position", {{"x", 10}, {"y", "2"}});
  ASSERT_FALSE(second_bad);
  EXPECT_TRUE(second_bad.error().starts_with("invalid args `y` for command `save_popup_position`: ")) << second_bad.error();
  auto store = *test.app->store_open("settings.json");
  EXPECT_EQ(store->get("popup_x"), std::nullopt);  // nothing stored by a refused call

  // Keys are case-sensitive: "X" with 1 does not disturb "x", so -5 is stored. The store opened
  // before this call must show the new values too.
  auto extra = test.invoke("save_popup_position", {{"x", -5}, {"y", 7}, {"z", "ignored"}, {"X", 1}});
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(*extra, "null");
  EXPECT_EQ(store->get("popup_x"), json(-5));
  EXPECT_EQ(store->get("popup_y"), json(7));
}

TEST(DispatcherTest, StateReaderFailsWhileNoStateIsRegistered) {
  TestApp test({.register_state = false});
  auto result = test.invoke("settings_save", {{"settings", json::object()}});
  // The page never sends `state`, yet its absence is reported in the same form as a bad argument.
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("invalid args `state` for command `settings_save`: ")) << result.error();
}

}  // namespace
}  // namespace kelvado
