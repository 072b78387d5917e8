// End-to-end tests of the settings page in the real program: opened from the tray menu, a token
// typed, the databases loaded from the fake Notion server, the database chosen and mapped with the
// pointer and the keyboard, saved; a shortcut recorded and used; language and theme switched and
// followed by the popup; a click away from the recorder ending recording, so that a paste is a
// paste; a header drag saving the focused field. Screenshots of the settings window after each step, in the light and the
// dark scheme, land in <build>/e2e-screenshots/.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "page_fixture.h"

namespace kelvado::e2e {
namespace {

using nlohmann::json;

constexpr const char* kToken = "secret_e2eToken0123456789";

// A Notion database object as the API gives it.
json database(const std::string& id, const std::string& title, const json& icon, const json& properties) {
  return {{"object", "database"},
          {"id", id},
          {"title", json::array({{{"type", "text"}, {"plain_text", title}}})},
          {"icon", icon},
          {"properties", properties}};
}

json time_database() {
  return database("db-time", "Time entries", {{"type", "emoji"}, {"emoji", "⏱"}},
                  {{"Name", {{"id", "title"}, {"type", "title"}, {"title", json::object()}}},
                   {"Start", {{"id", "s1"}, {"type", "date"}, {"date", json::object()}}},
                   {"End", {{"id", "e1"}, {"type", "date"}, {"date", json::object()}}},
                   {"Who", {{"id", "p1"}, {"type", "people"}, {"people", json::object()}}},
                   {"Task", {{"id", "r1"}, {"type", "relation"}, {"relation", {{"database_id", "db-tasks"}}}}},
                   {"Status",
                    {{"id", "st"},
                     {"type", "status"},
                     {"status",
                      {{"options", json::array({{{"name", "Not started"}}, {{"name", "In progress"}}, {{"name", "Done"}}})},
                       {"groups", json::array()}}}}}});
}

json tasks_database() {
  return database("db-tasks", "Tasks", nullptr,
                  {{"Name", {{"id", "title"}, {"type", "title"}, {"title", json::object()}}},
                   {"Phase", {{"id", "ph"}, {"type", "select"}, {"select", {{"options", json::array({{{"name", "Open"}}})}}}}}});
}

class SettingsPage : public Desktop {
 protected:
  void SetUp() override {
    notion.require_token(kToken);
    notion.add_database(time_database());
    notion.add_database(tasks_database());
    notion.set_users(json::array({
        {{"object", "user"}, {"id", "u-ada"}, {"type", "person"}, {"name", "Ada Lovelace"}, {"person", {{"email", "ada@example.com"}}}},
        {{"object", "user"}, {"id", "bot-1"}, {"type", "bot"}, {"name", "kelvado"}},
    }));
  }

  // A screenshot of the settings window, named after the scheme and the step.
  void shot(const std::string& step) {
    const std::string name = "SettingsPage." + std::string(dark_ ? "dark" : "light") + "." + step;
    EXPECT_TRUE(window_screenshot("settings", name)) << "no screenshot of " << name;
  }

  // Right click on the tray icon, then the menu's first item, "Settings".
  void open_settings_from_tray() {
    ASSERT_TRUE(eventually([&] { return app.tray()["embedded"] == true; }, 20s)) << "the tray icon is not embedded";
    ASSERT_TRUE(run_command("xdotool mousemove " + tray_point() + " click 3"));
    json items;
    ASSERT_TRUE(eventually([&] {
      items = app.tray()["menu_items"];
      return app.tray()["menu_visible"] == true && items.size() == 2;
    })) << "a right click opened no menu";
    ASSERT_EQ(items[0]["id"], "settings");
    const int x = items[0]["x"].get<int>() + items[0]["width"].get<int>() / 2;
    const int y = items[0]["y"].get<int>() + items[0]["height"].get<int>() / 2;
    ASSERT_TRUE(run_command("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " sleep 0.2 click 1"));
    ASSERT_TRUE(eventually([&] { return visible("settings") && viewable_on_screen("settings"); }))
        << "the settings window did not open";
    // The window manager has given the window the focus, so that keys reach it.
    ASSERT_TRUE(page_eventually("settings", "document.hasFocus()"));
  }

  // Brings an element into view (the body scrolls) and gives it a real click.
  void click_element(const std::string& selector) {
    ASSERT_TRUE(eval("settings", "const element = document.querySelector(" + quoted(selector) +
                                     "); if (!element) return false; element.scrollIntoView({block: 'center'}); return true;") ==
                true)
        << "no " << selector;
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(click("settings", selector)) << "could not click " << selector;
  }

  // Picks the option whose text is `text` in a selection list, as a person does: a click opens
  // the list's menu, the arrow keys move to the option and Return takes it.
  void choose(const std::string& selector, const std::string& text) {
    const std::string list = "document.querySelector(" + quoted(selector) + ")";
    const json index = eval("settings", "return [..." + list + ".options].findIndex((option) => option.text.trim() === " +
                                            quoted(text) + ");");
    ASSERT_TRUE(index.is_number() && index.get<int>() >= 0) << selector << " offers no " << text;
    const int current = eval("settings", "return " + list + ".selectedIndex;").get<int>();
    click_element(selector);
    std::this_thread::sleep_for(400ms);  // the menu opens
    const int steps = index.get<int>() - std::max(current, 0);
    std::string keys;
    for (int i = 0; i < std::abs(steps); ++i) keys += steps > 0 ? "Down " : "Up ";
    ASSERT_TRUE(press_keys(keys + "Return"));
    ASSERT_TRUE(page_eventually("settings", list + ".selectedIndex === " + std::to_string(index.get<int>())))
        << selector << " did not take " << text;
  }

  // The page's stored copy as the settings file holds it, once `key` has become `value`.
  bool stored(const std::string& key, const json& value) {
    return eventually([&] {
      json file = app.settings_file();
      return file.is_object() && file.contains(key) && file[key] == value;
    });
  }

  // The whole road of the page, in one colour scheme.
  void walk_through(bool dark) {
    dark_ = dark;
    start_with(PageStart{.settings = stored_settings(), .dark = dark});
    ASSERT_TRUE(eventually([&] { return visible("popup"); }));
    if (dark) {
      EXPECT_EQ(eval("settings", "return matchMedia('(prefers-color-scheme: dark)').matches;"), true);
    }

    open_settings_from_tray();
    ASSERT_TRUE(page_eventually("settings", "document.querySelector('.notion-card .action-btn')"));
    EXPECT_EQ(eval("settings", "return document.querySelector('.notion-card .action-btn').disabled;"), true);
    EXPECT_EQ(eval("settings", "return document.querySelector('.validation-msg')?.textContent;"),
              "Please complete all required fields");
    shot("1-opened");

    // The token, typed into the password field.
    click_element(".token-input");
    ASSERT_TRUE(page_eventually("settings", "document.activeElement === document.querySelector('.token-input')"));
    ASSERT_TRUE(type_text(kToken));
    ASSERT_TRUE(page_eventually("settings", "document.querySelector('.token-input').value === " + quoted(kToken)));
    EXPECT_EQ(eval("settings", "return document.querySelector('.token-input').type;"), "password");
    shot("2-token");

    // Load Databases: leaving the field saved the token, the connect lists the databases.
    click_element(".notion-card .action-btn");
    ASSERT_TRUE(page_eventually("settings", "document.querySelector('.banner.success')", 20s))
        << eval("settings", "return document.querySelector('.banner')?.textContent ?? null;");
    EXPECT_EQ(eval("settings", "return document.querySelector('.banner.success').textContent;"),
              "Connected successfully! (2 databases)");
    EXPECT_TRUE(stored("notion_api_token", kToken));
    shot("3-connected");

    // The database, then its properties and the status values.
    choose("#database-select", "⏱ Time entries");
    ASSERT_TRUE(page_eventually("settings", "document.querySelector('#mapping-start_time_prop')", 20s));
    choose("#mapping-start_time_prop", "Start (date)");
    choose("#mapping-end_time_prop", "End (date)");
    choose("#mapping-person_prop", "Who (people)");
    choose("#mapping-task_prop", "Task (relation)");
    choose("#mapping-status_prop", "Status (status)");
    ASSERT_TRUE(page_eventually("settings", "document.querySelector('#status-status_running')"));
    shot("4-mapping");
    choose("#status-status_running", "In progress");
    choose("#status-status_stopped", "Done");
    choose("#people-track_as_person_id", "Ada Lovelace (ada@example.com)");
    EXPECT_EQ(eval("settings", "return document.querySelectorAll('.field-error-text').length;"), 0);
    EXPECT_EQ(eval("settings", "return document.querySelector('.validation-msg');"), nullptr);
    shot("5-mapped");

    // Save Settings: the window hides and the popup shows, ready to start.
    click_element(".save-btn");
    ASSERT_TRUE(eventually([&] { return !visible("settings"); })) << "Save did not hide the settings window";
    ASSERT_TRUE(eventually([&] { return visible("popup") && viewable_on_screen("popup"); }))
        << "Save did not show the popup";
    json file = app.settings_file();
    EXPECT_EQ(file["notion_api_token"], kToken);
    EXPECT_EQ(file["selected_database_id"], "db-time");
    EXPECT_EQ(file["start_time_prop"], "Start");
    EXPECT_EQ(file["end_time_prop"], "End");
    EXPECT_EQ(file["person_prop"], "Who");
    EXPECT_EQ(file["task_prop"], "Task");
    EXPECT_EQ(file["status_prop"], "Status");
    EXPECT_EQ(file["status_prop_type"], "status");
    EXPECT_EQ(file["status_running"], "In progress");
    EXPECT_EQ(file["status_stopped"], "Done");
    EXPECT_EQ(file["track_as_person_id"], "u-ada");
    check_popup_ready();
    EXPECT_TRUE(window_screenshot("popup", "SettingsPage." + std::string(dark ? "dark" : "light") + ".6-popup-after-save"));

    // A new shortcut, recorded with real keys, toggles the popup.
    open_settings_from_tray();
    click_element(".shortcut-recorder");
    ASSERT_TRUE(page_eventually("settings", "document.querySelector('.shortcut-recorder.recording')"));
    shot("7-recording");
    ASSERT_TRUE(press_keys("ctrl+alt+j"));
    ASSERT_TRUE(page_eventually("settings",
                                "[...document.querySelectorAll('.shortcut-keys kbd')].map((key) => key.textContent).join('+') "
                                "=== 'Ctrl+Alt+J'"));
    EXPECT_TRUE(stored("start_tracking_shortcut", json({{"key", "J"}, {"modifiers", {"CmdOrCtrl", "Alt"}}})));
    auto shortcuts = app.request(json{{"op", "shortcuts"}});
    ASSERT_TRUE(shortcuts) << app.last_error;
    ASSERT_EQ(shortcuts->size(), 1u);
    EXPECT_EQ((*shortcuts)[0]["code"], "KeyJ");
    shot("8-recorded");
    const bool popup_shown = visible("popup");
    ASSERT_TRUE(press_keys("ctrl+alt+j"));
    EXPECT_TRUE(eventually([&] { return visible("popup") != popup_shown; })) << "the recorded shortcut did not toggle the popup";
    ASSERT_TRUE(press_keys("ctrl+alt+j"));
    EXPECT_TRUE(eventually([&] { return visible("popup") == popup_shown; }));

    // German and another theme; the popup follows once the settings are saved.
    if (!visible("settings")) open_settings_from_tray();
    click_element(".lang-btn:nth-child(2)");
    ASSERT_TRUE(page_eventually("settings", "document.querySelector('h1').textContent === 'kelvado Einstellungen'"));
    click_element(".theme-dot[data-theme=ocean]");
    EXPECT_TRUE(page_eventually("settings", "getComputedStyle(document.querySelector('.save-btn')).backgroundColor === "
                                            "'rgb(10, 132, 255)'"));
    EXPECT_TRUE(stored("theme", "ocean"));
    EXPECT_TRUE(stored("language", "de"));
    shot("9-german-ocean");
    EXPECT_TRUE(page_eventually("popup", "document.documentElement.style.getPropertyValue('--primary') === '#0a84ff'"))
        << "the popup did not take the theme";
    check_popup_german();
    click_element(".save-btn");
    ASSERT_TRUE(eventually([&] { return !visible("settings"); }));
    ASSERT_TRUE(eventually([&] { return visible("popup") && viewable_on_screen("popup"); }));
    EXPECT_TRUE(window_screenshot("popup", "SettingsPage." + std::string(dark ? "dark" : "light") + ".10-popup-german-ocean"));

    EXPECT_EQ(page_problems("settings"), json::array());
    EXPECT_EQ(app.output().find(kToken), std::string::npos) << "the token reached standard output";
  }

  // The program's settings file, found through the data folder it was started with.
  std::filesystem::path settings_path() {
    std::ifstream environ("/proc/" + std::to_string(app.pid()) + "/environ");
    std::string entry;
    while (std::getline(environ, entry, '\0')) {
      if (entry.starts_with("XDG_CONFIG_HOME=")) {
        return std::filesystem::path(entry.substr(16)) / "com.ostrel.kelvado" / "settings.json";
      }
    }
    return {};
  }

  // The popup after a save is ready to start: the task picker (a task property is mapped) and
  // the GO button, no setup prompt.
  void check_popup_ready() {
    EXPECT_TRUE(page_eventually("popup",
                                "document.body.textContent.includes('Choose a task...') && "
                                "document.body.textContent.includes('GO!') && "
                                "!document.body.textContent.includes('Open Settings')",
                                15s))
        << eval("popup", "return document.body.textContent;");
  }

  // The popup has taken the saved language.
  void check_popup_german() {
    EXPECT_TRUE(page_eventually("popup",
                                "document.body.textContent.includes('Aufgabe auswählen...') && "
                                "document.body.textContent.includes('Verlauf')",
                                15s))
        << eval("popup", "return document.body.textContent;");
  }

  // The keys the recorder shows, joined by "+".
  json recorder_keys() {
    return eval("settings", "return [...document.querySelectorAll('.shortcut-recorder kbd')].map((key) => key.textContent)"
                            ".join('+');");
  }

  void show_recorder() {
    ASSERT_EQ(eval("settings", "document.querySelector('.shortcut-recorder').scrollIntoView({block: 'center'}); return true;"),
              true);
    std::this_thread::sleep_for(150ms);
  }

  // A user clicks the recorder, changes their mind, clicks the token field and pastes a token
  // with Ctrl+V: the click ended recording, so the paste is a paste, and Ctrl+V is not taken from
  // every program as the popup's shortcut.
  void paste_after_recorder(bool dark, const std::string& language) {
    dark_ = dark;
    const json shortcut = {{"key", "S"}, {"modifiers", {"CmdOrCtrl", "Shift"}}};
    start_with(PageStart{.settings = stored_settings({{"start_tracking_shortcut", shortcut}, {"language", language}}),
                         .dark = dark});
    open_settings_from_tray();
    ASSERT_TRUE(page_eventually("settings", "document.querySelector('.shortcut-recorder')"));

    // The token on the clipboard: typed into the title field, selected and copied there.
    click_element("#default-title");
    ASSERT_TRUE(page_eventually("settings", "document.activeElement === document.querySelector('#default-title')"));
    ASSERT_TRUE(type_text(kToken));
    // The page takes keys in one at a time, and a click may overtake keys still waiting: the
    // recorder would then be recording when Ctrl+C arrives, and take it.
    ASSERT_EQ(eval("settings", "window.copied = false; document.addEventListener('copy', () => { window.copied = true; },"
                               " {once: true}); return true;"),
              true);
    ASSERT_TRUE(press_keys("ctrl+a ctrl+c"));
    ASSERT_TRUE(page_eventually("settings", "window.copied")) << "the copy never reached the page";

    click_element(".shortcut-recorder");
    ASSERT_TRUE(page_eventually("settings", "document.querySelector('.shortcut-recorder.recording')"));
    shot("recording-" + language);

    click_element(".token-input");
    ASSERT_TRUE(page_eventually("settings", "document.activeElement === document.querySelector('.token-input')"));
    EXPECT_TRUE(page_eventually("settings", "!document.querySelector('.shortcut-recorder.recording')"))
        << "a click on the token field did not end recording";
    ASSERT_TRUE(press_keys("ctrl+v"));
    EXPECT_TRUE(page_eventually("settings", "document.querySelector('.token-input').value === " + quoted(kToken)))
        << "the token field did not get the paste: "
        << eval("settings", "return document.querySelector('.token-input').value;");
    // A recorded shortcut would be registered, then saved: give it the time to show.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(app.settings_file()["start_tracking_shortcut"], shortcut);
    EXPECT_EQ(recorder_keys(), "Ctrl+Shift+S");
    auto shortcuts = app.request(json{{"op", "shortcuts"}});
    ASSERT_TRUE(shortcuts) << app.last_error;
    ASSERT_EQ(shortcuts->size(), 1u) << shortcuts->dump();
    EXPECT_EQ((*shortcuts)[0]["code"], "KeyS");

    // The pasted token waits for the field's blur to be saved. A drag of the header, which the
    // shell takes over from the press, leaves the field all the same, and the token is saved.
    EXPECT_NE(app.settings_file()["notion_api_token"], kToken);
    auto title = element_point("settings", "h1");
    ASSERT_TRUE(title);
    const json before = app.window("settings");
    ASSERT_TRUE(run_command("xdotool mousemove " + std::to_string(title->first) + " " + std::to_string(title->second) +
                            " sleep 0.1 mousedown 1 sleep 0.2 mousemove_relative -- 30 20 sleep 0.1 mousemove_relative -- 30 20"
                            " sleep 0.3 mouseup 1"));
    EXPECT_TRUE(eventually([&] { return app.window("settings")["x"] != before["x"]; })) << "the header did not drag the window";
    EXPECT_TRUE(stored("notion_api_token", kToken)) << "the drag left the token unsaved";
    EXPECT_TRUE(page_eventually("settings", "document.activeElement !== document.querySelector('.token-input')"));
    show_recorder();
    shot("shortcut-kept-" + language);

    // The other language, its recorder recording and then at rest.
    const std::string other = language == "de" ? "en" : "de";
    click_element(language == "de" ? ".lang-btn:nth-child(1)" : ".lang-btn:nth-child(2)");
    EXPECT_TRUE(stored("language", other));
    click_element(".shortcut-recorder");
    ASSERT_TRUE(page_eventually("settings", "document.querySelector('.shortcut-recorder.recording')"));
    shot("recording-" + other);
    ASSERT_TRUE(press_keys("Escape"));
    ASSERT_TRUE(page_eventually("settings", "!document.querySelector('.shortcut-recorder.recording')"));
    shot("shortcut-kept-" + other);
    EXPECT_EQ(page_problems("settings"), json::array());
  }

  bool dark_ = false;
};

TEST_F(SettingsPage, APasteIntoTheTokenFieldAfterAClickOnTheRecorderIsAPasteInTheLightScheme) {
  paste_after_recorder(false, "en");
}

TEST_F(SettingsPage, APasteIntoTheTokenFieldAfterAClickOnTheRecorderIsAPasteInTheDarkScheme) {
  paste_after_recorder(true, "de");
}

// The user made the settings file read-only: the core refuses every save. The page says so in
// its footer, and Save Settings leaves the window open instead of pretending to have saved.
TEST_F(SettingsPage, AFailedSaveIsShownAndKeepsTheWindowOpen) {
  start_with(PageStart{.settings = stored_settings({{"notion_api_token", kToken},
                                                    {"selected_database_id", "db-time"},
                                                    {"start_time_prop", "Start"}})});
  open_settings_from_tray();
  ASSERT_TRUE(page_eventually("settings", "document.querySelector('.banner.success')", 20s));
  const std::filesystem::path file = settings_path();
  ASSERT_TRUE(std::filesystem::exists(file)) << file;
  ASSERT_EQ(::chmod(file.c_str(), 0400), 0);

  click_element(".switch input[aria-label=\"Stop on Sleep\"]");
  ASSERT_TRUE(page_eventually("settings", "document.querySelector('.save-error')"));
  const json error = eval("settings", "return document.querySelector('.save-error').textContent;");
  EXPECT_NE(error.get<std::string>().find("Permission denied"), std::string::npos) << error;
  EXPECT_EQ(eval("settings", "return document.querySelector('.auto-saved');"), nullptr);
  shot("save-refused");

  const bool popup_shown = visible("popup");
  click_element(".save-btn");
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(visible("settings")) << "Save hid the window although nothing was saved";
  EXPECT_EQ(visible("popup"), popup_shown) << "Save toggled the popup although nothing was saved";
  EXPECT_EQ(app.settings_file()["stop_on_sleep"], true);

  // Writable again: the next save goes through, with the edit, and the error goes.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  click_element(".switch input[aria-label=\"Stop on Lock Screen\"]");
  ASSERT_TRUE(page_eventually("settings", "!document.querySelector('.save-error') && document.querySelector('.auto-saved')"));
  EXPECT_TRUE(stored("stop_on_sleep", false));
  EXPECT_TRUE(stored("stop_on_lock", false));
  click_element(".save-btn");
  EXPECT_TRUE(eventually([&] { return !visible("settings"); }));
}

// (The CMake listing of the tests reads each TEST_F line as a list: no semicolon on it.)
TEST_F(SettingsPage, ConnectMapSaveRecordAndSwitchInTheLightScheme) {
  walk_through(false);
}

TEST_F(SettingsPage, ConnectMapSaveRecordAndSwitchInTheDarkScheme) {
  walk_through(true);
}

}  // namespace
}  // namespace kelvado::e2e
