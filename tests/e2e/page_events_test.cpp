// End-to-end test of the events a hidden page hears: in the order the program sent them, the
// ticks it was not shown for superseded by later ones.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "page_fixture.h"

namespace kelvado::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class PageEvents : public Desktop {
 protected:
  json invoke(const std::string& label, const std::string& call) {
    return call_from_page(label, "window.__KELVADO__.invoke(" + call + ")");
  }
  int title_seconds() {
    const json title = app.tray()["title"];
    if (!title.is_string()) return -1;
    const std::string clock = title.get<std::string>();
    return std::stoi(clock.substr(0, 2)) * 3600 + std::stoi(clock.substr(3, 2)) * 60 + std::stoi(clock.substr(6, 2));
  }
};

// What the popup heard since `from`: the ticks' times and the states, in the order heard.
// Nothing older comes after anything newer: each tick's time is at least the one before it, and
// a stop's "idle" is followed by its zero tick alone.
void expect_heard_in_order(const json& heard, std::size_t from) {
  double last = -1;
  bool idle = false;
  for (std::size_t i = from; i < heard.size(); ++i) {
    if (heard[i] == "idle") {
      idle = true;
      last = -1;
    } else if (heard[i].is_number()) {
      EXPECT_GE(heard[i].get<double>(), last) << "a tick older than the one before it, at " << i << ": " << heard.dump();
      EXPECT_TRUE(!idle || heard[i] == 0.0) << "a running tick after the stop, at " << i << ": " << heard.dump();
      last = heard[i].get<double>();
    }
  }
}

// The settings window shown while a clock runs and hidden again, then the popup shown (once
// with the clock still running, once after its stop): the popup, hidden meanwhile, hears the
// run in the order it was sent, and after the stop ends idle.
TEST_F(PageEvents, AHiddenPopupShownAfterTheSettingsWindowHearsTheRunInOrder) {
  start();
  ASSERT_TRUE(eventually([&] { return app.tray()["embedded"] == true; }, 20s));
  ASSERT_TRUE(app.eval("popup", R"(
    window.__heard = [];
    await window.__KELVADO__.event.listen('timer-tick', (event) => window.__heard.push(event.payload.elapsed_seconds));
    await window.__KELVADO__.event.listen('timer-state-changed', (event) => window.__heard.push(event.payload.state));
    return true;)"));
  ASSERT_EQ(invoke("popup", "'timer_start', {defaultTitle: 'Work', databaseId: 'db-1', showSecondsInMenuBar: true}"),
            json({{"value", nullptr}}));
  const auto heard = [&] { return app.eval("popup", "return window.__heard;").value_or(json::array()); };

  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "shown after the stop" : "shown while the clock runs");
    const std::size_t from = heard().size();
    ASSERT_TRUE(app.eval("popup", "await window.__KELVADO__.window.hide(); return true;"));
    ASSERT_TRUE(eventually([&] { return !visible("popup"); }));
    ASSERT_EQ(invoke("popup", "'open_settings_window'"), json({{"value", nullptr}}));
    ASSERT_TRUE(eventually([&] { return visible("settings"); }));
    const int shown_at = title_seconds();
    ASSERT_TRUE(eventually([&] { return title_seconds() >= shown_at + 2; }));
    ASSERT_TRUE(app.eval("settings", "await window.__KELVADO__.window.hide(); return true;"));
    ASSERT_TRUE(eventually([&] { return !visible("settings"); }));
    const int hidden_at = title_seconds();
    ASSERT_TRUE(eventually([&] { return title_seconds() >= hidden_at + 2; }));
    if (stopped) {
      ASSERT_EQ(invoke("popup", "'timer_stop', {}")["value"]["state"], "Idle");
    }
    ASSERT_EQ(invoke("popup", "'toggle_popup'"), json({{"value", nullptr}}));
    ASSERT_TRUE(eventually([&] { return visible("popup"); }));

    if (stopped) {
      ASSERT_TRUE(eventually([&] { return heard().back() == 0.0; })) << "no zero tick after the stop: " << heard().dump();
      std::this_thread::sleep_for(1500ms);  // nothing more comes
      const json all = heard();
      ASSERT_GE(all.size(), from + 2) << all.dump();
      EXPECT_EQ(all[all.size() - 2], "idle") << all.dump();
      EXPECT_EQ(all.back(), 0.0) << all.dump();
      expect_heard_in_order(all, from);
    } else {
      // Shown, it hears the ticks on: two more, after whatever it was handed as it appeared.
      const std::size_t shown = heard().size();
      ASSERT_TRUE(eventually([&] { return heard().size() >= shown + 2; })) << heard().dump();
      expect_heard_in_order(heard(), from);
    }
  }
  EXPECT_EQ(page_problems("popup"), json::array());
}

}  // namespace
}  // namespace kelvado::e2e
