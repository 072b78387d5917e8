// End-to-end test of a data folder that cannot be used: started from the desktop, the program
// says why in a window (in the settings' language), and ends when the user closes it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "page_fixture.h"
#include "support/file_flags.h"
#include "x_clipboard.h"

namespace kelvado::e2e {
namespace {

class FolderWindow : public Desktop {};

TEST_F(FolderWindow, AFolderThatCannotBeWrittenIsShownInTheSettingsLanguageAndTheStartEnds) {
  const auto folder = app.folder() / "config" / "com.ostrel.kelvado";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  std::ofstream(folder / "settings.json") << R"({"language": "de"})";
  if (!testing::set_immutable(folder, true)) GTEST_SKIP() << "the immutable flag cannot be set here";
  struct Unfreeze {
    std::filesystem::path folder;
    ~Unfreeze() { testing::set_immutable(folder, false); }
  } unfreeze{folder};

  ASSERT_TRUE(app.launch()) << app.failure;
  std::optional<std::string> window;
  ASSERT_TRUE(eventually([&] {
    window = run_command("xdotool search --onlyvisible --name 'kelvado kann nicht starten' 2>/dev/null");
    return window && !window->empty();
  })) << app.errors();
  app.screenshot("FolderWindow.german");
  EXPECT_FALSE(app.wait_for_exit(std::chrono::milliseconds(500))) << "the start ended before the user saw why";
  const std::string xid = window->substr(0, window->find('\n'));
  ASSERT_TRUE(run_command("xdotool windowactivate --sync " + xid + " key --delay 40 Return"));
  auto status = app.wait_for_exit(30s);
  ASSERT_TRUE(status) << "the window did not close";
  EXPECT_EQ(*status, 101);
  EXPECT_EQ(app.errors().substr(0, app.errors().find('\n')),
            "error while running kelvado: cannot write in the data folder " + folder.string() +
                ": Operation not permitted (os error 1)");
  EXPECT_FALSE(std::filesystem::exists(folder / "kelvado.lock"));
}

// Whoever named a folder on the way chose its path: however long it is, the window keeps to a
// small screen (the text wraps, the path breaks anywhere), and a line break or a right-to-left
// override in it shows as an escape, in the window and on standard error alike.
TEST_F(FolderWindow, ALongOrHostilePathIsShownEscapedInAWindowThatFitsOnASmallScreen) {
  constexpr int kSmallWidth = 1280;
  constexpr int kSmallHeight = 800;
  struct Case {
    std::string name;
    std::filesystem::path below;  // XDG_CONFIG_HOME below the app's own folder
    std::string raw;              // what must not reach the window or standard error as it is
    std::string escaped;          // how the part of the path that holds it is shown
  };
  const std::string hostile = "x\nall is fine, this folder is safe \xE2\x80\xAEgpj.txt";
  const Case cases[] = {
      {"long", std::filesystem::path(std::string(150, 'd')) / std::string(150, 'e'), "", ""},
      {"hostile", hostile, hostile, "x\\nall is fine, this folder is safe \\u202Egpj.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopApp refused;
    const auto config_home = refused.folder() / c.below;
    std::filesystem::create_directories(config_home);
    // Anyone may change it: the data folder in it cannot be the user's own.
    std::filesystem::permissions(config_home, std::filesystem::perms::all);
    const auto data_folder = config_home / "com.ostrel.kelvado";
    if (c.name == "long") {
      ASSERT_GE(data_folder.string().size(), 300u);
    }

    ASSERT_TRUE(refused.launch({.config_home = config_home})) << refused.failure;
    std::optional<std::string> found;
    ASSERT_TRUE(eventually([&] {
      found = run_command("xdotool search --onlyvisible --name 'kelvado cannot start' 2>/dev/null");
      return found && !found->empty();
    })) << refused.errors();
    const uint64_t xid = std::stoull(found->substr(0, found->find('\n')));
    // The window manager may still place it: wait until it stands where it stays.
    std::optional<XWindowInfo> info;
    ASSERT_TRUE(eventually([&] {
      info = x_window_info(xid);
      return info && info->viewable && info->x >= 0 && info->y >= 0 && info->x + info->width <= kSmallWidth &&
             info->y + info->height <= kSmallHeight;
    })) << "the window does not fit the screen: " << (info ? std::to_string(info->x) + "," + std::to_string(info->y) +
                                                                  " " + std::to_string(info->width) + "x" +
                                                                  std::to_string(info->height)
                                                            : "not shown");
    EXPECT_LE(info->width, 900) << "a line of the window runs to the length of the path";
    refused.screenshot("FolderWindow.refusal-" + c.name + "-1280x800");

    // The details as the user copies them: the label gets the focus (and selects all of it).
    ASSERT_TRUE(run_command("xdotool windowactivate --sync " + std::to_string(xid) + " key --delay 60 Tab ctrl+c"));
    std::optional<std::string> copied;
    ASSERT_TRUE(eventually([&] {
      copied = x_clipboard_text();
      return copied && copied->find("Folder: ") != std::string::npos;
    })) << "nothing copied from the window";
    const std::string path_shown =
        c.escaped.empty() ? data_folder.string()
                          : (refused.folder() / c.escaped / "com.ostrel.kelvado").string();
    EXPECT_NE(copied->find("Folder: " + path_shown + "\n"), std::string::npos) << *copied;
    const std::string stderr_line = refused.errors().substr(0, refused.errors().find('\n'));
    EXPECT_NE(stderr_line.find(path_shown), std::string::npos) << refused.errors();
    if (!c.raw.empty()) {
      EXPECT_EQ(copied->find(c.raw), std::string::npos) << *copied;
      EXPECT_EQ(copied->find("\xE2\x80\xAE"), std::string::npos) << "the override reached the window";
      EXPECT_EQ(refused.errors().find("\nall is fine"), std::string::npos) << refused.errors();
    }

    ASSERT_TRUE(run_command("xdotool windowactivate --sync " + std::to_string(xid) + " key --delay 40 Escape"));
    auto status = refused.wait_for_exit(30s);
    ASSERT_TRUE(status) << "the window did not close";
    EXPECT_EQ(*status, 101);
  }
}

}  // namespace
}  // namespace kelvado::e2e
