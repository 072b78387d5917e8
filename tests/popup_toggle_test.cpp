/*
 * Drives the popup toggle against a headless shell whose window logs the operations asked of it,
 * so that order and counts can be checked as well as the end state. One toggle takes the show or
 * the hide path according to the window's visibility. The hide path stores the position as popup_x
 * and popup_y in settings.json, and the show path reads it back or centres. Stored values and
 * monitors therefore have to be set before the toggle that should see them.
 */
#include "shell/store.h"
#include "commands/popup_toggle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support/test_app.h"

namespace kelvado {
namespace {

using nlohmann::json;
using testing::TestApp;

// The popup of the built-in configuration is 420 x 470; on the default 1920 x 1080 monitor it
// is centred at (750, 305).
constexpr PhysicalPosition kCentred{750, 305};

// test has to stay declared before popup, because members are initialised in declaration order and
// popup is taken from test.shell. The window log also holds attempts that were made to fail, so
// count() can prove that a step was tried once.
struct PopupFixture {
  TestApp test;
  std::shared_ptr<HeadlessWindow> popup = test.shell->window("popup");

  std::shared_ptr<Store> store() { return *test.app->store_open("settings.json"); }
  void remember(json x, json y) {
    store()->set("popup_x", std::move(x));
    store()->set("popup_y", std::move(y));
  }
  long count(const std::string& operation) const {
    auto operations = popup->operations();
    return std::count(operations.begin(), operations.end(), operation);
  }
};

TEST(PopupToggleTest, CentringRoundsEachHalfTowardZero) {
  struct Case {
    Monitor monitor;
    PhysicalSize window;
    PhysicalPosition expected;
  };
  // The second case fixes how the rounding is done: 1920 / 2 - 421 / 2 is 960 - 210 = 750, whereas
  // halving the difference once, (1920 - 421) / 2, would give 749. In the last case x comes to 150
  // - 210 = -60 and is not clamped to the monitor's edge.
  const Case cases[] = {
      {{{100, 0}, {999, 600}}, {420, 470}, {100 + 499 - 210, 300 - 235}},  // 389
      {{{0, 0}, {1920, 1080}}, {421, 471}, {960 - 210, 540 - 235}},
      {{{-1920, -200}, {1920, 1200}}, {420, 470}, {-960 - 210, 400 - 235}},
      {{{0, 0}, {300, 200}}, {420, 470}, {150 - 210, 100 - 235}},  // larger than its monitor
  };
  for (const Case& c : cases) {
    EXPECT_EQ(centered_position(c.monitor, c.window), c.expected) << c.monitor.position.x;
  }
}

TEST(PopupToggleTest, StoredCoordinatesAreUsableOnlyAsSignedSixtyFourBitIntegers) {
  struct Case {
    json value;
    std::optional<int32_t> expected;
  };
  // Integers that fit keep their low 32 bits, read as signed: INT64_MIN has none of them set and
  // gives 0, INT64_MAX has them all set and gives -1. The JSON type decides, not the value, so
  // 120.0 is refused although it is whole.
  const Case cases[] = {
      {-800, -800},
      {0, 0},
      {(int64_t{1} << 32) + 100, 100},  // its low 32 bits, not clamped
      {int64_t{1} << 31, INT32_MIN},
      {std::numeric_limits<int64_t>::min(), 0},
      {static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), -1},
      {uint64_t{1} << 63, std::nullopt},  // beyond the signed 64-bit range
      {120.0, std::nullopt},
      {"120", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {json::array({1}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(stored_coordinate(c.value), c.expected) << c.value.dump();
}

TEST(PopupToggleTest, TheFirstShowCentresMovesBeforeShowingAndFocusesAfter) {
  PopupFixture f;
  toggle_popup_window(f.test.app);
  auto state = f.popup->snapshot();
  EXPECT_TRUE(state.visible);
  EXPECT_TRUE(state.focused);
  EXPECT_EQ(state.position, kCentred);
  auto operations = f.popup->operations();
  // An operation that was never logged yields end(), which compares greater than a real entry, so
  // a missing set_position or show fails the checks below. A missing set_focus is caught by the
  // focused check above.
  const auto at = [&](const std::string& name) { return std::find(operations.begin(), operations.end(), name); };
  EXPECT_LT(at("set_position"), at("show"));
  EXPECT_LT(at("show"), at("set_focus"));
  EXPECT_FALSE(f.store()->get("popup_x").has_value());  // the show path writes nothing
}

TEST(PopupToggleTest, TheShowPathUsesAStoredPlaceOnlyWhereItIsUsableAndOnAMonitor) {
  const std::vector<Monitor> two_monitors = {{{0, 0}, {1920, 1080}}, {{-1920, 0}, {1920, 1080}}};
  struct Case {
    std::optional<json> x;
    std::optional<json> y;
    std::vector<Monitor> monitors;
    PhysicalPosition expected;
  };
  // The second monitor spans x from -1920 up to 0, so -800 lies on it. Without it the popup would
  // end at -800 + 420 = -380, off the screen, while from -300 it reaches 120 and still counts.
  // Column 1919 is the last one inside; 1920 is outside. One unusable coordinate discards both.
  const Case cases[] = {
      {-800, 200, two_monitors, {-800, 200}},
      {(int64_t{1} << 32) + 100, 200, two_monitors, {100, 200}},
      {uint64_t{1} << 63, 200, two_monitors, kCentred},
      {-800, std::nullopt, two_monitors, kCentred},
      {std::nullopt, 200, two_monitors, kCentred},
      {-800, 120.0, two_monitors, kCentred},
      {-800, "120", two_monitors, kCentred},
      // The left monitor is gone: the place would leave the popup out of reach.
      {-800, 200, {{{0, 0}, {1920, 1080}}}, kCentred},
      // Partly on the monitor is still on it.
      {-300, 200, {{{0, 0}, {1920, 1080}}}, {-300, 200}},
      {1919, 1079, {{{0, 0}, {1920, 1080}}}, {1919, 1079}},
      {1920, 200, {{{0, 0}, {1920, 1080}}}, kCentred},
  };
  for (const Case& c : cases) {
    // Each case needs its own popup that starts hidden, since a second toggle of the same window
    // would take the hide path.
    PopupFixture f;
    f.test.shell->set_monitors(c.monitors);
    if (c.x) f.store()->set("popup_x", *c.x);
    if (c.y) f.store()->set("popup_y", *c.y);
    toggle_popup_window(f.test.app);
    EXPECT_EQ(f.popup->snapshot().position, c.expected)
        << (c.x ? c.x->dump() : "-") << " " << (c.y ? c.y->dump() : "-");
    EXPECT_TRUE(f.popup->snapshot().visible);
  }
}

TEST(PopupToggleTest, TheHidePathStoresTheOuterPositionAsIntegers) {
  PopupFixture f;
  toggle_popup_window(f.test.app);
  f.popup->inject_event({WindowEventKind::Moved, {-640, 12}});
  toggle_popup_window(f.test.app);
  EXPECT_FALSE(f.popup->snapshot().visible);
  auto x = f.store()->get("popup_x");
  auto y = f.store()->get("popup_y");
  ASSERT_TRUE(x && y);
  EXPECT_TRUE(x->is_number_integer());
  EXPECT_EQ(*x, -640);
  EXPECT_EQ(*y, 12);
  // Shown again at that place, across the store.
  f.test.shell->set_monitors({{{0, 0}, {1920, 1080}}, {{-1920, 0}, {1920, 1080}}});
  // The left monitor is needed here: -640 + 420 = -220, which ends short of the main monitor's
  // left edge at 0, so the place would otherwise be refused.
  toggle_popup_window(f.test.app);
  EXPECT_EQ(f.popup->snapshot().position, (PhysicalPosition{-640, 12}));
}

TEST(PopupToggleTest, APositionThatCannotBeReadLeavesTheOldPlaceAndStillHides) {
  PopupFixture f;
  f.remember(10, 20);
  toggle_popup_window(f.test.app);
  f.popup->fail("outer_position");
  toggle_popup_window(f.test.app);
  EXPECT_FALSE(f.popup->snapshot().visible);
  EXPECT_EQ(f.store()->get("popup_x"), json(10));
}

TEST(PopupToggleTest, FailuresOnTheShowPathFallBackToCentringOrStayPut) {
  {  // a failed move is not followed by centring
    PopupFixture f;
    f.remember(10, 20);
    f.popup->fail("set_position");
    toggle_popup_window(f.test.app);
    EXPECT_EQ(f.count("set_position"), 1);
    EXPECT_EQ(f.count("current_monitor"), 0);
    EXPECT_TRUE(f.popup->snapshot().visible);
  }
  {  // no monitor to centre on: shown where it stands
    PopupFixture f;
    f.test.shell->set_monitors({});
    toggle_popup_window(f.test.app);
    EXPECT_EQ(f.count("set_position"), 0);
    EXPECT_TRUE(f.popup->snapshot().visible);
  }
  {  // a visibility query that fails counts as hidden
    PopupFixture f;
    f.popup->fail("is_visible");
    toggle_popup_window(f.test.app);
    // The query fails again, so the popup is shown a second time although it is already visible.
    toggle_popup_window(f.test.app);
    EXPECT_EQ(f.count("show"), 2);
    EXPECT_EQ(f.count("hide"), 0);
  }
  {  // failing show and focus are passed over
    PopupFixture f;
    f.popup->fail("show");
    f.popup->fail("set_focus");
    toggle_popup_window(f.test.app);
    EXPECT_EQ(f.count("set_focus"), 1);
  }
}

TEST(PopupToggleTest, WithoutAPopupNothingHappens) {
  TestApp test({.with_context = false});
  toggle_popup_window(test.app);
  EXPECT_EQ(test.shell->window("popup"), nullptr);
}

TEST(PopupToggleTest, TheFocusHandlerHidesOnlyOnAFocusLoss) {
  PopupFixture f;
  toggle_popup_window(f.test.app);
  for (auto kind : {WindowEventKind::FocusGained, WindowEventKind::Moved, WindowEventKind::Resized,
                    WindowEventKind::CloseRequested}) {
    on_popup_window_event(f.test.app, *f.popup, {kind, {}});
  }
  EXPECT_TRUE(f.popup->snapshot().visible);
  on_popup_window_event(f.test.app, *f.popup, {WindowEventKind::FocusLost, {}});
  EXPECT_FALSE(f.popup->snapshot().visible);
  // Storing the place belongs to the toggle's hide path; a focus loss hides without it and leaves
  // a record of the cause instead.
  EXPECT_FALSE(f.store()->get("popup_x").has_value());
  EXPECT_TRUE(popup_last_hidden_by_focus_loss(f.test.app).has_value());
}

TEST(PopupToggleTest, OverlappingTogglesAreSerialised) {
  PopupFixture f;
  constexpr int kThreads = 8;
  constexpr int kTogglesEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kTogglesEach; ++i) toggle_popup_window(f.test.app);
    });
  }
  for (auto& thread : threads) thread.join();
  // Each toggle saw the outcome of the one before: shows and hides strictly alternate.
  std::vector<std::string> changes;
  for (const auto& operation : f.popup->operations()) {
    if (operation == "show" || operation == "hide") changes.push_back(operation);
  }
  // 8 threads with 25 toggles each make 200 changes, an even number, so a popup that starts hidden
  // must end hidden. If toggles could overlap, two might both find it hidden and log two shows in
  // a row.
  ASSERT_EQ(changes.size(), static_cast<std::size_t>(kThreads * kTogglesEach));
  for (std::size_t i = 0; i < changes.size(); ++i) EXPECT_EQ(changes[i], i % 2 == 0 ? "show" : "hide") << i;
  EXPECT_FALSE(f.popup->snapshot().visible);
}

}  // namespace
}  // namespace kelvado
