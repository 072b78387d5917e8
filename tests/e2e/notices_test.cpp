// End-to-end tests of the notices the user must see at start: a data file that could not be read
// and was set aside is named, with its kept copy, in the popup as it is first shown and at the
// top of the settings page when that is opened. Screenshots land in <build>/e2e-screenshots/.
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "page_fixture.h"
#include "support/file_flags.h"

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

  // Whether the popup shows a notice that reads `text`.
  std::string popup_shows(const std::string& text) {
    return "[...document.querySelectorAll('.toast-message')].some((e) => e.textContent.trim() === " + quoted(text) + ")";
  }

  // With the popup on the screen, a passing notice is told (a background write that Notion turned
  // down for a property), and the test waits until it has been seen for its seconds and has left.
  // The notices standing before it was told have been on the screen at least as long: whatever
  // stands after this is no passing notice.
  void outlast_a_passing_notice(const std::string& language) {
    const std::string passing = language == "de" ? "Notion-Fehler: Eigenschaft falsch konfiguriert — Einstellungen prüfen"
                                                 : "Notion error: property misconfigured — check Settings";
    wait_until_popup_shown();
    ASSERT_TRUE(app.request({{"op", "emit"},
                             {"event", "notion-sync-error"},
                             {"payload", "Update failed: {\"code\":\"validation_error\"}"}}))
        << app.last_error;
    ASSERT_TRUE(page_eventually("popup", popup_shows(passing))) << "the passing notice was not shown: " << popup_notices().dump();
    std::string gone = "!";  // appended: GCC 12 takes "!" + a temporary for an overlapping copy
    gone += popup_shows(passing);
    ASSERT_TRUE(page_eventually("popup", gone)) << "the passing notice did not leave";
  }

  // Moves the pointer into the screen's corner, out of the way of a screenshot, and waits until
  // the page of `label` has settled: no transition running (a hover letting go), and a frame
  // painted since. A page hidden under the pointer keeps its hover until the pointer comes back,
  // so the hover itself is not waited for.
  void pointer_away(const std::string& label) {
    ASSERT_TRUE(run_command("xdotool mousemove 5 1075"));
    ASSERT_TRUE(page_eventually(label, "document.getAnimations().every((a) => a.transitionProperty === undefined)"))
        << "the page of " << label << " still answers the pointer";
    eval(label, "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return true;");
  }

  // The time database of ready_settings.
  void add_time_database() {
    notion.add_database({{"id", "db-time"},
                         {"object", "database"},
                         {"title", {{{"plain_text", "Time"}}}},
                         {"properties",
                          {{"Name", {{"id", "title"}, {"name", "Name"}, {"type", "title"}, {"title", json::object()}}},
                           {"Start", {{"name", "Start"}, {"type", "date"}, {"date", json::object()}}},
                           {"End", {{"name", "End"}, {"type", "date"}, {"date", json::object()}}}}}});
  }

  // A complete setup on a time database, with "Auto-hide on Start" on, as it is by default.
  json ready_settings(const std::string& language) {
    return stored_settings({{"notion_api_token", "secret_e2e"},
                            {"selected_database_id", "db-time"},
                            {"start_time_prop", "Start"},
                            {"auto_hide_on_start", true},
                            {"has_completed_onboarding", true},
                            {"language", language}});
  }

  // Shows or hides the popup with a real click on the tray icon.
  void click_tray(bool shown) {
    ASSERT_TRUE(eventually([&] { return app.tray()["embedded"] == true; }, 20s)) << "the tray icon is not embedded";
    ASSERT_TRUE(run_command("xdotool mousemove " + tray_point() + " click 1"));
    ASSERT_TRUE(eventually([&] { return shown ? viewable_on_screen("popup") : !visible("popup"); }))
        << "the tray click did not " << (shown ? "show" : "hide") << " the popup";
    std::this_thread::sleep_for(600ms);  // the next click is not a double click
  }

  // Chooses `item` ("quit") in the tray's menu with the pointer.
  void choose_from_tray_menu(const std::string& item) {
    ASSERT_TRUE(run_command("xdotool mousemove " + tray_point() + " click 3"));
    json items;
    ASSERT_TRUE(eventually([&] {
      items = app.tray()["menu_items"];
      return app.tray()["menu_visible"] == true && items.size() == 2;
    })) << "a right click opened no menu";
    for (const json& entry : items) {
      if (entry["id"] != item) continue;
      ASSERT_TRUE(run_command("xdotool mousemove " + std::to_string(entry["x"].get<int>() + entry["width"].get<int>() / 2) +
                              " " + std::to_string(entry["y"].get<int>() + entry["height"].get<int>() / 2) +
                              " sleep 0.2 click 1"));
      return;
    }
    FAIL() << "no menu item " << item;
  }

  // The notice texts on the screen that begin with `start`.
  int notices_beginning(const std::string& start) {
    int count = 0;
    for (const json& notice : popup_notices()) count += notice.get<std::string>().starts_with(start) ? 1 : 0;
    return count;
  }

  // Notion takes no write, the queue file cannot be written from some moment while the popup is
  // hidden (the start hid it), and the entry's creation fails then: the lasting notice stands in
  // the popup at its next showing, in the user's language, and at every showing after, through
  // the stop; at Quit the log still holds the entry, so nothing is lost.
  void queue_file_fails_while_hidden(const std::string& language, bool dark) {
    const std::string name = std::string("Notices.popup-queue-file-lasting-") + (dark ? "dark-" : "light-") + language;
    const std::string notice = language == "de" ? "Einträge, die auf Notion warten, können nicht gespeichert werden und "
                                                  "bleiben nur bis zum Beenden von kelvado erhalten. Ursache: "
                                                : "Entries waiting for Notion cannot be saved, so they are kept only until "
                                                  "you quit kelvado. Cause: ";
    // Notion takes no write: the creation's answer comes late, once the popup has hidden.
    add_time_database();
    notion.reply_always("PATCH", "*", testing::FakeReply::json(503, {{"object", "error"}, {"status", 503},
                                                                      {"code", "service_unavailable"}, {"message", "Notion is down"}}));
    notion.reply_always("POST", "/v1/pages",
                        testing::FakeReply::json(503, {{"object", "error"}, {"status", 503}, {"code", "service_unavailable"},
                                                       {"message", "Notion is down"}})
                            .delay(3s));
    start_with({.settings = ready_settings(language), .dark = dark});
    ASSERT_TRUE(eventually([&] { return viewable_on_screen("popup"); })) << "the popup is not on the screen";
    ASSERT_TRUE(page_eventually("popup", "document.querySelector('.description-input')")) << "the popup is not ready";

    // The user starts an entry with GO; the popup hides itself.
    ASSERT_TRUE(click("popup", ".description-input"));
    ASSERT_TRUE(type_into_focused("popup", ".description-input", "Offline review")) << "the description does not hold what was typed";
    ASSERT_TRUE(page_eventually("popup", "!document.querySelector('.go-btn').disabled"));
    ASSERT_TRUE(click("popup", ".go-btn"));
    ASSERT_TRUE(eventually([&] { return !visible("popup"); })) << "the start did not hide the popup";
    // From now on the queue file cannot be written: a folder stands in its place.
    const auto queue_file = app.data_folder() / "pending_writes.json";
    std::filesystem::remove(queue_file);
    std::filesystem::create_directories(queue_file / "in-the-way");
    ASSERT_TRUE(eventually([&] { return app.errors().find("pending_writes.json") != std::string::npos; }))
        << "the failed save was not reported: " << app.errors();

    click_tray(true);
    ASSERT_TRUE(page_eventually("popup", "document.querySelector('.toast-message')")) << "no notice at the next showing";
    EXPECT_EQ(notices_beginning(notice), 1) << popup_notices().dump();
    EXPECT_TRUE(popup_notices().dump().find("pending_writes.json") != std::string::npos) << "the cause is not named";
    // Seen for longer than any passing notice stays.
    outlast_a_passing_notice(language);
    EXPECT_EQ(notices_beginning(notice), 1) << "the notice left while the file still cannot be written";
    pointer_away("popup");
    EXPECT_TRUE(window_screenshot("popup", name));

    // Hidden and shown again, stopped: it stands at each showing.
    click_tray(false);
    click_tray(true);
    EXPECT_TRUE(page_eventually("popup", "document.querySelector('.toast-message')"));
    EXPECT_EQ(notices_beginning(notice), 1) << popup_notices().dump();
    ASSERT_TRUE(click("popup", ".control-btn[title='Stop']"));
    ASSERT_TRUE(page_eventually("popup", "!document.querySelector('.controls')")) << "the clock did not stop";
    EXPECT_EQ(notices_beginning(notice), 1) << popup_notices().dump();

    // Quit: the log still holds the entry, so nothing is lost with the exit: nothing is asked
    // and nothing said (the next start sends it).
    choose_from_tray_menu("quit");
    auto status = app.wait_for_exit(30s);
    ASSERT_TRUE(status) << "Quit did not end the program";
    EXPECT_EQ(*status, 0);
    const std::string errors = app.errors();
    EXPECT_EQ(errors.find("could not be kept"), std::string::npos) << errors;
  }

  // Neither the queue file nor its log can be written (the data folder takes no new file, as a
  // full disk takes none): Quit asks in the settings' language before it loses the entry, and
  // "keep running" leaves kelvado running; asked again, "quit anyway" ends it and standard
  // error says what was lost.
  void quit_asks_before_losing_an_entry(const std::string& language) {
    add_time_database();
    notion.reply_always("POST", "/v1/pages",
                        testing::FakeReply::json(503, {{"object", "error"}, {"status", 503}, {"code", "service_unavailable"},
                                                       {"message", "Notion is down"}}));
    const auto folder = app.folder() / "config" / "com.ostrel.kelvado";
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    std::ofstream(folder / "settings.json") << ready_settings(language).dump();
    start_with({});
    ASSERT_TRUE(eventually([&] { return viewable_on_screen("popup"); })) << "the popup is not on the screen";
    // Once the program runs, the folder takes no new file and its logs take no more records.
    std::vector<std::filesystem::path> frozen;
    struct Unfreeze {
      std::vector<std::filesystem::path>& frozen;
      ~Unfreeze() {
        for (const auto& path : frozen) testing::set_immutable(path, false);
      }
    } unfreeze{frozen};
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().extension() != ".log") continue;
      if (!testing::set_immutable(entry.path(), true)) GTEST_SKIP() << "the immutable flag cannot be set here";
      frozen.push_back(entry.path());
    }
    if (!testing::set_immutable(folder, true)) GTEST_SKIP() << "the immutable flag cannot be set here";
    frozen.push_back(folder);
    ASSERT_TRUE(page_eventually("popup", "document.querySelector('.description-input')")) << "the popup is not ready";
    ASSERT_TRUE(click("popup", ".description-input"));
    ASSERT_TRUE(type_into_focused("popup", ".description-input", "Offline review"));
    ASSERT_TRUE(page_eventually("popup", "!document.querySelector('.go-btn').disabled"));
    ASSERT_TRUE(click("popup", ".go-btn"));
    ASSERT_TRUE(eventually([&] { return app.output().find("ERROR creating page") != std::string::npos; }))
        << "Notion did not refuse the creation";

    const std::string title = language == "de" ? "kelvado beenden" : "Quit kelvado";
    const auto question_window = [&] {
      std::optional<std::string> found;
      EXPECT_TRUE(eventually([&] {
        found = run_command("xdotool search --onlyvisible --name '" + title + "' 2>/dev/null");
        return found && !found->empty();
      })) << "Quit asked nothing: " << app.errors();
      return found ? found->substr(0, found->find('\n')) : std::string();
    };
    choose_from_tray_menu("quit");
    std::string xid = question_window();
    ASSERT_FALSE(xid.empty());
    auto info = x_window_info(std::stoull(xid));
    ASSERT_TRUE(info);
    EXPECT_LE(info->width, 900);
    EXPECT_LE(info->height, 700);
    app.screenshot("Notices.quit-question-" + language);
    // Return presses the default button: keep kelvado running.
    ASSERT_TRUE(run_command("xdotool windowactivate --sync " + xid + " key --delay 40 Return"));
    ASSERT_TRUE(eventually([&] {
      auto left = run_command("xdotool search --onlyvisible --name '" + title + "' 2>/dev/null");
      return !left || left->empty();  // xdotool fails when it finds none
    })) << "the question did not close";
    EXPECT_TRUE(app.tray().is_object()) << "the program did not keep running: " << app.last_error;
    EXPECT_FALSE(app.wait_for_exit(0ms)) << "the program ended although the user kept it running";

    choose_from_tray_menu("quit");
    xid = question_window();
    ASSERT_FALSE(xid.empty());
    // "Quit anyway" is the right-hand button in the window's bottom right corner.
    info = x_window_info(std::stoull(xid));
    ASSERT_TRUE(info);
    ASSERT_TRUE(run_command("xdotool mousemove " + std::to_string(info->x + info->width - 60) + " " +
                            std::to_string(info->y + info->height - 22) + " sleep 0.2 click 1"));
    auto status = app.wait_for_exit(30s);
    ASSERT_TRUE(status) << "quit anyway did not end the program";
    EXPECT_EQ(*status, 0);
    const std::string errors = app.errors();
    EXPECT_NE(errors.find("waiting for Notion could not be kept"), std::string::npos) << errors;
    EXPECT_NE(errors.find("the entry \"Offline review\""), std::string::npos) << errors;
  }

  void queue_file_unopened(bool fifo) {
    const auto queue_file = app.data_folder() / "pending_writes.json";
    std::filesystem::create_directories(app.data_folder());
    if (fifo) {
      ASSERT_TRUE(run_command("mkfifo '" + queue_file.string() + "'"));
    } else {
      std::filesystem::create_directories(queue_file);
    }
    start_with({.settings = stored_settings({{"language", fifo ? "de" : "en"}})});
    ASSERT_TRUE(eventually([&] { return viewable_on_screen("popup"); })) << "the popup is not on the screen";
    ASSERT_TRUE(page_eventually("popup", "document.querySelector('.toast-message')")) << "no notice in the popup";
    const json notices = popup_notices();
    ASSERT_EQ(notices.size(), 1u) << notices.dump();
    const std::string text = notices[0];
    EXPECT_TRUE(text.starts_with(fifo ? "Einträge, die auf Notion warten" : "Entries waiting for Notion")) << text;
    EXPECT_NE(text.find("pending_writes.json"), std::string::npos) << text;
    EXPECT_NE(app.errors().find("pending_writes.json"), std::string::npos) << app.errors();
    outlast_a_passing_notice(fifo ? "de" : "en");
    EXPECT_EQ(popup_notices(), notices);
    pointer_away("popup");
    EXPECT_TRUE(window_screenshot("popup", std::string("Notices.popup-queue-file-unopened-") + (fifo ? "fifo-de" : "folder-en")));
    EXPECT_EQ(page_problems("popup"), json::array());
  }

  void open_settings() {
    ASSERT_EQ(call_from_page("popup", "window.__KELVADO__.invoke('open_settings_window')"), json({{"value", nullptr}}));
    ASSERT_TRUE(eventually([&] { return viewable_on_screen("settings"); })) << "the settings window did not open";
    ASSERT_TRUE(page_eventually("settings", "document.visibilityState === 'visible'")) << "the settings page was not told it is shown";
    pointer_away("settings");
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
  pointer_away("popup");
  EXPECT_TRUE(window_screenshot("popup", "Notices.popup-settings-set-aside-light-en"));

  open_settings();
  EXPECT_EQ(settings_banners(), json({notice}));
  EXPECT_TRUE(window_screenshot("settings", "Notices.settings-settings-set-aside-light-en"));
  // Said at every showing while the kept copy waits for the user; once the user has moved it
  // away, the next showing has nothing more to say.
  ASSERT_TRUE(call_from_page("settings", "window.__KELVADO__.invoke('toggle_popup')").contains("value"));
  ASSERT_TRUE(eventually([&] { return viewable_on_screen("popup"); }));
  ASSERT_TRUE(page_eventually("popup", popup_shows(notice))) << "no notice at the next showing: " << popup_notices().dump();
  outlast_a_passing_notice("en");
  EXPECT_EQ(popup_notices(), json({notice}));
  std::filesystem::rename(app.data_folder() / kept, app.folder() / kept);
  ASSERT_TRUE(call_from_page("settings", "window.__KELVADO__.invoke('toggle_popup')").contains("value"));
  ASSERT_TRUE(eventually([&] { return !visible("popup"); }));
  ASSERT_TRUE(call_from_page("settings", "window.__KELVADO__.invoke('toggle_popup')").contains("value"));
  ASSERT_TRUE(eventually([&] { return viewable_on_screen("popup"); }));
  EXPECT_TRUE(page_eventually("popup", "document.querySelectorAll('.toast-message').length === 0"))
      << "the notice outlived its kept copy: " << popup_notices().dump();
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
  pointer_away("popup");
  EXPECT_TRUE(window_screenshot("popup", "Notices.popup-queue-set-aside-dark-de"));

  open_settings();
  EXPECT_EQ(settings_banners(), json({notice}));
  EXPECT_TRUE(window_screenshot("settings", "Notices.settings-queue-set-aside-dark-de"));
  EXPECT_EQ(page_problems("popup"), json::array());
}

TEST_F(Notices, QuitAsksBeforeItLosesAnEntryThatNothingOnDiskKeepsEnglish) {
  quit_asks_before_losing_an_entry("en");
}

TEST_F(Notices, QuitAsksBeforeItLosesAnEntryThatNothingOnDiskKeepsGerman) {
  quit_asks_before_losing_an_entry("de");
}

TEST_F(Notices, AQueueFileThatCannotBeWrittenWhileThePopupIsHiddenStandsAtEachShowingLightEnglish) {
  queue_file_fails_while_hidden("en", false);
}

TEST_F(Notices, AQueueFileThatCannotBeWrittenWhileThePopupIsHiddenStandsAtEachShowingDarkEnglish) {
  queue_file_fails_while_hidden("en", true);
}

TEST_F(Notices, AQueueFileThatCannotBeWrittenWhileThePopupIsHiddenStandsAtEachShowingLightGerman) {
  queue_file_fails_while_hidden("de", false);
}

TEST_F(Notices, AQueueFileThatCannotBeWrittenWhileThePopupIsHiddenStandsAtEachShowingDarkGerman) {
  queue_file_fails_while_hidden("de", true);
}

// A folder or a FIFO where the queue file belongs cannot be opened at start: said in the popup
// as it is first shown, with the cause, as a file set aside is.
TEST_F(Notices, AFolderInPlaceOfTheQueueFileAtStartIsNamedAtTheFirstShowingEnglish) {
  queue_file_unopened(false);
}

TEST_F(Notices, AFifoInPlaceOfTheQueueFileAtStartIsNamedAtTheFirstShowingGerman) {
  queue_file_unopened(true);
}

// A write that Notion refused waits for the user: each time the popup is shown its notice shows
// again, until the write goes through and nothing refused waits any more.
TEST_F(Notices, ARefusedWriteThatWaitsIsShownAtEachShowingOfThePopupLightEnglish) {
  add_time_database();
  const json settings = ready_settings("en");
  start_with({.settings = settings});
  ASSERT_TRUE(eventually([&] { return viewable_on_screen("popup"); })) << "the popup is not on the screen";
  auto toggle = [&](bool shown) {
    ASSERT_TRUE(call_from_page("settings", "window.__KELVADO__.invoke('toggle_popup')").contains("value"));
    ASSERT_TRUE(eventually([&] { return visible("popup") == shown; })) << "the popup was not " << (shown ? "shown" : "hidden");
  };
  toggle(false);
  // An entry whose stop Notion refuses: the integration lost the page.
  ASSERT_EQ(call_from_page("popup", "window.__KELVADO__.invoke('timer_start', {defaultTitle: 'Work', databaseId: 'db-time',"
                                    " startTimeProp: 'Start'})"),
            json({{"value", nullptr}}));
  ASSERT_TRUE(eventually([&] { return app.output().find("[notion] Created page:") != std::string::npos; })) << app.output();
  notion.reply("PATCH", "*",
               testing::FakeReply::json(404, {{"object", "error"}, {"status", 404}, {"code", "object_not_found"},
                                              {"message", "Could not find page with ID: entry-1"}}));
  ASSERT_TRUE(call_from_page("popup", "window.__KELVADO__.invoke('timer_stop', {endTimeProp: 'End'})").contains("value"));
  ASSERT_TRUE(eventually([&] { return app.output().find("ERROR stopping") != std::string::npos; })) << app.output();
  const std::string notice =
      "Notion refused an entry, which is sent again at the next start or settings save — check Settings and the "
      "integration's access";
  // The refused write's notices among those on the screen (the stop's own failure has one too).
  auto notices_now = [&] {
    json refused = json::array();
    for (const json& text : popup_notices()) {
      if (text == notice) refused.push_back(text);
    }
    return refused;
  };
  for (int showing = 1; showing <= 2; ++showing) {
    toggle(true);
    ASSERT_TRUE(page_eventually("popup", popup_shows(notice))) << "no notice at showing " << showing << ": " << popup_notices().dump();
    EXPECT_EQ(notices_now(), json({notice})) << popup_notices().dump();
    if (showing == 1) {
      pointer_away("popup");
      EXPECT_TRUE(window_screenshot("popup", "Notices.popup-refused-write-light-en"));
      // Seen for longer than any passing notice stays: the stop's own failure has left, the
      // refusal stands, and stands again at the next showing.
      outlast_a_passing_notice("en");
      EXPECT_EQ(notices_now(), json({notice})) << "the notice left while the write still waits: " << popup_notices().dump();
    }
    toggle(false);
  }
  // Notion takes it now: a save of the settings retries what was refused, and it goes through.
  ASSERT_TRUE(call_from_page("settings", "window.__KELVADO__.invoke('settings_save', {settings: " + settings.dump() + "})")
                  .contains("value"));
  toggle(true);
  EXPECT_TRUE(page_eventually("popup", "![...document.querySelectorAll('.toast-message')].some((e) => e.textContent.includes('refused'))"))
      << "the notice outlived the refusal: " << popup_notices().dump();
  EXPECT_EQ(page_problems("popup"), json::array());
}

}  // namespace
}  // namespace kelvado::e2e
