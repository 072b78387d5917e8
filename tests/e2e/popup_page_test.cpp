// End-to-end tests of the popup page in the real program: a person's pointer and keys through
// XTEST, what the page shows read from its DOM, and what reached the fake Notion server.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "page_fixture.h"

namespace kelvado::e2e {
namespace {

using nlohmann::json;

constexpr const char* kTimeDatabase = "db-time";
constexpr const char* kTaskDatabase = "db-tasks";
constexpr const char* kTrickyTitle = "<img src=x onerror=alert(1)> Review";

json title_property(const std::string& text) {
  return {{"id", "title"}, {"type", "title"}, {"title", {{{"type", "text"}, {"plain_text", text}, {"text", {{"content", text}}}}}}};
}

// Settings of a complete setup: the time database with its mapping, and a task database.
json ready_settings(const std::string& language = "en") {
  return stored_settings({{"notion_api_token", "secret_e2e"},
          {"selected_database_id", kTimeDatabase},
          {"start_time_prop", "Start"},
          {"end_time_prop", "End"},
          {"task_prop", "Task"},
          {"status_prop", "Status"},
          {"status_prop_type", "status"},
          {"status_running", "Running"},
          {"status_stopped", "Done"},
          {"optional_task_database_id", kTaskDatabase},
          {"auto_hide_on_start", false},
          {"has_completed_onboarding", true},
          {"language", language}});
}

class PopupPage : public Desktop {
 protected:
  PopupPage() {
    notion.add_database({{"id", kTimeDatabase},
                         {"object", "database"},
                         {"title", {{{"plain_text", "Time"}}}},
                         {"properties",
                          {{"Name", {{"id", "title"}, {"name", "Name"}, {"type", "title"}, {"title", json::object()}}},
                           {"Start", {{"name", "Start"}, {"type", "date"}, {"date", json::object()}}},
                           {"End", {{"name", "End"}, {"type", "date"}, {"date", json::object()}}},
                           {"Task", {{"name", "Task"}, {"type", "relation"}, {"relation", {{"database_id", kTaskDatabase}}}}},
                           {"Status",
                            {{"name", "Status"},
                             {"type", "status"},
                             {"status", {{"options", {{{"name", "Running"}}, {{"name", "Done"}}}}}}}}}}});
    notion.add_database({{"id", kTaskDatabase},
                         {"object", "database"},
                         {"title", {{{"plain_text", "Tasks"}}}},
                         {"properties", {{"Name", {{"id", "title"}, {"name", "Name"}, {"type", "title"}}}}}});
    for (const auto& [id, title] : {std::pair{"task-plan", "Plan sprint"}, std::pair{"task-tricky", kTrickyTitle},
                                    std::pair{"task-report", "Write report"}}) {
      notion.add_page({{"id", id},
                       {"parent", {{"type", "database_id"}, {"database_id", kTaskDatabase}}},
                       {"properties", {{"Name", title_property(title)}}}});
    }
  }

  // Starts the program and waits for the popup's page to show on the screen.
  void open(json settings, bool dark = false) {
    start_with({.settings = std::move(settings), .dark = dark});
    ASSERT_TRUE(page_eventually("popup", "document.querySelector('.popup .timer-text')", 30s)) << "the popup page did not mount";
    ASSERT_TRUE(eventually([&] { return viewable_on_screen("popup"); })) << "the popup is not on the screen";
  }

  json in_popup(const std::string& script) { return eval("popup", script); }
  bool exists(const std::string& selector) { return in_popup("return !!document.querySelector(" + quoted(selector) + ");") == true; }
  // The element's text, or null when there is none.
  json text(const std::string& selector) {
    return in_popup("const e = document.querySelector(" + quoted(selector) + "); return e ? e.textContent.trim() : null;");
  }
  json texts(const std::string& selector) {
    return in_popup("return [...document.querySelectorAll(" + quoted(selector) + ")].map((e) => e.textContent.trim());");
  }
  // Waits until `condition` holds in the popup (see page_eventually).
  bool wait_until(const std::string& condition, std::chrono::milliseconds timeout = 30s) {
    return page_eventually("popup", condition, timeout);
  }

  std::optional<XWindowInfo> popup_window() {
    json window = app.window("popup");
    if (!window.is_object()) return std::nullopt;
    return x_window_info(window["xid"]);
  }

  // A real click on the middle of the popup's element.
  void press(const std::string& selector) { ASSERT_TRUE(click("popup", selector)) << "nothing to click at " << selector; }
  // A click on the field, then `text` typed into it.
  void type_into(const std::string& field, const std::string& text) {
    press(field);
    ASSERT_TRUE(type_into_focused("popup", field, text)) << field << " does not hold " << text;
  }
  void key(const std::string& name) { ASSERT_TRUE(press_keys(name)); }

  // The popup as the user sees it, with the pointer out of the way (no tooltip, no hover look).
  void look(const std::string& name) {
    ASSERT_TRUE(run_command("xdotool mousemove 5 1075"));
    std::this_thread::sleep_for(600ms);  // the entry animations end
    EXPECT_TRUE(window_screenshot("popup", name)) << name;
  }

  // Shows each of the views in turn, each looked at: Setup, Ready with the picker open,
  // Tracking, Paused, and a notice for a failed write.
  void walk_through_views(const std::string& language, bool dark) {
    const std::string suffix = language + (dark ? "-dark" : "-light");
    json settings = ready_settings(language);
    settings["notion_api_token"] = "";
    open(settings, dark);
    ASSERT_TRUE(wait_until("document.querySelector('.setup-prompt') && document.querySelector('.empty-title')"));
    look("popup-setup-" + suffix);

    // The token arrives through a save elsewhere: the page turns to Ready by itself.
    settings["notion_api_token"] = "secret_e2e";
    json saved = call_from_page("settings", "window.__KELVADO__.invoke('settings_save', {settings: " + settings.dump() + "})");
    ASSERT_EQ(saved, json({{"value", nullptr}}));
    ASSERT_TRUE(wait_until("document.querySelector('.trigger')")) << "the page did not turn to Ready";
    press(".trigger");
    ASSERT_TRUE(wait_until("document.querySelectorAll('.card').length === 3"));
    look("popup-ready-picker-" + suffix);

    press(".card:nth-child(2)");
    type_into(".description-input", language == "de" ? "Prüfung vorbereiten" : "Prepare the review");
    press(".go-btn");
    ASSERT_TRUE(wait_until("document.querySelector('.controls')"));
    ASSERT_TRUE(wait_until("document.querySelector('.timer-text').textContent.trim() >= '00:00:01'"));
    look("popup-tracking-" + suffix);
    press(".control-btn[title='Pause']");
    ASSERT_TRUE(wait_until("document.querySelector(\".control-btn[title='Resume']\")"));
    look("popup-paused-" + suffix);

    // The stop's end write is refused in the background. The pause's own write is answered
    // first: on a slow machine it may still be on its way and would take the refusal meant for
    // the stop.
    ASSERT_TRUE(eventually([&] {
      const auto entries = time_entries();
      const json::json_pointer end("/properties/End/date");
      return !entries.empty() && entries.back().contains(end) && entries.back().at(end).is_object();
    })) << "the pause's write did not reach Notion";
    notion.reply("PATCH", "*",
                 testing::FakeReply::json(400, {{"object", "error"}, {"status", 400}, {"code", "validation_error"},
                                                {"message", "End is not a property that exists."}}));
    press(".control-btn[title='Stop']");
    ASSERT_TRUE(wait_until("document.querySelector('.toast-message')")) << "no notice for the refused write";
    EXPECT_EQ(texts(".toast-message"), json({language == "de" ? "Notion-Fehler: Eigenschaft falsch konfiguriert — Einstellungen prüfen"
                                                              : "Notion error: property misconfigured — check Settings"}));
    look("popup-toast-" + suffix);
    EXPECT_EQ(page_problems("popup"), json::array());
  }

  // The pages of the time database that the program created, oldest first.
  std::vector<json> time_entries() {
    std::vector<json> entries;
    for (json& page : notion.pages()) {
      if (page["parent"].value("database_id", "") == kTimeDatabase) entries.push_back(std::move(page));
    }
    return entries;
  }
};

TEST_F(PopupPage, FirstStartShowsSetupAndTheEmptyHistoryWithoutAskingNotion) {
  open(nullptr);
  EXPECT_EQ(text(".setup-text"), "Configure Notion integration in Settings");
  EXPECT_EQ(text(".setup-btn"), "Open Settings");
  EXPECT_EQ(text(".timer-text"), "00:00:00");
  EXPECT_EQ(text(".empty-title"), "No tracking history yet");
  EXPECT_FALSE(exists(".controls"));
  // The panel fills the window.
  EXPECT_EQ(in_popup("const r = document.querySelector('.popup').getBoundingClientRect(); return [Math.round(r.width), Math.round(r.height)];"),
            json({420, 470}));
  std::this_thread::sleep_for(1s);
  for (const auto& request : notion.requests()) {
    EXPECT_EQ(request.path.find("/query"), std::string::npos) << "a history request went out: " << request.path;
  }
  look("popup-setup-en-light");

  press(".setup-btn");
  EXPECT_TRUE(eventually([&] { return app.window("settings")["visible"] == true; })) << "the button opened no settings";
}

TEST_F(PopupPage, APersonTracksATaskFromThePickerToTheStop) {
  open(ready_settings());
  ASSERT_TRUE(wait_until("document.querySelector('.empty-title')")) << "no history shown";

  // The picker lists the task database's tasks, every title as text.
  press(".trigger");
  ASSERT_TRUE(wait_until("document.querySelectorAll('.card').length === 3")) << texts(".task-list");
  EXPECT_EQ(texts(".card .title"), json({"Write report", kTrickyTitle, "Plan sprint"}));
  EXPECT_EQ(in_popup("return document.querySelectorAll('.popup img').length;"), 0);
  look("popup-ready-picker-en-light");

  // Typing searches after a pause; the arrow key and Enter choose.
  type_into(".search-input", "review");
  ASSERT_TRUE(wait_until("document.querySelectorAll('.card').length === 1")) << texts(".card .title");
  key("Down");
  key("Return");
  ASSERT_TRUE(wait_until("!document.querySelector('.panel')"));
  EXPECT_EQ(text(".selected-text"), kTrickyTitle);

  type_into(".description-input", "Notes for the review");
  press(".go-btn");
  ASSERT_TRUE(wait_until("document.querySelector('.controls')")) << "the clock did not start";
  EXPECT_EQ(text(".task-title"), kTrickyTitle);
  EXPECT_EQ(text(".task-desc"), "Notes for the review");
  ASSERT_TRUE(wait_until("document.querySelector('.timer-text').textContent.trim() >= '00:00:02'"))
      << "the clock does not count: " << text(".timer-text");
  EXPECT_TRUE(in_popup("return document.querySelector('.history-wrapper').classList.contains('dimmed');") == true);
  look("popup-tracking-en-light");

  press(".control-btn[title='Pause']");
  EXPECT_TRUE(wait_until("document.querySelector(\".control-btn[title='Resume']\")")) << "no Resume after the pause";
  const json frozen = text(".timer-text");
  look("popup-paused-en-light");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(text(".timer-text"), frozen);
  press(".control-btn[title='Resume']");
  EXPECT_TRUE(wait_until("document.querySelector(\".control-btn[title='Pause']\")"));
  press(".control-btn[title='Stop']");
  ASSERT_TRUE(wait_until("document.querySelector('.tracking-input')")) << "the page did not come back to Ready";
  EXPECT_EQ(text(".timer-text"), "00:00:00");
  EXPECT_EQ(text(".selected-text"), kTrickyTitle);

  // The entry reached Notion with its start, end, task and stopped status.
  ASSERT_TRUE(eventually([&] {
    auto entries = time_entries();
    return entries.size() == 1 && entries[0]["properties"].contains("End") &&
           entries[0]["properties"]["Status"].dump().find("Done") != std::string::npos;
  })) << json(time_entries()).dump();
  const json entry = time_entries()[0]["properties"];
  EXPECT_TRUE(entry["Start"]["date"]["start"].is_string()) << entry.dump();
  EXPECT_TRUE(entry["End"]["date"]["start"].is_string()) << entry.dump();
  EXPECT_NE(entry["Task"].dump().find("task-tricky"), std::string::npos) << entry.dump();
  EXPECT_EQ(entry["Name"].dump().find("Notes for the review") != std::string::npos, true) << entry.dump();

  // The history lists it about two seconds later; a click on its row starts a new clock.
  ASSERT_TRUE(wait_until("document.querySelector('.row .task-name')")) << "the history did not reload";
  EXPECT_EQ(texts(".row .task-name"), json({"Notes for the review"}));
  press(".row");
  ASSERT_TRUE(wait_until("document.querySelector('.controls')")) << "a click on the row started nothing";
  EXPECT_EQ(text(".task-title"), "Notes for the review");
  ASSERT_TRUE(eventually([&] { return time_entries().size() == 2; })) << "the restart created no entry";

  // A stop from the tray: the page goes back to Ready through the core's events alone.
  ASSERT_TRUE(eventually([&] { return app.tray()["embedded"] == true; }, 20s));
  ASSERT_TRUE(run_command("xdotool mousemove " + tray_point() + " click --repeat 2 --delay 80 1"));
  EXPECT_TRUE(wait_until("document.querySelector('.tracking-input') && !document.querySelector('.controls')"))
      << "the tray's stop did not reach the page";
  EXPECT_EQ(text(".timer-text"), "00:00:00");
  EXPECT_EQ(page_problems("popup"), json::array());
}

// Notion out of service: the check of the mapping cannot read the database and is skipped (it
// does not say that the mapped properties are gone), the clock starts and the write waits.
TEST_F(PopupPage, AFailedBackgroundWriteShowsItsNoticeAndEnterStarts) {
  open(ready_settings());
  const json down = {{"object", "error"}, {"status", 503}, {"code", "service_unavailable"}, {"message", "Notion is down"}};
  notion.reply_always("GET", std::string("/v1/databases/") + kTimeDatabase, testing::FakeReply::json(503, down));
  notion.reply("POST", "/v1/pages", testing::FakeReply::json(503, down));
  type_into(".description-input", "Offline work");
  key("Return");
  ASSERT_TRUE(wait_until("document.querySelector('.controls')"))
      << "Enter started no clock: " << texts(".config-error");
  ASSERT_TRUE(wait_until("document.querySelector('.toast-message')")) << "no notice for the failed write";
  // The connection is fine: Notion is not answering, and the entry will go out once it does.
  EXPECT_EQ(texts(".toast-message"), json({"Notion is busy or not answering. The entry will be sent once it answers."}));
  EXPECT_TRUE(in_popup("return document.querySelector('.toast').classList.contains('toast-error');") == true);
  look("popup-toast-en-light");
  // A click on its close button takes it away.
  press(".toast-close");
  EXPECT_TRUE(wait_until("!document.querySelector('.toast')", 3s));
}

// The running entry's page moved to Notion's trash: the stop is refused as Notion refuses an edit
// there, and the popup says that the page is in the trash, naming the entry, in the user's
// language; not that the mapping is wrong. The notice stays while the stop waits.
TEST_F(PopupPage, AStopOfAPageInNotionsTrashNamesTheEntry) {
  open(ready_settings());
  type_into(".description-input", "Quarterly report");
  key("Return");
  ASSERT_TRUE(wait_until("document.querySelector('.controls')")) << "Enter started no clock";
  std::string page;
  ASSERT_TRUE(eventually([&] {
    for (const json& entry : notion.pages()) {
      if (entry["parent"].value("database_id", "") == kTimeDatabase) page = entry["id"];
    }
    return !page.empty();
  })) << "the entry's page was not made";
  notion.trash_page(page);
  press(".control-btn[title='Stop']");
  ASSERT_TRUE(wait_until("document.querySelector('.toast-message')")) << "no notice for the refused stop";
  EXPECT_EQ(texts(".toast-message"),
            json({"The page of the entry \"Quarterly report\" is in Notion's trash — restore it there, and the entry is "
                  "sent again at the next start or settings save"}));
  look("popup-trashed-page-en-light");
  EXPECT_EQ(page_problems("popup"), json::array());
}

// A notice told while the popup is hidden waits for the user: its seconds count from when the
// popup is shown and painted, not from when it was told.
TEST_F(PopupPage, ANoticeToldWhileHiddenCountsItsSecondsFromTheShowing) {
  open(ready_settings());
  ASSERT_TRUE(wait_until("document.querySelector('.description-input')"));
  ASSERT_TRUE(eventually([&] { return app.tray()["embedded"] == true; }, 20s));
  ASSERT_TRUE(run_command("xdotool mousemove " + tray_point() + " click 1"));
  ASSERT_TRUE(eventually([&] { return !visible("popup"); })) << "the tray did not hide the popup";
  ASSERT_TRUE(app.request({{"op", "emit"}, {"event", "notion-sync-error"}, {"payload", "Couldn't connect to server"}}));
  std::this_thread::sleep_for(7s);  // longer than the notice stays on the screen

  ASSERT_TRUE(run_command("xdotool mousemove " + tray_point() + " click 1"));
  ASSERT_TRUE(eventually([&] { return viewable_on_screen("popup"); })) << "the tray did not show the popup";
  const auto shown_at = std::chrono::steady_clock::now();
  EXPECT_EQ(texts(".toast-message"), json({"Could not update Notion. Will retry when online."}))
      << "the notice passed while the popup was hidden";
  EXPECT_TRUE(wait_until("!document.querySelector('.toast')")) << "the notice stayed";
  // Seen for its 5 seconds (less the moments it took to see that the window was on the screen).
  EXPECT_GE(std::chrono::steady_clock::now() - shown_at, 4s);
  EXPECT_EQ(page_problems("popup"), json::array());
}

// A hidden popup is not woken for each tick of a running clock (each wake-up costs the web
// process time), and as it is shown again it has the clock as it stands.
TEST_F(PopupPage, AHiddenPopupIsNotWokenEachSecondAndShowsTheClockAsItAppears) {
  open(ready_settings());
  type_into(".description-input", "Quiet work");
  key("Return");
  ASSERT_TRUE(wait_until("document.querySelector('.controls')")) << "Enter started no clock";
  ASSERT_TRUE(wait_until("document.querySelector('.timer-text').textContent.trim() >= '00:00:01'"));
  ASSERT_TRUE(in_popup(R"(
    window.__ticks = 0;
    await window.__KELVADO__.event.listen('timer-tick', () => window.__ticks++);
    document.addEventListener('visibilitychange', () => {
      if (!document.hidden) window.__shownWith = document.querySelector('.timer-text').textContent.trim();
    });
    await window.__KELVADO__.window.hide();
    return true;)") == true);
  ASSERT_TRUE(eventually([&] { return app.window("popup")["visible"] == false; }));
  ASSERT_TRUE(in_popup("window.__ticks = 0; return true;") == true);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(in_popup("return window.__ticks;"), 0) << "the hidden page was woken for the ticks";

  // Shown from the tray: the clock is current as the window appears, and counts on.
  ASSERT_TRUE(eventually([&] { return app.tray()["embedded"] == true; }, 20s));
  ASSERT_TRUE(run_command("xdotool mousemove " + tray_point() + " click 1"));
  ASSERT_TRUE(eventually([&] { return viewable_on_screen("popup"); })) << "the tray did not show the popup";
  ASSERT_TRUE(wait_until("window.__shownWith !== undefined"));
  EXPECT_GE(in_popup("return window.__shownWith;").get<std::string>(), "00:00:04")
      << "the popup appeared with the clock of its hiding";
  EXPECT_TRUE(wait_until("window.__ticks >= 2")) << "the shown page hears the ticks no more";
  EXPECT_EQ(page_problems("popup"), json::array());
}

TEST_F(PopupPage, EscapeHidesTheWindowAndAMoveIsStored) {
  open(ready_settings());
  auto before = popup_window();
  ASSERT_TRUE(before);
  // Dragged by its header to a new place.
  const int grab_x = before->x + 300;
  const int grab_y = before->y + 40;
  ASSERT_TRUE(drag(grab_x, grab_y, {{40, 20}, {-100, 30}}, [&] {
    auto now = popup_window();
    return now && now->x == before->x - 60 && now->y == before->y + 50;
  })) << "the header did not drag the window";
  EXPECT_TRUE(eventually([&] {
    json stored = app.settings_file();
    return stored.is_object() && stored.contains("popup_x") && stored["popup_x"] == app.window("popup")["x"] &&
           stored["popup_y"] == app.window("popup")["y"];
  })) << app.settings_file().dump();

  press(".description-input");
  key("Escape");
  EXPECT_TRUE(eventually([&] { return app.window("popup")["visible"] == false; })) << "Escape did not hide the popup";
}

TEST_F(PopupPage, LooksRightInEnglishDark) {
  walk_through_views("en", true);
}

TEST_F(PopupPage, LooksRightInGermanLight) {
  walk_through_views("de", false);
}

TEST_F(PopupPage, LooksRightInGermanDark) {
  walk_through_views("de", true);
}


}  // namespace
}  // namespace kelvado::e2e
