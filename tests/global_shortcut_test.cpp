/*
 * Checks how key and modifier names become a shortcut, and how that shortcut is registered,
 * replaced and acted on in a running program. The first tests call the parsers directly; the later
 * ones start a headless application from a settings file and read back what its shell has
 * registered. An update that fails on the key or on the registration leaves no shortcut at all,
 * while arguments of the wrong shape are refused earlier and leave the old one in place.
 */
#include "commands/global_shortcut.h"

#include <gtest/gtest.h>

#include <future>

#include "lib/headless_application.h"
#include "shell/app.h"
#include "shell/invocation.h"
#include "shell/store.h"

namespace kelvado {

// Readable failures; internal, so no other test file can clash with it.
static void PrintTo(const Shortcut& shortcut, std::ostream* out) {
  *out << "{" << modifiers_text(shortcut.modifiers) << ", " << shortcut.code << "}";
}

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(GlobalShortcutTest, KeyNamesMapOntoTheirCodeValues) {
  struct Case {
    std::string name;
    std::string code;
  };
  std::vector<Case> cases;
  for (char digit = '0'; digit <= '9'; ++digit) cases.push_back({std::string(1, digit), std::string("Digit") + digit});
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    cases.push_back({std::string(1, letter), std::string("Key") + letter});
    // Turns an upper-case letter into its lower-case partner: 'C' - 'A' + 'a' is 'c', and both
    // spellings must give "KeyC".
    cases.push_back({std::string(1, static_cast<char>(letter - 'A' + 'a')), std::string("Key") + letter});
  }
  const Case named[] = {
      {",", "Comma"}, {"-", "Minus"}, {".", "Period"}, {"/", "Slash"}, {";", "Semicolon"}, {"=", "Equal"},
      {"[", "BracketLeft"}, {"\\", "Backslash"}, {"]", "BracketRight"}, {"`", "Backquote"},
      {"TAB", "Tab"}, {"COMMA", "Comma"}, {"SLASH", "Slash"}, {"MINUS", "Minus"}, {"EQUAL", "Equal"},
      {"SPACE", "Space"}, {"ENTER", "Enter"}, {"PERIOD", "Period"}, {"SEMICOLON", "Semicolon"},
      {"BACKSLASH", "Backslash"}, {"BACKQUOTE", "Backquote"}, {"BRACKETLEFT", "BracketLeft"},
      {"BRACKETRIGHT", "BracketRight"},
      // Words match in any case.
      {"space", "Space"}, {"Space", "Space"}, {"tab", "Tab"}, {"BracketLeft", "BracketLeft"}, {"comma", "Comma"},
      // Upper-casing follows Unicode: a dotless i becomes I, a long s becomes S.
      {"\u0131", "KeyI"}, {"\u017Fpace", "Space"},
  };
  cases.insert(cases.end(), std::begin(named), std::end(named));
  for (const Case& c : cases) EXPECT_EQ(parse_key_code(c.name), c.code) << c.name;
}

// Names are not trimmed, and a code such as "KeyA" is no key name. The sharp s upper-cases to two
// letters, "SS", and the Kelvin sign U+212A is already upper case, so neither becomes a letter
// key; matching by lower case would wrongly turn the Kelvin sign into "k".
TEST(GlobalShortcutTest, OtherKeyNamesAreRefused) {
  for (std::string_view name :
       {":", "<", ">", "?", "^", "_", "@", "'", "\"", " ", "", "\u00E9", "\u00FC", "\u00DF", "\u212A", "Up", "Down",
        "Left", "Right", "ArrowUp", "F1", "F5", "F12", "Escape", "Esc", "Quote", "Backspace", "Delete", "KeyA",
        "Digit1", "AA", " a", "a ", "SPACE ", "Ctrl+K", "\xC1\xA1" /* an overlong "a" */}) {
    EXPECT_EQ(parse_key_code(name), std::nullopt) << name;
  }
}

// Names are combined as bits, so repeats and synonyms merge: Meta with Super is still the single
// Super bit. An unknown name, or a known one in other capitals, adds nothing and raises no error,
// which is why "ctrl" with "shift" gives 0.
TEST(GlobalShortcutTest, ModifierNamesAreComparedExactly) {
  struct Case {
    std::vector<std::string> names;
    uint32_t modifiers;
  };
  const Case cases[] = {
      {{"Cmd"}, kModifierSuper},
      {{"Meta"}, kModifierSuper},
      {{"Super"}, kModifierSuper},
      {{"Meta", "Super"}, kModifierSuper},  // one Super key
      {{"Alt"}, kModifierAlt},
      {{"Option"}, kModifierAlt},
      {{"Ctrl"}, kModifierControl},
      {{"Control"}, kModifierControl},
      {{"CmdOrCtrl"}, kModifierControl},
      {{"Shift"}, kModifierShift},
      {{"Shift", "Shift"}, kModifierShift},
      {{"CmdOrCtrl", "Shift"}, kModifierControl | kModifierShift},
      {{"Super", "Alt", "Control", "Shift"}, kModifierSuper | kModifierAlt | kModifierControl | kModifierShift},
      {{"ctrl", "shift", "ALT", "AltGr", "Hyper", ""}, 0},
      {{}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_modifiers(c.names), c.modifiers) << ::testing::PrintToString(c.names);
}

// Starts an application whose settings file already holds `stored` as its shortcut. The file has
// to be written before start(), which registers from it, and `prepare` goes in through the options
// to set up the shell. A failed start is recorded as a test failure, but the application is still
// returned.
std::unique_ptr<HeadlessApplication> started_with(json stored, std::function<void(HeadlessShell&)> prepare = nullptr) {
  HeadlessApplicationOptions options;
  options.prepare_shell = std::move(prepare);
  auto application = std::make_unique<HeadlessApplication>(options);
  application->write_settings_file({{"start_tracking_shortcut", std::move(stored)}});
  EXPECT_TRUE(application->start());
  return application;
}

// A stored shortcut is read from an object with both fields or from an array of exactly key and
// modifiers. Anything else, or an unknown key such as "Up", registers nothing and the start still
// succeeds. An unknown modifier is merely dropped: Space with "ctrl" is registered with modifiers
// 0.
TEST(GlobalShortcutTest, TheStoredShortcutIsRegisteredAtStart) {
  struct Case {
    json stored;
    std::vector<Shortcut> registered;
  };
  const Case cases[] = {
      {{{"key", "a"}, {"modifiers", {"CmdOrCtrl", "Shift"}}}, {{kModifierControl | kModifierShift, "KeyA"}}},
      {json::array({"k", {"Alt"}}), {{kModifierAlt, "KeyK"}}},
      {{{"key", "Space"}, {"modifiers", {"ctrl"}}}, {{0, "Space"}}},
      {{{"key", "Up"}, {"modifiers", {"Ctrl"}}}, {}},
      {{{"key", "K"}}, {}},
      {json::array({"K"}), {}},
      {json::array({"K", {"Ctrl"}, "extra"}), {}},
      {"Ctrl+K", {}},
      {nullptr, {}},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    auto application = started_with(c.stored);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // the start writes no line
    EXPECT_EQ(application->shell()->shortcuts().registered(), c.registered) << c.stored.dump();
    // Expected even when nothing was registered, so that a shortcut set later by an update finds
    // its handler in place.
    EXPECT_TRUE(application->shell()->shortcuts().has_handler());
  }
}

TEST(GlobalShortcutTest, ARefusedRegistrationAtStartLeavesTheProgramWithoutAShortcut) {
  // The failure is set up before the start, so it hits the stored Ctrl+K; an empty exit status
  // below means the program keeps running.
  auto application = started_with({{"key", "K"}, {"modifiers", {"Ctrl"}}},
                                   [](HeadlessShell& shell) { shell.shortcuts().fail("register", "held elsewhere"); });
  EXPECT_TRUE(application->shell()->shortcuts().registered().empty());
  EXPECT_FALSE(application->exit_status().has_value());
}

TEST(GlobalShortcutTest, APressTogglesThePopupAndAReleaseDoesNothing) {
  auto application = started_with({{"key", "K"}, {"modifiers", {"Ctrl"}}});
  auto popup = application->shell()->window("popup");
  const Shortcut shortcut{kModifierControl, "KeyK"};
  ASSERT_TRUE(popup->snapshot().visible);
  // If the release toggled as well, it would undo the press and the popup would still be visible
  // here.
  ASSERT_TRUE(application->shell()->shortcuts().press(shortcut));  // a press and its release
  EXPECT_FALSE(popup->snapshot().visible);
  // A move reported while the popup is hidden must not become its remembered place: the next press
  // shows it at (750, 305), not at (40, 50).
  popup->inject_event({WindowEventKind::Moved, {40, 50}});
  ASSERT_TRUE(application->shell()->shortcuts().press(shortcut));
  EXPECT_TRUE(popup->snapshot().visible);
  EXPECT_EQ(popup->snapshot().position, (PhysicalPosition{750, 305}));  // where the hide left it
  // Calls the handler directly, to deliver a release without a press before it.
  on_global_shortcut(application->app(), shortcut, ShortcutState::Released);
  EXPECT_TRUE(popup->snapshot().visible);
}

TEST(GlobalShortcutTest, TheUpdateReplacesTheShortcutAndSaysSoOnStandardOutput) {
  auto application = started_with({{"key", "K"}, {"modifiers", {"Ctrl"}}});
  auto& shortcuts = application->shell()->shortcuts();

  ::testing::internal::CaptureStdout();
  auto updated = application->invoke("update_global_shortcut", {{"key", "a"}, {"modifiers", {"CmdOrCtrl", "Shift"}}});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[shortcut] update_global_shortcut called: key=a, modifiers=[\"CmdOrCtrl\", \"Shift\"]\n"
            "[shortcut] Registering shortcut: KeyA with mods CONTROL | SHIFT\n"
            "[shortcut] Successfully registered\n");
  EXPECT_EQ(updated, CommandResult("null"));
  EXPECT_EQ(shortcuts.registered(), (std::vector<Shortcut>{{kModifierControl | kModifierShift, "KeyA"}}));
  // The caller saves the shortcut; the update writes nothing.
  auto store = application->app()->store_open("settings.json");
  EXPECT_EQ((*store)->get("start_tracking_shortcut"), json({{"key", "K"}, {"modifiers", {"Ctrl"}}}));

  ::testing::internal::CaptureStdout();
  // An unknown key ends the update before it tries to register, hence no "Registering" line.
  updated = application->invoke("update_global_shortcut", {{"key", "Up"}, {"modifiers", json::array()}});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[shortcut] update_global_shortcut called: key=Up, modifiers=[]\n"
            "[shortcut] Failed to parse key code: Up\n");
  EXPECT_EQ(updated, CommandResult(Error("Unknown key: Up")));
  EXPECT_TRUE(shortcuts.registered().empty());  // the earlier one is gone too
}

TEST(GlobalShortcutTest, ARefusedUpdateLeavesNoShortcut) {
  auto application = started_with({{"key", "K"}, {"modifiers", {"Ctrl"}}});
  auto& shortcuts = application->shell()->shortcuts();
  // Set after the start, so Ctrl+K was registered normally and only the update's registration is
  // refused; the old shortcut is not put back.
  shortcuts.fail("register", "HotKey already registered");
  ::testing::internal::CaptureStdout();
  auto updated = application->invoke("update_global_shortcut", {{"key", "1"}, {"modifiers", {"Alt"}}});
  const std::string lines = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(updated, CommandResult(Error("HotKey already registered")));
  EXPECT_NE(lines.find("[shortcut] Registering shortcut: Digit1 with mods ALT\n"
                       "[shortcut] Failed to register: HotKey already registered\n"),
            std::string::npos)
      << lines;
  EXPECT_TRUE(shortcuts.registered().empty());
}

// Arguments are checked before the command does its work: not even its "called" line is printed,
// and Ctrl+K stays registered. A missing field, a key that is no text and modifiers that are no
// list of texts all end this way.
TEST(GlobalShortcutTest, AnUpdateWithBadArgumentsTouchesNothing) {
  auto application = started_with({{"key", "K"}, {"modifiers", {"Ctrl"}}});
  for (const json& args : {json{{"key", "A"}}, json{{"modifiers", {"Ctrl"}}}, json{{"key", 5}, {"modifiers", {}}},
                           json{{"key", "A"}, {"modifiers", "Ctrl"}}, json{{"key", "A"}, {"modifiers", {1}}}}) {
    ::testing::internal::CaptureStdout();
    auto updated = application->invoke("update_global_shortcut", args);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << args.dump();
    ASSERT_FALSE(updated) << args.dump();
    EXPECT_TRUE(updated.error().starts_with("invalid args `")) << updated.error();
    EXPECT_EQ(application->shell()->shortcuts().registered(), (std::vector<Shortcut>{{kModifierControl, "KeyK"}}));
  }
}

// Twenty updates, Ctrl+A to Ctrl+T, are sent without waiting for replies. Each must fully replace
// the one before it, in the order sent; interleaved runs could leave two shortcuts registered, or
// an earlier one last.
TEST(GlobalShortcutTest, OverlappingUpdatesLeaveExactlyTheLastOnesShortcut) {
  auto application = started_with(nullptr);
  ::testing::internal::CaptureStdout();
  std::vector<std::future<CommandResult>> replies;
  for (char letter = 'A'; letter <= 'T'; ++letter) {
    // Shared with the reply callback, which may run after this turn of the loop has ended.
    auto promise = std::make_shared<std::promise<CommandResult>>();
    replies.push_back(promise->get_future());
    Invocation invocation;
    invocation.command = "update_global_shortcut";
    invocation.args = {{"key", std::string(1, letter)}, {"modifiers", {"Ctrl"}}};
    invocation.window_label = "settings";
    invocation.reply = [promise](CommandResult result) { promise->set_value(std::move(result)); };
    application->shell()->invoke_from_page(std::move(invocation));
  }
  // All replies have to be in before the registered list is read, or an update could still be
  // changing it.
  for (auto& reply : replies) {
    ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reply.get(), CommandResult("null"));
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(application->shell()->shortcuts().registered(), (std::vector<Shortcut>{{kModifierControl, "KeyT"}}));
}

}  // namespace
}  // namespace kelvado
