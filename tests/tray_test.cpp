/*
 * Runs the application on the headless shell and checks what its tray does: the menu's language,
 * what icon clicks do to the popup and the clock, and how Quit or a signal ends the program. Apart
 * from the label test and the restart test, each test builds a TrayFixture, injects icon or menu
 * events, and reads the outcome from window snapshots, operation logs, shell events or the
 * requests the fake Notion server recorded. Settings have to be in place before the start, so the
 * fixture takes them in its constructor. Clock writes travel asynchronously, so a test waits for
 * the request, event or page it depends on before its next step.
 */
#include "shell/app.h"
#include "shell/runtime.h"
#include "shell/store.h"
#include "tray/tray.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>

#include "commands/window_commands.h"
#include "lib/headless_application.h"
#include "support/eventually.h"
#include "support/fake_notion_server.h"
#include "support/files.h"
#include "support/tracker_fixture.h"
#include "commands/popup_toggle.h"

namespace kelvado {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Kind = TrayIconEvent::Kind;

TrayIconEvent click(MouseButton button, MouseButtonState state) { return {Kind::Click, button, state, {}}; }
// Carries the Down state because it takes the place of the second press: a full double click is
// press, release, double click, release.
TrayIconEvent double_click(MouseButton button) { return {Kind::DoubleClick, button, MouseButtonState::Down, {}}; }
const TrayIconEvent kLeftPress = click(MouseButton::Left, MouseButtonState::Down);
const TrayIconEvent kLeftRelease = click(MouseButton::Left, MouseButtonState::Up);

// The whole application on the headless shell, talking to a fake Notion server.
struct TrayFixture {
  // Declared first, so it exists when the application needs its base URL and is destroyed last,
  // after the application that sends requests to it.
  testing::FakeNotionServer notion;
  std::unique_ptr<HeadlessApplication> application;
  // Not owned: it points into what application->shell() holds, so it must not be used once the
  // application is gone.
  HeadlessShell* shell = nullptr;
  std::shared_ptr<HeadlessTray> tray;
  // Looked up once after the start. The tests destroy and rebuild only the settings window, so
  // this handle stays the current popup.
  std::shared_ptr<HeadlessWindow> popup;

  // A null value writes no settings file at all, which differs from writing an empty object.
  explicit TrayFixture(json settings = nullptr) {
    HeadlessApplicationOptions options;
    options.notion_base_url = notion.base_url();
    application = std::make_unique<HeadlessApplication>(options);
    if (!settings.is_null()) application->write_settings_file(settings);
    // EXPECT, not ASSERT: a fatal assertion returns from its function and cannot be used in a
    // constructor.
    EXPECT_TRUE(application->start());
    shell = application->shell().get();
    tray = shell->tray();
    popup = shell->window("popup");
  }

  const AppHandle& app() const { return application->app(); }
  // Counts over the whole log, which may already hold operations from the start, so tests compare
  // against a count taken earlier.
  long count(const std::string& operation) const {
    auto operations = popup->operations();
    return std::count(operations.begin(), operations.end(), operation);
  }
  // Goes past the tray on purpose: the popup is visible after the start, and a click test needs a
  // hidden one without spending a click on it.
  void hide_popup() { set_popup_window_shown(app(), false); }
  // Returns once the server has recorded a request, which does not yet mean that the page exists
  // or that the application knows its id; tests that need either wait again. A failed ASSERT
  // leaves only this helper, not the calling test.
  void start_clock() {
    auto started = application->invoke("timer_start", {{"defaultTitle", "Work"}, {"databaseId", "db1"}});
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(notion.wait_for_requests(1, 30s));
  }
  // A failed command gives its error text instead of a state, so a comparison fails with the
  // reason in its message.
  std::string timer_state() {
    auto state = application->invoke("timer_get_state");
    return state ? json::parse(*state)["state"].get<std::string>() : state.error();
  }
  // Waits for a number of events and does not look at their payload, so callers check
  // timer_state() afterwards.
  bool wait_for_idle() { return shell->wait_for_events("timer-state-changed", 2, 30s); }
  // Waits for a page update that sets `property`.
  bool wait_for_write_of(const std::string& property) {
    // Searches every request still recorded; a test interested only in later writes calls
    // clear_requests() first. The check of request.json comes before it is dereferenced, since a
    // request may have no JSON body.
    return testing::eventually([&] {
      return std::ranges::any_of(notion.requests(), [&](const auto& request) {
        return request.method == "PATCH" && request.json && (*request.json)["properties"].contains(property);
      });
    });
  }
};

TEST(TrayTest, TheMenuLabelsFollowTheLanguageOfTheSettingsFile) {
  EXPECT_EQ(tray_menu_labels("de").settings, "Einstellungen");
  EXPECT_EQ(tray_menu_labels("de").quit, "Beenden");
  // The match is exact and minds the case: "DE" and "de-DE" get English labels just as "fr" and
  // the empty string do.
  for (std::string_view language : {"en", "DE", "de-DE", "De", "fr", ""}) {
    EXPECT_EQ(tray_menu_labels(language).settings, "Settings") << language;
    EXPECT_EQ(tray_menu_labels(language).quit, "Quit") << language;
  }

  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "kelvado-tray-language";
  // The path is the same on every run, so leftovers of an interrupted run would otherwise spoil
  // the "no file yet" check.
  std::filesystem::remove_all(folder);
  auto opened = DataFolder::open(folder);
  ASSERT_TRUE(opened) << opened.error().text;
  // Borrowed from `opened`, which therefore has to stay alive for the rest of the test.
  const DataFolder* data_folder = opened->get();
  EXPECT_EQ(read_tray_language(data_folder), "en");  // no file yet
  EXPECT_EQ(read_tray_language(nullptr), "en");      // no folder
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next read. Binary mode keeps the bytes as given, the broken UTF-8 included.
  const auto write = [&](const std::string& text) { std::ofstream(folder / "settings.json", std::ios::binary) << text; };
  struct Case {
    std::string file;
    std::string language;
  };
  // A string is handed on unchanged, so "de-DE" comes back as "de-DE"; choosing English labels for
  // it is left to tray_menu_labels. A missing key, a value that is no string, a document that is
  // no object or text that does not parse gives "en".
  const Case cases[] = {
      {R"({"language": "de"})", "de"},
      {R"({"language": "de-DE", "theme": "x"})", "de-DE"},
      {R"({"language": null})", "en"},
      {R"({"language": 5})", "en"},
      {R"({"theme": "dark"})", "en"},
      {R"(["de"])", "en"},
      {R"({"language": "de")", "en"},           // cut short
      {"{\"language\": \"d\xff\"}", "en"},      // not UTF-8
  };
  for (const Case& c : cases) {
    write(c.file);
    EXPECT_EQ(read_tray_language(data_folder), c.language) << c.file;
  }
  // What cannot be read as a file gives English, without a throw and without waiting on a FIFO.
  std::filesystem::remove(folder / "settings.json");
  std::filesystem::create_directory(folder / "settings.json");
  EXPECT_EQ(read_tray_language(data_folder), "en");
  std::filesystem::remove(folder / "settings.json");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a plain open would hang the test rather than fail it.
  ASSERT_EQ(::mkfifo((folder / "settings.json").c_str(), 0600), 0);
  EXPECT_EQ(read_tray_language(data_folder), "en");
  // A link is not followed, even to a file that would say "de".
  std::filesystem::remove(folder / "settings.json");
  std::ofstream(folder / "elsewhere.json") << R"({"language": "de"})";
  std::filesystem::create_symlink(folder / "elsewhere.json", folder / "settings.json");
  EXPECT_EQ(read_tray_language(data_folder), "en");
  std::filesystem::remove_all(folder);
}

TEST(TrayTest, TheMenuIsAttachedInTheStoredLanguage) {
  TrayFixture german(json{{"language", "de"}});
  // The ids are the same in both languages and only the labels change; inject_menu_event picks an
  // item by its id.
  const std::vector<TrayMenuItem> expected = {{"settings", "Einstellungen", true}, {"quit", "Beenden", true}};
  EXPECT_EQ(german.tray->menu(), expected);

  // Stored and read as "de-DE", but only an exact "de" gives German labels, so this menu is
  // English.
  TrayFixture english(json{{"language", "de-DE"}});
  EXPECT_EQ(english.tray->menu()[0].label, "Settings");
  // Saved later, a language takes effect at the next start only.
  auto store = english.app()->store_open("settings.json");
  (*store)->set("language", "de");
  EXPECT_EQ(english.tray->menu()[1].label, "Quit");
}

TEST(TrayTest, OneLeftClickTogglesOnceOnTheRelease) {
  TrayFixture f;
  // Starts from hidden, so the first full click has to show the popup and the second has to hide
  // it.
  f.hide_popup();
  f.tray->inject_icon_event(kLeftPress);
  EXPECT_FALSE(f.popup->snapshot().visible);
  f.tray->inject_icon_event(kLeftRelease);
  EXPECT_TRUE(f.popup->snapshot().visible);
  EXPECT_EQ(f.tray->menu_shown_count(), 0);  // a left press opens no menu
  f.tray->inject_icon_event(kLeftPress);
  f.tray->inject_icon_event(kLeftRelease);
  EXPECT_FALSE(f.popup->snapshot().visible);
}

TEST(TrayTest, AClickThatFindsThePopupVisibleHidesItEvenWhenTheFocusLossCameFirst) {
  {  // the focus loss between the press and the release
    TrayFixture f;
    ASSERT_TRUE(f.popup->snapshot().visible);
    // Visibility at the end is not enough: a popup hidden by the focus loss, shown by the release
    // and hidden again would look right. An unchanged show count rules that out.
    const long shows = f.count("show");
    f.tray->inject_icon_event(kLeftPress);
    f.popup->inject_event({WindowEventKind::FocusLost, {}});
    f.tray->inject_icon_event(kLeftRelease);
    EXPECT_FALSE(f.popup->snapshot().visible);
    EXPECT_EQ(f.count("show"), shows);
    // A hide through the toggle stores the popup's position, so the key shows which way the popup
    // was hidden.
    EXPECT_TRUE((*f.app()->store_open("settings.json"))->get(kPopupXKey).has_value());  // as a toggle hide
  }
  {  // the focus loss reported before the press
    TrayFixture f;
    const long shows = f.count("show");
    // Here even the press comes after the focus loss, yet the click must still count as one that
    // found the popup visible and must not bring it back.
    f.popup->inject_event({WindowEventKind::FocusLost, {}});
    f.tray->inject_icon_event(kLeftPress);
    f.tray->inject_icon_event(kLeftRelease);
    EXPECT_FALSE(f.popup->snapshot().visible);
    EXPECT_EQ(f.count("show"), shows);
  }
}

TEST(TrayTest, PressReleaseDoubleClickReleaseGivesTwoTogglesAndOneStop) {
  TrayFixture f;
  f.start_clock();
  f.hide_popup();
  // Taken after hide_popup(), so that its own hide is not counted.
  const long shows = f.count("show");
  const long hides = f.count("hide");
  // From hidden, the first release shows the popup, the double click stops the clock and the last
  // release hides the popup again: one show, one hide, hidden at the end.
  for (const TrayIconEvent& event : {kLeftPress, kLeftRelease, double_click(MouseButton::Left), kLeftRelease}) {
    f.tray->inject_icon_event(event);
  }
  ASSERT_TRUE(f.wait_for_idle());
  EXPECT_EQ(f.timer_state(), "Idle");
  EXPECT_EQ(f.count("show") - shows, 1);
  EXPECT_EQ(f.count("hide") - hides, 1);
  EXPECT_FALSE(f.popup->snapshot().visible);
}

TEST(TrayTest, ADoubleClickStopsAPausedClockWithTheStoredEndProperty) {
  TrayFixture f;
  f.start_clock();
  // No end property is passed here, so "Ended" can reach a write only through the store.
  ASSERT_TRUE(f.application->invoke("timer_pause", json::object()));
  ASSERT_EQ(f.timer_state(), "Paused");
  // Read from the store at the moment of the click.
  (*f.app()->store_open("settings.json"))->set("end_time_prop", "Ended");
  // Drops what the start and the pause have sent so far, so the search below looks at requests
  // recorded from here on.
  f.notion.clear_requests();
  f.tray->inject_icon_event(double_click(MouseButton::Left));
  ASSERT_TRUE(f.wait_for_idle());
  EXPECT_EQ(f.timer_state(), "Idle");
  EXPECT_TRUE(f.wait_for_write_of("Ended"));
}

TEST(TrayTest, ARightPressOnlyOpensTheMenu) {
  TrayFixture f;
  const bool visible = f.popup->snapshot().visible;
  // The length of the log also catches a show followed by a hide, which would leave the visibility
  // as it was.
  const auto operations = f.popup->operations().size();
  f.tray->inject_icon_event(click(MouseButton::Right, MouseButtonState::Down));
  EXPECT_EQ(f.tray->menu_shown_count(), 1);
  // None of these may open the menu a second time or touch the popup: the right button acts on its
  // press alone, and the middle button and pointer movement do nothing.
  for (const TrayIconEvent& event :
       {click(MouseButton::Right, MouseButtonState::Up), double_click(MouseButton::Right),
        click(MouseButton::Middle, MouseButtonState::Down), click(MouseButton::Middle, MouseButtonState::Up),
        double_click(MouseButton::Middle), TrayIconEvent{Kind::Enter, MouseButton::Left, MouseButtonState::Up, {}},
        TrayIconEvent{Kind::Move, MouseButton::Left, MouseButtonState::Up, {}},
        TrayIconEvent{Kind::Leave, MouseButton::Left, MouseButtonState::Up, {}}}) {
    f.tray->inject_icon_event(event);
  }
  EXPECT_EQ(f.tray->menu_shown_count(), 1);
  EXPECT_EQ(f.popup->snapshot().visible, visible);
  EXPECT_EQ(f.popup->operations().size(), operations);
}

TEST(TrayTest, SettingsFromTheMenuShowsTheWindowAndBuildsItAgainAfterAClose) {
  TrayFixture f;
  f.tray->inject_menu_event("settings");
  auto settings = f.shell->window("settings");
  EXPECT_TRUE(settings->snapshot().visible);
  EXPECT_TRUE(settings->snapshot().focused);
  EXPECT_EQ(settings->snapshot().background, (Rgba{0, 0, 0, 0}));  // no colour of its own here

  // Removes the window from the shell, so the next menu event has to build one instead of showing
  // the old one.
  f.shell->destroy_window("settings");
  f.tray->inject_menu_event("settings");
  auto rebuilt = f.shell->window("settings");
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_EQ(rebuilt->config(), rebuilt_settings_window_config());
  EXPECT_EQ(rebuilt->config().title, "kelvado Settings");
  EXPECT_EQ(rebuilt->snapshot().size, (PhysicalSize{800, 700}));
  EXPECT_TRUE(rebuilt->snapshot().visible);
  EXPECT_FALSE(rebuilt->snapshot().background.has_value());

  // An unknown id must not end the program. No value after 200 ms means that it is still running.
  f.tray->inject_menu_event("nonsense");
  EXPECT_FALSE(f.application->exit_status(200ms).has_value());
}

TEST(TrayTest, QuitWithoutAClockExitsAtOnceWithStatusZero) {
  TrayFixture f;
  f.tray->inject_menu_event("quit");
  // The status is optional and empty on a timeout, so a program that is still running fails this
  // comparison too.
  EXPECT_EQ(f.application->exit_status(2s), 0);
  EXPECT_TRUE(f.notion.requests().empty());
}

TEST(TrayTest, QuitKeepsAStoreChangeStillWaitingForItsDelayedWrite) {
  TrayFixture f;
  // The command returns once the store holds the values in memory; the file is written later, so
  // Quit has to write it before the exit.
  ASSERT_TRUE(f.application->invoke("save_popup_position", {{"x", 40}, {"y", -7}}));
  f.tray->inject_menu_event("quit");  // well within the store's delay
  ASSERT_EQ(f.application->exit_status(2s), 0);
  std::ifstream file(f.application->settings_file());
  ASSERT_TRUE(file);
  const json stored = json::parse(file);
  // A missing key yields a null, which differs from 40 and fails the check without an exception.
  EXPECT_EQ(stored.value(std::string(kPopupXKey), json()), 40);
  EXPECT_EQ(stored.value(std::string(kPopupYKey), json()), -7);
}

TEST(TrayTest, QuitWhileAClockRunsStopsItAndWritesItsEndFirst) {
  TrayFixture f(json{{"end_time_prop", "End"}});
  f.start_clock();
  ASSERT_TRUE(f.notion.wait_for_requests(1, 30s));
  // Let the page id arrive, so that the stop writes the page itself.
  ASSERT_TRUE(testing::eventually([&] { return !f.notion.pages().empty(); }));
  ASSERT_EQ(f.notion.pages().size(), 1u);
  const std::string page_id = f.notion.pages()[0]["id"];
  f.tray->inject_menu_event("quit");
  EXPECT_EQ(f.application->exit_status(10s), 0);
  EXPECT_EQ(f.shell->events_named("timer-state-changed").back().payload, json({{"state", "idle"}}));
  // Read after the exit, so a write found here was sent before the program ended. Exactly one is
  // expected, because nothing but the stop updates the page.
  const auto writes = f.notion.requests_to("PATCH", "/v1/pages/" + page_id);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_TRUE((*writes[0].json)["properties"].contains("End")) << writes[0].body;
}

// Quit an hour into a pause: the stop that Quit makes leaves the entry's end at the pause.
TEST(TrayTest, QuitAnHourIntoAPauseKeepsTheEndOfThePause) {
  TrayFixture f(json{{"end_time_prop", "End"}});
  // Moves the wall clock the application reads, so an hour passes without waiting for it.
  testing::MovedWallClock wall;
  wall.install(f.app());
  f.start_clock();
  // Waits until the application itself knows the page id, not merely until the server has the
  // page: without the id the pause could not write to the page.
  ASSERT_TRUE(testing::eventually([&] {
    auto state = f.application->invoke("timer_get_state");
    return state && json::parse(*state)["notion_page_id"].is_string();
  }));
  const std::string page_id = f.notion.pages().at(0)["id"];
  ASSERT_TRUE(f.application->invoke("timer_pause", {{"endTimeProp", "End"}}));
  ASSERT_TRUE(f.wait_for_write_of("End"));
  wall.move_on(1h);
  f.tray->inject_menu_event("quit");
  EXPECT_EQ(f.application->exit_status(10s), 0);
  const auto writes = f.notion.requests_to("PATCH", "/v1/pages/" + page_id);
  // One write from the pause and one from the stop that Quit makes.
  ASSERT_EQ(writes.size(), 2u);
  // A missing body or property ends up as null here instead of failing on the way.
  const auto end_of = [](const testing::RecordedRequest& write) {
    return write.json.value_or(json::object())["properties"]["End"]["date"]["start"];
  };
  // Needed before the comparison, because two missing ends would both be null and pass as equal.
  // With a pause at 10:00 and Quit at 11:00, both writes must say 10:00.
  EXPECT_TRUE(end_of(writes[0]).is_string()) << writes[0].body;
  EXPECT_EQ(end_of(writes[1]), end_of(writes[0])) << "Quit moved the end by the paused hour";
}

TEST(TrayTest, TheSignalsThatEndADesktopSessionQuitAsTheMenuDoes) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // Each signal ends its application, so the next one needs a fresh fixture.
    TrayFixture f(json{{"end_time_prop", "End"}});
    f.start_clock();
    ASSERT_TRUE(testing::eventually([&] { return !f.notion.pages().empty(); })) << signal;
    ASSERT_EQ(f.notion.pages().size(), 1u) << signal;
    const std::string page_id = f.notion.pages()[0]["id"];
    // A real signal to the test process itself. Without the handling that the started application
    // puts in place, its default action would end the whole test run.
    ASSERT_EQ(::kill(::getpid(), signal), 0);
    EXPECT_EQ(f.application->exit_status(10s), 0) << signal;
    const auto writes = f.notion.requests_to("PATCH", "/v1/pages/" + page_id);
    ASSERT_EQ(writes.size(), 1u) << signal;
    EXPECT_TRUE((*writes[0].json)["properties"].contains("End")) << writes[0].body;
  }
}

TEST(TrayTest, QuitGivesAHangingWriteItsGraceAndThenExits) {
  TrayFixture f(json{{"end_time_prop", "End"}});
  f.start_clock();
  ASSERT_TRUE(testing::eventually([&] { return !f.notion.pages().empty(); }));
  // Set only once the page exists, so the creation gets its normal reply and just the stop's write
  // hangs.
  f.notion.reply_always("PATCH", "*", testing::FakeReply::hang());
  const auto quit_at = std::chrono::steady_clock::now();
  f.tray->inject_menu_event("quit");
  f.tray->inject_menu_event("quit");  // a second Quit does not cut the first one short
  EXPECT_EQ(f.application->exit_status(15s), 0);
  const auto waited = std::chrono::steady_clock::now() - quit_at;
  // The lower bound shows that Quit waited for the write, the upper one that it did not wait for a
  // reply that never comes.
  EXPECT_GE(waited, 2900ms);
  EXPECT_LT(waited, 10s);
}

// Quit with a creation and a stop write that Notion refused: both wait in the queue file, and
// the next start of the program completes both entries without a clock start.
TEST(TrayTest, WritesRefusedUntilQuitAreCompletedAfterTheNextStart) {
  // Outlives both applications, so the pages the first one made are still there for the second.
  testing::FakeNotionServer notion;
  const json settings{{"end_time_prop", "End"}};
  const json start = {{"defaultTitle", "Work"}, {"databaseId", "db1"}, {"startTimeProp", "Start"},
                      {"statusProp", "Status"}, {"statusRunning", "Running"}, {"statusStopped", "Done"}};
  // Carries the queue from one run to the next: read while the first application still exists,
  // then put into the second one's data folder before its start.
  std::string queue_text;
  {
    HeadlessApplicationOptions options;
    options.notion_base_url = notion.base_url();
    HeadlessApplication first(options);
    first.write_settings_file(settings);
    ASSERT_TRUE(first.start());
    // The stopped entry: its page exists, its stop write is refused.
    auto one = start;
    one["description"] = "stopped";
    ASSERT_TRUE(first.invoke("timer_start", one));
    ASSERT_TRUE(testing::eventually([&] { return !notion.pages().empty(); }));
    ASSERT_EQ(notion.pages().size(), 1u);
    // Comes after the page was created, so only the stop's write is refused and the queue holds an
    // update to an existing page.
    notion.reply_always("PATCH", "*", testing::FakeReply::json(503, {{"object", "error"}}));
    ASSERT_TRUE(first.invoke("timer_stop", {{"endTimeProp", "End"}}));
    // The running entry: its creation is refused; Quit stops it.
    notion.reply_always("POST", "/v1/pages", testing::FakeReply::text(429, "Too Many Requests"));
    auto two = start;
    two["description"] = "running";
    ASSERT_TRUE(first.invoke("timer_start", two));
    // One error for the refused stop and one for the refused creation; Quit comes only after both
    // have failed.
    ASSERT_TRUE(first.shell()->wait_for_events("notion-sync-error", 2, 30s));
    first.shell()->tray()->inject_menu_event("quit");
    ASSERT_EQ(first.exit_status(10s), 0);
    queue_text = testing::file_text(first.data_dir() / "pending_writes.json");
  }
  ASSERT_FALSE(queue_text.empty()) << "nothing was kept for the next start";
  // The refused creation left no page, so a second page seen later must come from the next start.
  ASSERT_EQ(notion.pages().size(), 1u);

  // Takes back the 503 and 429 replies before the second application starts, so its writes can
  // succeed.
  notion.clear_replies();
  HeadlessApplicationOptions options;
  options.notion_base_url = notion.base_url();
  HeadlessApplication second(options);
  std::filesystem::create_directories(second.data_dir());
  std::ofstream(second.data_dir() / "pending_writes.json") << queue_text;
  second.write_settings_file(settings);
  ASSERT_TRUE(second.start());
  // Exactly two pages: a creation sent twice would make three and never pass. Both need "Done",
  // the statusStopped value given at the first run's starts, since the second run starts no clock.
  auto complete = [&] {
    auto pages = notion.pages();
    return pages.size() == 2 && std::ranges::all_of(pages, [](const json& page) {
             return page["properties"].contains("End") && page["properties"]["Status"]["status"]["name"] == "Done";
           });
  };
  EXPECT_TRUE(testing::eventually(complete)) << json(notion.pages()).dump(2);
}

}  // namespace
}  // namespace kelvado
