// End-to-end tests of the onboarding page in the real program: the window is shown through its
// command as a page would ask for it, the slides are clicked through with real pointer events,
// and the last step's effect is read from the windows and the settings file.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "page_fixture.h"

namespace kelvado::e2e {
namespace {

using nlohmann::json;

class OnboardingPage : public Desktop {
 protected:
  // Shows the onboarding window the way a page would ask for it.
  void show_onboarding() {
    EXPECT_EQ(call_from_page("popup", "window.__KELVADO__.invoke('open_onboarding_window')"), json({{"value", nullptr}}));
    ASSERT_TRUE(eventually([&] { return viewable_on_screen("onboarding"); })) << "the onboarding window is not on the screen";
    settle();
  }

  // The slide's entrance (0.3 s) and the window manager's mapping are over.
  static void settle() { std::this_thread::sleep_for(600ms); }

  json text_of(const std::string& selector) {
    return eval("onboarding", "return document.querySelector(" + quoted(selector) + ")?.textContent.trim() ?? null;");
  }

  // A real click on `selector`, after which the slide shows `heading`.
  void click_to(const std::string& selector, const std::string& heading) {
    ASSERT_TRUE(click("onboarding", selector)) << selector << " is not on the screen";
    EXPECT_TRUE(page_eventually("onboarding", "document.querySelector('.slide h1')?.textContent === " + quoted(heading)))
        << "after a click on " << selector << " the slide shows " << text_of(".slide h1");
    settle();
  }

  // The window as it looks at rest: the pointer is moved off it first, so no button shows its
  // hover look.
  void photograph(const std::string& name) {
    ASSERT_TRUE(run_command("xdotool mousemove 5 5"));
    settle();
    EXPECT_TRUE(window_screenshot("onboarding", name));
  }

  void forward_to_last(const std::vector<std::string>& headings) {
    for (const std::string& heading : headings) click_to(".nav-btn.primary", heading);
  }
  void back_to_first(const std::vector<std::string>& headings) {
    for (auto heading = headings.rbegin() + 1; heading != headings.rend(); ++heading) click_to(".nav-btn.secondary", *heading);
  }

  // Slides 0 and 4 in English and then, after "Deutsch", in German, each saved as
  // <Suite>.<scheme>-<language>-slide<n>.png; everything is clicked as a person would.
  void photograph_first_and_last_slides(const std::string& scheme) {
    const std::vector<std::string> english = {"Welcome to kelvado", "Track Time Effortlessly", "Notion Integration",
                                              "Global Shortcuts", "Multiple Languages"};
    const std::vector<std::string> german = {"Willkommen bei kelvado", "Mühelos Zeit erfassen", "Notion Integration",
                                             "Globale Tastenkürzel", "Mehrere Sprachen"};
    const std::string prefix = "OnboardingPage." + scheme;
    show_onboarding();
    EXPECT_EQ(text_of(".slide h1"), english[0]);
    photograph(prefix + "-en-slide0");
    forward_to_last({english.begin() + 1, english.end()});
    EXPECT_EQ(text_of(".nav-btn.primary"), "Finish");
    photograph(prefix + "-en-slide4");
    back_to_first(english);

    click_to(".lang-btn:nth-child(2)", german[0]);
    EXPECT_EQ(text_of(".nav-btn.secondary"), "Überspringen");
    photograph(prefix + "-de-slide0");
    forward_to_last({german.begin() + 1, german.end()});
    EXPECT_EQ(text_of(".nav-btn.primary"), "Fertig");
    photograph(prefix + "-de-slide4");
    EXPECT_EQ(page_problems("onboarding"), json::array());
  }
};

TEST_F(OnboardingPage, ClicksThroughTheSlidesAndFinishOpensTheSettingsKeepingEverythingStored) {
  json stored = stored_settings({
      {"notion_api_token", "secret_onboarding"},
      {"selected_database_id", "db-onboarding"},
      {"start_time_prop", "Start"},
      {"end_time_prop", "End"},
      {"task_prop", "Task"},
      {"person_prop", "Person"},
      {"status_prop", "Status"},
      {"status_prop_type", "status"},
      {"status_running", "Running"},
      {"status_stopped", "Done"},
      {"default_entry_title", "Deep work"},
      {"stop_on_sleep", false},
      {"theme", "forest"},
      {"language", "de"},
      {"start_tracking_shortcut", {{"key", "K"}, {"modifiers", {"CmdOrCtrl", "Shift"}}}},
  });
  start(stored);
  EXPECT_FALSE(visible("onboarding"));
  show_onboarding();
  // The stored language is not the page's: it always opens in English.
  EXPECT_EQ(text_of(".slide h1"), "Welcome to kelvado");
  EXPECT_EQ(text_of(".nav-btn.secondary"), "Skip");

  for (const char* heading : {"Track Time Effortlessly", "Notion Integration", "Global Shortcuts", "Multiple Languages"}) {
    click_to(".nav-btn.primary", heading);
  }
  EXPECT_EQ(text_of(".nav-btn.primary"), "Finish");
  EXPECT_EQ(eval("onboarding", "return document.querySelectorAll('.progress-segment.filled').length;"), 5);

  ASSERT_TRUE(click("onboarding", ".nav-btn.primary"));
  EXPECT_TRUE(eventually([&] { return viewable_on_screen("settings"); })) << "the settings window did not open";
  EXPECT_TRUE(eventually([&] { return !viewable_on_screen("onboarding"); })) << "the onboarding window stayed on the screen";
  EXPECT_FALSE(visible("onboarding"));

  json expected = stored;
  expected["has_completed_onboarding"] = true;
  json written = app.settings_file();
  for (const auto& [key, value] : expected.items()) EXPECT_EQ(written[key], value) << key;
  EXPECT_EQ(page_problems("onboarding"), json::array());

  // Hidden, not closed: shown again, the page is still on the last slide.
  show_onboarding();
  EXPECT_EQ(text_of(".slide h1"), "Multiple Languages");
  EXPECT_EQ(text_of(".nav-btn.primary"), "Finish");
}

TEST_F(OnboardingPage, AFailedSaveShowsItsErrorOnTheSlideAndTheNextSkipFinishes) {
  start(stored_settings({{"theme", "ocean"}, {"default_entry_title", "Kept"}}));
  show_onboarding();
  // settings.json made read-only by the user: the store does not write over it.
  const std::filesystem::path file = app.data_folder() / "settings.json";
  ASSERT_TRUE(std::filesystem::exists(file)) << file;
  ASSERT_EQ(::chmod(file.c_str(), 0400), 0);

  ASSERT_TRUE(click("onboarding", ".nav-btn.secondary"));
  ASSERT_TRUE(page_eventually("onboarding", "document.querySelector('.step-error')?.textContent.trim()"))
      << "the failed save shows nothing";
  // The core's own words for the failed write.
  EXPECT_NE(text_of(".step-error").get<std::string>().find("settings.json"), std::string::npos) << text_of(".step-error");
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(viewable_on_screen("onboarding"));
  EXPECT_FALSE(viewable_on_screen("settings")) << "the settings window opened after a failed save";
  EXPECT_EQ(text_of(".slide h1"), "Welcome to kelvado");
  photograph("OnboardingPage.light-en-slide0-save-failed");

  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_TRUE(click("onboarding", ".nav-btn.secondary"));
  EXPECT_TRUE(eventually([&] { return viewable_on_screen("settings"); })) << "the settings window did not open";
  EXPECT_TRUE(eventually([&] { return !viewable_on_screen("onboarding"); }));
  json written = app.settings_file();
  EXPECT_EQ(written["has_completed_onboarding"], true);
  EXPECT_EQ(written["default_entry_title"], "Kept");
  EXPECT_EQ(written["theme"], "ocean");
  EXPECT_EQ(eval("onboarding", "return document.querySelector('.step-error') === null;"), true);
}

TEST_F(OnboardingPage, FirstAndLastSlidesLight) {
  start();
  // The base sheet's light surface and the default accent on the filled segment.
  EXPECT_EQ(computed_style("onboarding", ".onboarding", "background-color"), "rgb(255, 255, 255)");
  EXPECT_EQ(computed_style("onboarding", ".progress-segment.filled", "background-color"), "rgb(203, 143, 0)");
  photograph_first_and_last_slides("light");
}

TEST_F(OnboardingPage, FirstAndLastSlidesDark) {
  start_with({.dark = true});
  EXPECT_EQ(computed_style("onboarding", ".onboarding", "background-color"), "rgb(30, 30, 30)");
  EXPECT_EQ(computed_style("onboarding", ".slide h1", "color"), "rgb(255, 255, 255)");
  photograph_first_and_last_slides("dark");
}

}  // namespace
}  // namespace kelvado::e2e
