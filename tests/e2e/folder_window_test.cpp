// End-to-end test of a data folder that cannot be used: started from the desktop, the program
// says why in a window (in the settings' language), and ends when the user closes it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "page_fixture.h"
#include "support/file_flags.h"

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

}  // namespace
}  // namespace kelvado::e2e
