// End-to-end tests of the notices the user must see at start: a data file that could not be read
// and was set aside is named, with its kept copy, in the popup as it is first shown and at the
// top of the settings page when that is opened. Screenshots land in <build>/e2e-screenshots/.
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "page_fixture.h"

namespace kelvado::e2e {
namespace {

using nlohmann::json;

class Notices : public Desktop {
 protected:
  // The copy the program kept of `file` in the data folder ("" when there is none).
  std::string kept_copy_of(const std::string& file) {
    for (const auto& entry : std::filesystem::directory_iterator(app.data_folder())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(file + ".corrupt-")) return name;
    }
    return "";
  }

  // Starts the program on a data folder holding `files` (name and contents), and waits for the
  // popup's notices.
  void start_on(const std::vector<std::pair<std::string, std::string>>& files, bool dark) {
    std::filesystem::create_directories(app.data_folder());
    for (const auto& [name, contents] : files) std::ofstream(app.data_folder() / name) << contents;
    start_with({.dark = dark});
    ASSERT_TRUE(eventually([&] { return viewable_on_screen("popup"); })) << "the popup is not on the screen";
  }

  json popup_notices() {
    return eval("popup", "return [...document.querySelectorAll('.toast-message')].map((e) => e.textContent.trim());");
  }

  json settings_banners() {
    return eval("settings", "return [...document.querySelectorAll('.body > .set-aside')].map((e) => e.textContent.trim());");
  }

  // The popup is on the screen and its page has seen itself shown: what the page tells at a
  // showing is on it by then.
  void wait_until_popup_shown() {
    ASSERT_TRUE(eventually([&] { return viewable_on_screen("popup"); })) << "the popup is not on the screen";
    ASSERT_TRUE(page_eventually("popup", "document.visibilityState === 'visible'")) << "the popup's page was not told it is shown";
    eval("popup", "await new Promise((done) => requestAnimationFrame(() => setTimeout(done))); return true;");
  }

  // Waits until the popup shows no notice (the last one has left, after its 5 s).
  bool notices_gone() { return page_eventually("popup", "!document.querySelector('.toast-message')"); }

  void open_settings() {
    ASSERT_EQ(call_from_page("popup", "window.__KELVADO__.invoke('open_settings_window')"), json({{"value", nullptr}}));
    ASSERT_TRUE(eventually([&] { return viewable_on_screen("settings"); })) << "the settings window did not open";
    ASSERT_TRUE(run_command("xdotool mousemove 5 1075"));
    std::this_thread::sleep_for(500ms);
  }
};

TEST_F(Notices, AnUnreadableSettingsFileIsNamedWithItsKeptCopyInThePopupAndTheSettingsLightEnglish) {
  start_on({{"settings.json", R"({"notion_api_token": "secret_abc", "language": )"}}, false);
  const std::string kept = kept_copy_of("settings.json");
  ASSERT_FALSE(kept.empty()) << "the file was not set aside";
  const std::string notice =
      "settings.json could not be read, so kelvado started without it. The old file is kept as " + kept + ".";
  ASSERT_TRUE(page_eventually("popup", "document.querySelector('.toast-message')")) << "no notice in the popup";
  EXPECT_EQ(popup_notices(), json({notice}));
  ASSERT_TRUE(run_command("xdotool mousemove 5 1075"));
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(window_screenshot("popup", "Notices.popup-settings-set-aside-light-en"));

  open_settings();
  EXPECT_EQ(settings_banners(), json({notice}));
  EXPECT_TRUE(window_screenshot("settings", "Notices.settings-settings-set-aside-light-en"));
  // Said once: the popup shown again has nothing more to say.
  ASSERT_TRUE(notices_gone()) << "the first notice did not leave";
  ASSERT_TRUE(call_from_page("settings", "window.__KELVADO__.invoke('toggle_popup')").contains("value"));
  wait_until_popup_shown();
  EXPECT_EQ(popup_notices(), json::array());
  EXPECT_EQ(page_problems("popup"), json::array());
  EXPECT_EQ(page_problems("settings"), json::array());
}

TEST_F(Notices, AnUnreadableQueueFileIsNamedInTheLanguageOfTheSettingsDarkGerman) {
  start_on({{"settings.json", stored_settings({{"language", "de"}}).dump(2)}, {"pending_writes.json", "[]"}}, true);
  const std::string kept = kept_copy_of("pending_writes.json");
  ASSERT_FALSE(kept.empty()) << "the file was not set aside";
  const std::string notice = "pending_writes.json konnte nicht gelesen werden, daher hat kelvado ohne diese Datei gestartet. "
                             "Die alte Datei bleibt erhalten als " + kept + ".";
  ASSERT_TRUE(page_eventually("popup", "document.querySelector('.toast-message')")) << "no notice in the popup";
  EXPECT_EQ(popup_notices(), json({notice}));
  ASSERT_TRUE(run_command("xdotool mousemove 5 1075"));
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(window_screenshot("popup", "Notices.popup-queue-set-aside-dark-de"));

  open_settings();
  EXPECT_EQ(settings_banners(), json({notice}));
  EXPECT_TRUE(window_screenshot("settings", "Notices.settings-queue-set-aside-dark-de"));
  EXPECT_EQ(page_problems("popup"), json::array());
}

// A write that Notion refused waits for the user: each time the popup is shown its notice shows
// again, until the core says that nothing refused waits any more.
TEST_F(Notices, ARefusedWriteThatWaitsIsShownAtEachShowingOfThePopupLightEnglish) {
  start_with({.settings = stored_settings()});
  ASSERT_TRUE(eventually([&] { return viewable_on_screen("popup"); })) << "the popup is not on the screen";
  ASSERT_TRUE(page_eventually("popup", "document.querySelector('.setup-prompt')"));
  auto toggle = [&](bool shown) {
    ASSERT_TRUE(call_from_page("settings", "window.__KELVADO__.invoke('toggle_popup')").contains("value"));
    ASSERT_TRUE(eventually([&] { return visible("popup") == shown; })) << "the popup was not " << (shown ? "shown" : "hidden");
  };
  toggle(false);
  // Events reach a hidden page in the order they are sent: once it heard the mark sent after the
  // refusal, it has heard the refusal, and shows nothing while it is hidden.
  ASSERT_EQ(call_from_page("popup", "window.__KELVADO__.event.listen('e2e-heard', () => { window.__heard = true; })"
                                    ".then(() => null)"),
            json({{"value", nullptr}}));
  ASSERT_TRUE(app.request({{"op", "emit"},
                           {"event", "refused-writes-changed"},
                           {"payload", {{"error", "Update failed: Could not find page with ID: entry-1"}}}}));
  ASSERT_TRUE(app.request({{"op", "emit"}, {"event", "e2e-heard"}, {"payload", nullptr}}));
  ASSERT_TRUE(page_eventually("popup", "window.__heard === true")) << "the hidden popup did not hear the events";
  EXPECT_EQ(popup_notices(), json::array()) << "the notice was shown while the popup was hidden";
  const json notice = {"Notion refused an entry, which waits to be sent again — check Settings and the integration's access"};
  for (int showing = 1; showing <= 2; ++showing) {
    toggle(true);
    ASSERT_TRUE(page_eventually("popup", "document.querySelector('.toast-message')")) << "no notice at showing " << showing;
    EXPECT_EQ(popup_notices(), notice);
    if (showing == 1) {
      ASSERT_TRUE(run_command("xdotool mousemove 5 1075"));
      std::this_thread::sleep_for(600ms);
      EXPECT_TRUE(window_screenshot("popup", "Notices.popup-refused-write-light-en"));
    }
    toggle(false);
    ASSERT_TRUE(notices_gone()) << "the notice of showing " << showing << " did not leave";
  }
  ASSERT_TRUE(app.request({{"op", "emit"}, {"event", "refused-writes-changed"}, {"payload", nullptr}}));
  toggle(true);
  wait_until_popup_shown();
  EXPECT_EQ(popup_notices(), json::array()) << "the notice outlived the refusal";
  EXPECT_EQ(page_problems("popup"), json::array());
}

}  // namespace
}  // namespace kelvado::e2e
