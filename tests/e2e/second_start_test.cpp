// End-to-end tests of one running program per data folder: a second start has the running
// program show its popup and ends, a program killed with SIGKILL leaves no lock that keeps the
// next one from starting, and programs started at the same moment leave exactly one running.
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <string>

#include "page_fixture.h"
#include "support/folder_state.h"

namespace kelvado::e2e {
namespace {

using nlohmann::json;

class SecondStart : public Desktop {
 protected:
  // How to start another program on the data folder of `app`.
  AppOptions on_the_same_folder() {
    AppOptions options;
    options.config_home = app.folder() / "config";
    options.notion_base_url = notion.base_url();
    return options;
  }

  int icons_in_tray() {
    auto tree = run_command("xwininfo -root -tree");
    return tree ? program_icons_in_tray(*tree) : -1;
  }

  std::map<std::string, std::string> folder_state() { return testing::folder_state(app.data_folder()); }

  bool popup_has_the_focus() {
    auto active = run_command("xdotool getactivewindow 2>/dev/null");
    json popup = app.window("popup");
    return active && popup.is_object() && std::stoull(*active) == popup["xid"].get<uint64_t>();
  }
};

TEST_F(SecondStart, ShowsTheRunningProgramsPopupCentredAndFocusedEndsWithZeroAndChangesNoFile) {
  start(stored_settings({{"notion_api_token", "secret_token"}}));
  ASSERT_TRUE(eventually([&] { return app.tray()["embedded"] == true; }, 20s)) << "the tray icon is not embedded";
  ASSERT_TRUE(eventually([&] { return visible("popup"); }));
  // The user hides the popup with a click on the tray icon; the hide stores its place.
  ASSERT_TRUE(run_command("xdotool mousemove " + tray_point() + " click 1"));
  ASSERT_TRUE(eventually([&] { return !viewable_on_screen("popup"); })) << "the click did not hide the popup";
  ASSERT_TRUE(eventually([&] { return app.settings_file().contains("popup_x"); }));
  std::this_thread::sleep_for(500ms);  // past the store's delayed write
  const auto before = folder_state();

  DesktopApp second;
  ASSERT_TRUE(second.launch(on_the_same_folder())) << second.failure;
  auto status = second.wait_for_exit(60s);
  ASSERT_TRUE(status) << "the second start did not end";
  EXPECT_EQ(*status, 0) << second.errors();
  EXPECT_EQ(second.output(), "");
  EXPECT_EQ(second.errors(), "");

  EXPECT_TRUE(eventually([&] { return visible("popup") && viewable_on_screen("popup"); }))
      << "the running program did not show its popup";
  auto info = x_window_info(app.window("popup")["xid"]);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->x, kScreenWidth / 2 - 420 / 2);
  EXPECT_EQ(info->y, kScreenHeight / 2 - 470 / 2);
  EXPECT_TRUE(eventually([&] { return popup_has_the_focus(); })) << "the popup was shown without the focus";
  EXPECT_EQ(icons_in_tray(), 1);
  window_screenshot("popup", "SecondStart.PopupShownForTheSecondStart");

  std::this_thread::sleep_for(500ms);  // a write the show might have caused would be done by now
  EXPECT_EQ(folder_state(), before);
}

TEST_F(SecondStart, AProgramKilledWithSigkillLeavesNoLockThatKeepsTheNextOneFromStarting) {
  start();
  ASSERT_EQ(::kill(app.pid(), SIGKILL), 0);
  auto killed = app.wait_for_exit(10s);
  ASSERT_TRUE(killed);
  EXPECT_EQ(*killed, 128 + SIGKILL);

  DesktopApp next;
  ASSERT_TRUE(next.start(on_the_same_folder())) << next.failure;
  EXPECT_TRUE(eventually([&] {
    json popup = next.window("popup");
    return popup.is_object() && popup["visible"] == true;
  })) << "the next program did not come up: " << next.errors();
  EXPECT_TRUE(eventually([&] { return icons_in_tray() == 1; }, 20s));

  // It listens in place of the killed one: a start after it reaches it.
  DesktopApp third;
  ASSERT_TRUE(third.launch(on_the_same_folder())) << third.failure;
  auto status = third.wait_for_exit(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << third.errors();
}

TEST_F(SecondStart, TwoProgramsStartedAtOnceLeaveExactlyOneRunning) {
  AppOptions own;
  own.notion_base_url = notion.base_url();
  DesktopApp other;
  ASSERT_TRUE(app.launch(own)) << app.failure;
  ASSERT_TRUE(other.launch(on_the_same_folder())) << other.failure;

  DesktopApp* ended = nullptr;
  ASSERT_TRUE(eventually([&] {
    if (app.wait_for_exit(0ms)) ended = &app;
    if (other.wait_for_exit(0ms)) ended = &other;
    return ended != nullptr;
  }, 60s)) << "both programs still run";
  DesktopApp& running = ended == &app ? other : app;
  EXPECT_EQ(ended->wait_for_exit(0ms), 0) << ended->errors();
  ASSERT_TRUE(running.connect(60s)) << "the other program did not come up: " << running.errors();
  EXPECT_FALSE(running.wait_for_exit(1s)) << "both programs ended";
  EXPECT_TRUE(eventually([&] {
    json popup = running.window("popup");
    return popup.is_object() && popup["visible"] == true;
  }));
  EXPECT_TRUE(eventually([&] { return icons_in_tray() == 1; }, 20s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(icons_in_tray(), 1);
}

}  // namespace
}  // namespace kelvado::e2e
