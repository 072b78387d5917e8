/*
 * Calls the window commands by name on a test application with a headless shell and checks both
 * the reply and what happened to the windows and the store. Success is the JSON text null, and a
 * window or argument error comes back as the reply's error text. Windows can be destroyed or told
 * to fail one operation beforehand, which shows whether a command builds a window again, stops at
 * an error or passes over it. Position tests read the store first and the settings file later, as
 * the store writes it with a delay.
 */
#include "commands/window_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "shell/store.h"
#include "support/eventually.h"
#include "support/test_app.h"

namespace kelvado {
namespace {

using nlohmann::json;
using testing::TestApp;
using namespace std::chrono_literals;

constexpr Rgba kSettingsGrey{30, 30, 30, 255};
// A successful reply holding the four characters of JSON null, not an empty result.
const CommandResult kNull = std::string("null");

TEST(WindowCommandsTest, OpenSettingsWindowColoursShowsAndFocusesItEveryTime) {
  TestApp test;
  auto settings = test.shell->window("settings");
  EXPECT_EQ(test.invoke("open_settings_window"), kNull);
  EXPECT_TRUE(settings->snapshot().visible);
  EXPECT_TRUE(settings->snapshot().focused);
  EXPECT_EQ(settings->snapshot().background, kSettingsGrey);
  EXPECT_EQ(settings->snapshot().webview_background, kSettingsGrey);
  // Again while visible: coloured and focused once more.
  EXPECT_EQ(test.invoke("open_settings_window"), kNull);
  // The log covers both calls. Counting to two shows that the second call repeats the work
  // although the window is already visible.
  const auto operations = settings->operations();
  EXPECT_EQ(std::count(operations.begin(), operations.end(), "set_background_color"), 2);
  EXPECT_EQ(std::count(operations.begin(), operations.end(), "set_focus"), 2);
}

TEST(WindowCommandsTest, AClosedWindowIsBuiltAgain) {
  TestApp test;
  test.shell->destroy_window("settings");
  EXPECT_EQ(test.invoke("open_settings_window"), kNull);
  auto settings = test.shell->window("settings");
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->config().page, "/settings.html");
  EXPECT_EQ(settings->config().title, "kelvado Settings");
  EXPECT_EQ(settings->config().inner_width, 800);
  EXPECT_EQ(settings->config().inner_height, 700);
  // Comparing the whole configuration also catches a setting that the rebuild changes without
  // being asked to, which the single checks above would miss.
  WindowConfig defaults;  // everything else as the shell makes a new window
  defaults.label = "settings";
  defaults.page = "/settings.html";
  defaults.title = "kelvado Settings";
  defaults.inner_width = 800;
  defaults.inner_height = 700;
  EXPECT_EQ(settings->config(), defaults);
  EXPECT_TRUE(settings->snapshot().visible);
  EXPECT_TRUE(settings->snapshot().focused);
  EXPECT_EQ(settings->snapshot().background, kSettingsGrey);

  test.shell->destroy_window("onboarding");
  EXPECT_EQ(test.invoke("open_onboarding_window"), kNull);
  auto onboarding = test.shell->window("onboarding");
  ASSERT_NE(onboarding, nullptr);
  EXPECT_EQ(onboarding->config(), rebuilt_onboarding_window_config());
  EXPECT_EQ(onboarding->config().title, "Welcome to kelvado");
  EXPECT_EQ(onboarding->snapshot().size, (PhysicalSize{600, 550}));
  EXPECT_TRUE(onboarding->snapshot().visible);
  EXPECT_TRUE(onboarding->snapshot().focused);
  EXPECT_FALSE(onboarding->snapshot().background.has_value());  // no colour for it
}

TEST(WindowCommandsTest, WindowErrorsAreTheReply) {
  {
    TestApp test;
    test.shell->destroy_window("settings");
    // Makes the next build fail with this text, which must reach the caller unchanged.
    test.shell->fail("window_build", "cannot build");
    EXPECT_EQ(test.invoke("open_settings_window"), CommandResult(Error("cannot build")));
    // A failed build leaves no half-made window registered under the label.
    EXPECT_EQ(test.shell->window("settings"), nullptr);
  }
  {
    TestApp test;
    auto onboarding = test.shell->window("onboarding");
    onboarding->fail("show", "cannot show");
    EXPECT_EQ(test.invoke("open_onboarding_window"), CommandResult(Error("cannot show")));
    // Show comes before focus, and the first error ends the command.
    const auto operations = onboarding->operations();
    EXPECT_EQ(std::count(operations.begin(), operations.end(), "set_focus"), 0);  // not attempted
  }
  {
    TestApp test;
    test.shell->window("settings")->fail("set_focus", "cannot focus");
    EXPECT_EQ(test.invoke("open_settings_window"), CommandResult(Error("cannot focus")));
  }
  {  // a colour that fails is passed over, and the page view's colour skipped
    TestApp test;
    auto settings = test.shell->window("settings");
    // Unlike show and focus, colouring is not essential: its failure leaves the reply null and the
    // window still appears.
    settings->fail("set_background_color");
    EXPECT_EQ(test.invoke("open_settings_window"), kNull);
    EXPECT_FALSE(settings->snapshot().webview_background.has_value());
    EXPECT_TRUE(settings->snapshot().visible);
  }
}

TEST(WindowCommandsTest, CloseWindowHidesWithoutStoringAnything) {
  TestApp test;
  auto popup = test.shell->window("popup");
  // The popup starts hidden here, so it has to be shown first for the hide to prove anything.
  ASSERT_TRUE(popup->show());
  EXPECT_EQ(test.invoke("close_window", {{"label", "popup"}}), kNull);
  EXPECT_FALSE(popup->snapshot().visible);
  EXPECT_EQ(test.shell->window("popup"), popup);  // hidden, not closed
  // The toggle's hide stores the position, while this command must leave the store alone.
  EXPECT_FALSE((*test.app->store_open("settings.json"))->get("popup_x").has_value());

  // A label without a window counts as success, since there is nothing to hide. A missing label
  // argument, further down, is an error that names it.
  EXPECT_EQ(test.invoke("close_window", {{"label", "nowhere"}}), kNull);
  test.shell->window("settings")->fail("hide", "cannot hide");
  EXPECT_EQ(test.invoke("close_window", {{"label", "settings"}}), CommandResult(Error("cannot hide")));
  auto missing = test.invoke("close_window");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("label"), std::string::npos) << missing.error();
}

TEST(WindowCommandsTest, TogglePopupShowsAndHidesThePopup) {
  TestApp test;
  EXPECT_EQ(test.invoke("toggle_popup"), kNull);
  EXPECT_TRUE(test.shell->window("popup")->snapshot().visible);
  EXPECT_EQ(test.invoke("toggle_popup"), kNull);
  EXPECT_FALSE(test.shell->window("popup")->snapshot().visible);

  // Without the context the toggle still replies null instead of an error.
  TestApp without_windows({.with_context = false});
  EXPECT_EQ(without_windows.invoke("toggle_popup"), kNull);
}

TEST(WindowCommandsTest, SavePopupPositionStoresSignedIntegersWhichTheStoreWritesByItself) {
  TestApp test;
  EXPECT_EQ(test.invoke("save_popup_position", {{"x", -1}, {"y", 0}}), kNull);
  auto store = *test.app->store_open("settings.json");
  EXPECT_EQ(store->get("popup_x"), json(-1));
  // Needed beside the comparison above, because the JSON library treats -1 and -1.0 as equal.
  EXPECT_TRUE(store->get("popup_x")->is_number_integer());
  EXPECT_EQ(store->get("popup_y"), json(0));
  // Stays null while the file cannot be opened, which keeps the wait going. If the file never
  // appears, the comparison below fails on that null, so the wait's own result can be dropped.
  json written;
  (void)testing::eventually([&] {
    std::ifstream file(test.settings_file());
    if (file) written = json::parse(file, nullptr, false);
    return !written.is_null();
  });
  // Compares the whole document, so any extra key would fail too.
  EXPECT_EQ(written, json({{"popup_x", -1}, {"popup_y", 0}}));
  EXPECT_FALSE(test.shell->window("popup")->snapshot().visible);  // nothing moves or shows
}

TEST(WindowCommandsTest, SavePopupPositionRefusesAnythingButThirtyTwoBitIntegers) {
  TestApp test;
  // A fraction, a missing x, a string, a number too large and a null. The fourth is 2147483648,
  // one above the largest 32-bit value; the shift is done in 64 bits because in a 32-bit int it
  // would give a negative number that fits.
  for (const json& args : {json{{"x", 10.5}, {"y", 0}}, json{{"y", 0}}, json{{"x", 1}, {"y", "2"}},
                           json{{"x", int64_t{1} << 31}, {"y", 0}}, json{{"x", 0}, {"y", nullptr}}}) {
    auto saved = test.invoke("save_popup_position", args);
    ASSERT_FALSE(saved) << args.dump();
    EXPECT_TRUE(saved.error().starts_with("invalid args `")) << saved.error();
  }
  // Some of these pairs had one valid half, such as x = 1 beside y = "2". Neither key may exist,
  // so both values must be accepted before either is stored.
  auto store = *test.app->store_open("settings.json");
  EXPECT_FALSE(store->get("popup_x").has_value());
  EXPECT_FALSE(store->get("popup_y").has_value());
}

}  // namespace
}  // namespace kelvado
