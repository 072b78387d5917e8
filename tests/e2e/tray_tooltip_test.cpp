// End-to-end tests of the tray icon's tooltip, the time of a running clock: it stays off the
// open menu, comes back on the next hover, and lies on the screen whatever text it shows first.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "page_fixture.h"

namespace kelvado::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class TrayTooltip : public Desktop {
 protected:
  // Starts the program with `language` stored and a clock running, seconds shown.
  void start_clock(const std::string& language = "en") {
    start(stored_settings({{"language", language}}));
    ASSERT_TRUE(eventually([&] { return app.tray()["embedded"] == true; }, 20s)) << "the tray icon is not embedded";
    ASSERT_EQ(call_from_page("popup", "window.__KELVADO__.invoke('timer_start', {defaultTitle: 'Work', databaseId: "
                                      "'db-1', showSecondsInMenuBar: true})"),
              json({{"value", nullptr}}));
    ASSERT_TRUE(eventually([&] { return app.tray()["face"] == "running" && app.tray()["title"].is_string(); }))
        << app.tray().dump();
  }

  // The clock's time in seconds as a title or tooltip shows it ("⏸ " before it while paused).
  static int seconds_of(const json& text) {
    std::string clock = text.get<std::string>();
    if (clock.starts_with("\xE2\x8F\xB8 ")) clock = clock.substr(4);
    return std::stoi(clock.substr(0, 2)) * 3600 + std::stoi(clock.substr(3, 2)) * 60 + std::stoi(clock.substr(6, 2));
  }
  int title_seconds() { return seconds_of(app.tray()["title"]); }

  // The smallest screen area (as an ImageMagick geometry) that holds every item of the open menu.
  std::string menu_geometry() {
    const json items = app.tray()["menu_items"];
    if (!items.is_array() || items.empty()) return "";
    int left = kScreenWidth, top = kScreenHeight, right = 0, bottom = 0;
    for (const json& item : items) {
      left = std::min(left, item["x"].get<int>());
      top = std::min(top, item["y"].get<int>());
      right = std::max(right, item["x"].get<int>() + item["width"].get<int>());
      bottom = std::max(bottom, item["y"].get<int>() + item["height"].get<int>());
    }
    return std::to_string(right - left) + "x" + std::to_string(bottom - top) + "+" + std::to_string(left) + "+" +
           std::to_string(top);
  }

  // Rests the pointer on the icon until its tooltip is on the screen; the tooltip's window.
  std::optional<uint64_t> hover_until_tooltip() {
    std::optional<uint64_t> tip;
    if (!run_command("xdotool mousemove " + tray_point())) return std::nullopt;
    eventually([&] { return (tip = shown_tooltip()).has_value(); });
    return tip;
  }

  void move_pointer_away() {
    ASSERT_TRUE(run_command("xdotool mousemove 200 600"));
    ASSERT_TRUE(eventually([&] { return !shown_tooltip(); })) << "the tooltip stayed with the pointer gone";
  }

  // While the menu is open over a running clock with the pointer on the icon, no tooltip comes
  // over it, ticks or not; once it is closed, the next hover shows the tooltip with the time as
  // it stands. Saves the open menu as <Suite>.MenuOverARunningClock-<language>.
  void menu_stays_clear_of_the_tooltip(const std::string& language) {
    start_clock(language);
    // Resting on the icon first: the tooltip is on the screen and follows each tick.
    ASSERT_TRUE(hover_until_tooltip()) << "no tooltip appeared over the running icon";

    ASSERT_TRUE(run_command("xdotool click 3"));
    ASSERT_TRUE(eventually([&] { return app.tray()["menu_visible"] == true && app.tray()["menu_items"].size() == 2; }))
        << "a right click opened no menu";
    const json items = app.tray()["menu_items"];
    EXPECT_EQ(items[0]["id"], "settings");
    std::this_thread::sleep_for(300ms);  // drawn
    const std::string geometry = menu_geometry();
    const std::string menu = screen_pixels(geometry);
    ASSERT_FALSE(menu.empty());
    const std::string tint = std::getenv("KELVADO_PANEL_TINT") != nullptr ? std::getenv("KELVADO_PANEL_TINT") : "default";
    app.screenshot("TrayTooltip.MenuOverARunningClock-" + language + "-panel-" + tint);

    // Three ticks with the menu open.
    const int opened_at = title_seconds();
    bool tooltip_seen = false;
    EXPECT_TRUE(eventually([&] {
      tooltip_seen = tooltip_seen || shown_tooltip().has_value();
      return title_seconds() >= opened_at + 3;
    })) << "the clock did not tick on";
    tooltip_seen = tooltip_seen || shown_tooltip().has_value();
    EXPECT_FALSE(tooltip_seen) << "a tooltip was on the screen while the menu was open";
    EXPECT_TRUE(screen_pixels(geometry) == menu) << "the open menu changed on the screen";
    EXPECT_EQ(app.tray()["menu_visible"], true);

    // Closed away from the icon: the tooltip does not come back by itself ...
    ASSERT_TRUE(run_command("xdotool mousemove 200 600"));
    ASSERT_TRUE(press_keys("Escape"));
    ASSERT_TRUE(eventually([&] { return app.tray()["menu_visible"] == false; }));
    const int closed_at = title_seconds();
    bool tooltip_back = false;
    EXPECT_TRUE(eventually([&] {
      tooltip_back = tooltip_back || shown_tooltip().has_value();
      return title_seconds() >= closed_at + 2;
    }));
    EXPECT_FALSE(tooltip_back) << "the tooltip came back with no hover";
    // ... but with the next hover, at the time as it stands.
    auto tip = hover_until_tooltip();
    ASSERT_TRUE(tip) << "the hover after the menu showed no tooltip";
    const json tray = app.tray();
    ASSERT_TRUE(tray["tooltip_on_screen"].is_string()) << tray.dump();
    EXPECT_LE(seconds_of(tray["title"]) - seconds_of(tray["tooltip_on_screen"]), 1) << tray.dump();
    EXPECT_GE(seconds_of(tray["tooltip_on_screen"]), closed_at + 2) << tray.dump();
  }

  // The tooltip window lies wholly on the screen, now and as it follows the next ticks.
  void tooltip_lies_on_the_screen(uint64_t tip, const std::string& what) {
    const auto until = std::chrono::steady_clock::now() + 2500ms;
    while (std::chrono::steady_clock::now() < until) {
      auto info = x_window_info(tip);
      if (!info || !info->viewable) break;  // gone; what was seen was checked
      EXPECT_GE(info->x, 0) << what;
      EXPECT_GE(info->y, 0) << what;
      EXPECT_LE(info->x + info->width, kScreenWidth) << what << ": " << info->x << " + " << info->width;
      EXPECT_LE(info->y + info->height, kScreenHeight) << what << ": " << info->y << " + " << info->height;
      if (::testing::Test::HasFailure()) return;
      std::this_thread::sleep_for(100ms);
    }
  }
};

TEST_F(TrayTooltip, StaysOffTheOpenMenuAndComesBackOnTheNextHover) {
  menu_stays_clear_of_the_tooltip("en");
}

TEST_F(TrayTooltip, StaysOffTheOpenGermanMenuAndComesBackOnTheNextHover) {
  menu_stays_clear_of_the_tooltip("de");
}

// The icon stands at the screen's right edge (the tray is at the top right): a tooltip placed
// for a narrower text than it shows would reach past it.
TEST_F(TrayTooltip, LiesOnTheScreenAtTheFirstHoverRunningAndPaused) {
  start_clock();
  ASSERT_TRUE(eventually([&] { return title_seconds() >= 2; }));
  auto running = hover_until_tooltip();
  ASSERT_TRUE(running) << "no tooltip appeared over the running icon";
  tooltip_lies_on_the_screen(*running, "running");
  move_pointer_away();

  // The pause reaches the icon with the next tick: a hover at once may find the running text
  // first and see the paused one come while the tooltip is up.
  ASSERT_EQ(call_from_page("popup", "window.__KELVADO__.invoke('timer_pause', {})"), json({{"value", nullptr}}));
  auto paused = hover_until_tooltip();
  ASSERT_TRUE(paused) << "no tooltip appeared over the icon after the pause";
  tooltip_lies_on_the_screen(*paused, "paused");
  const json tray = app.tray();
  ASSERT_TRUE(tray["tooltip_on_screen"].is_string()) << tray.dump();
  EXPECT_TRUE(tray["tooltip_on_screen"].get<std::string>().starts_with("\xE2\x8F\xB8 ")) << tray.dump();
  app.screenshot("TrayTooltip.PausedTooltip");
}

}  // namespace
}  // namespace kelvado::e2e
