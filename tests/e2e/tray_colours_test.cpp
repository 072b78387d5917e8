// End-to-end tests of the idle tray icon's colour: its glyph is a template image, drawn in the
// colour that the tray host publishes on its manager window (_NET_SYSTEM_TRAY_COLORS), as panels
// do for symbolic icons, and drawn again when that changes. The test itself publishes them on
// trayer's manager window. A test whose name ends in OnADarkPanel runs under a dark panel
// (tests/e2e/CMakeLists.txt); screenshots land in <build>/e2e-screenshots/.
#include <string>

#include "page_fixture.h"

namespace kelvado::e2e {
namespace {

using nlohmann::json;

// The colours as a panel publishes them: foreground, error, warning, success, 16 bits a channel.
constexpr const char* kLightColours = "61166,61166,60652, 52428,0,0, 62965,31097,0, 20046,39578,1542";
constexpr const char* kDarkColours = "8224,8224,8224, 52428,0,0, 62965,31097,0, 20046,39578,1542";

class TrayColours : public Desktop {
 protected:
  // How many of the icon's pixels on the screen are light (each channel above 200), and how
  // many dark (each below 80).
  std::pair<int, int> light_and_dark_pixels() {
    const std::string pixels = tray_pixels();
    int light = 0, dark = 0;
    for (std::size_t i = 0; i + 2 < pixels.size(); i += 3) {
      const auto r = static_cast<unsigned char>(pixels[i]), g = static_cast<unsigned char>(pixels[i + 1]),
                 b = static_cast<unsigned char>(pixels[i + 2]);
      light += r > 200 && g > 200 && b > 200 ? 1 : 0;
      dark += r < 80 && g < 80 && b < 80 ? 1 : 0;
    }
    return {light, dark};
  }

  // Publishes `colours` on the tray manager's window, as the panel would.
  void publish(const std::string& colours) {
    const json manager = app.tray()["manager_window"];
    ASSERT_TRUE(manager.is_number() && manager.get<uint64_t>() != 0) << "the icon follows no tray manager";
    ASSERT_TRUE(run_command("xprop -id " + std::to_string(manager.get<uint64_t>()) +
                            " -f _NET_SYSTEM_TRAY_COLORS 32c -set _NET_SYSTEM_TRAY_COLORS '" + colours + "'"));
  }
};

TEST_F(TrayColours, TheIdleGlyphTakesTheColoursThePanelPublishesOnADarkPanel) {
  start();
  ASSERT_TRUE(eventually([&] { return app.tray()["embedded"] == true && app.tray()["manager_window"] != 0; }, 20s))
      << "the tray icon is not embedded";
  ASSERT_TRUE(eventually([&] { return tray_colours() > 1; })) << "the idle image is not on the screen";
  // Without colours of the panel's own, the theme's: the light theme's dark text, lost on this
  // panel.
  const json theme = app.tray()["foreground"];
  ASSERT_TRUE(theme.is_array() && theme.size() == 3) << theme.dump();
  for (const json& channel : theme) EXPECT_LT(channel.get<int>(), 80) << theme.dump();
  EXPECT_LT(light_and_dark_pixels().first, 5) << "light pixels without light colours";

  // The panel publishes light colours: the glyph turns light.
  publish(kLightColours);
  EXPECT_TRUE(eventually([&] { return app.tray()["foreground"] == json({0xee, 0xee, 0xec}); }))
      << app.tray()["foreground"].dump();
  EXPECT_TRUE(eventually([&] { return light_and_dark_pixels().first >= 20; }))
      << "the glyph is not light on the screen: " << light_and_dark_pixels().first << " light pixels";
  tray_screenshot("TrayColours.IdleWithLightColours");
  const std::string light_idle = tray_pixels();

  // A running clock keeps its own colours, and the stop brings the light glyph back.
  ASSERT_EQ(call_from_page("popup", "window.__KELVADO__.invoke('timer_start', {defaultTitle: 'Work', databaseId: 'db-1'})"),
            json({{"value", nullptr}}));
  ASSERT_TRUE(eventually([&] { return app.tray()["face"] == "running" && tray_pixels() != light_idle; }));
  EXPECT_TRUE(eventually([&] {
    const std::string pixels = tray_pixels();
    for (std::size_t i = 0; i + 2 < pixels.size(); i += 3) {
      const auto r = static_cast<unsigned char>(pixels[i]), g = static_cast<unsigned char>(pixels[i + 1]),
                 b = static_cast<unsigned char>(pixels[i + 2]);
      if (g > 120 && g > r + 40 && g > b + 40) return true;
    }
    return false;
  })) << "the running mark lost its green";
  tray_screenshot("TrayColours.RunningWithLightColours");
  ASSERT_TRUE(call_from_page("popup", "window.__KELVADO__.invoke('timer_stop', {endTimeProp: null})").contains("value"));
  EXPECT_TRUE(eventually([&] { return app.tray()["face"] == "image" && tray_pixels() == light_idle; }))
      << "the stop did not bring the light glyph back";

  // The panel changes its colours: the glyph follows.
  publish(kDarkColours);
  EXPECT_TRUE(eventually([&] { return app.tray()["foreground"] == json({0x20, 0x20, 0x20}); }));
  EXPECT_TRUE(eventually([&] { return light_and_dark_pixels().first < 5; })) << "the glyph stayed light";
}

}  // namespace
}  // namespace kelvado::e2e
