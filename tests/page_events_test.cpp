// What each page hears of the events sent to the pages: a shown page every event as it is
// sent; a hidden one only the latest tick, kept until its window is shown; every page in the
// order the events were sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "lib/headless_application.h"
#include "tracker/clock_text.h"
#include "shell/headless/headless_shell.h"
#include "state/records.h"

namespace kelvado {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string tick(double seconds, bool running = true) {
  return serialize_timer_tick(TimerTick{seconds, clock_text(seconds), running, false}).text;
}

const std::string kIdle = R"({"state":"idle"})";

// What a page heard, each event as "<name> <payload>".
std::vector<std::string> heard(HeadlessShell& shell, const std::string& label) {
  shell.drain_main();
  std::vector<std::string> texts;
  for (const EmittedEvent& event : shell.window(label)->heard()) texts.push_back(event.name + " " + event.payload_json);
  return texts;
}

std::string as_heard(std::string_view name, const std::string& payload) { return std::string(name) + " " + payload; }

struct ShellWithTicks {
  HeadlessShell shell{build_app_context(nullptr)};
  ShellWithTicks() { shell.deliver_latest_when_shown(kTimerTickEvent); }
  void emit(std::string_view name, const std::string& payload) { ASSERT_TRUE(shell.emit_event(name, payload)); }
};

// The settings window shown and hidden, then the popup shown, with ticks and the stop's "idle"
// between: each page hears the events in the order sent, the ticks it was not shown for
// superseded by the later ones.
TEST(PageEventsTest, EachPageHearsItsEventsInTheOrderSentLessTheTicksSupersededWhileHidden) {
  ShellWithTicks test;
  HeadlessShell& shell = test.shell;
  ASSERT_TRUE(shell.window("settings")->show());
  test.emit(kTimerTickEvent, tick(3.0));
  test.emit(kTimerTickEvent, tick(3.01));
  ASSERT_TRUE(shell.window("settings")->hide());
  test.emit(kTimerTickEvent, tick(5.01));
  test.emit(kTimerTickEvent, tick(6.0));
  test.emit("timer-state-changed", kIdle);
  test.emit(kTimerTickEvent, tick(0.0, false));
  ASSERT_TRUE(shell.window("popup")->show());
  test.emit("settings-updated", "null");
  test.emit(kTimerTickEvent, tick(1.0));

  EXPECT_EQ(heard(shell, "popup"), (std::vector<std::string>{
                                       as_heard(kTimerTickEvent, tick(6.0)),
                                       as_heard("timer-state-changed", kIdle),
                                       as_heard(kTimerTickEvent, tick(0.0, false)),
                                       as_heard("settings-updated", "null"),
                                       as_heard(kTimerTickEvent, tick(1.0)),
                                   }));
  EXPECT_EQ(heard(shell, "settings"), (std::vector<std::string>{
                                          as_heard(kTimerTickEvent, tick(3.0)),
                                          as_heard(kTimerTickEvent, tick(3.01)),
                                          as_heard(kTimerTickEvent, tick(6.0)),
                                          as_heard("timer-state-changed", kIdle),
                                          as_heard(kTimerTickEvent, tick(0.0, false)),
                                          as_heard("settings-updated", "null"),
                                      }));
  // Hidden throughout: woken only by the events that are not ticks.
  EXPECT_EQ(heard(shell, "onboarding"), (std::vector<std::string>{
                                            as_heard(kTimerTickEvent, tick(6.0)),
                                            as_heard("timer-state-changed", kIdle),
                                            as_heard(kTimerTickEvent, tick(0.0, false)),
                                            as_heard("settings-updated", "null"),
                                        }));
  // Shown at last, it hears the tick it kept.
  ASSERT_TRUE(shell.window("onboarding")->show());
  EXPECT_EQ(heard(shell, "onboarding").back(), as_heard(kTimerTickEvent, tick(1.0)));
  // Shown again with nothing kept, a page hears nothing twice.
  ASSERT_TRUE(shell.window("settings")->show());
  EXPECT_EQ(heard(shell, "settings").back(), as_heard(kTimerTickEvent, tick(1.0)));
  EXPECT_EQ(heard(shell, "settings").size(), 7u);
}

// The clock's ticks go out as written payloads, which the shell does not read through again:
// held, superseded and heard as a text's are.
TEST(PageEventsTest, AWrittenPayloadIsHeldAndHeardAsATextIs) {
  ShellWithTicks test;
  HeadlessShell& shell = test.shell;
  ASSERT_TRUE(shell.window("popup")->show());
  ASSERT_TRUE(shell.emit_event(kTimerTickEvent, serialize_timer_tick(TimerTick{1.0, clock_text(1.0), true, false})));
  ASSERT_TRUE(shell.window("popup")->hide());
  ASSERT_TRUE(shell.emit_event(kTimerTickEvent, serialize_timer_tick(TimerTick{2.0, clock_text(2.0), true, false})));
  ASSERT_TRUE(shell.emit_event(kTimerTickEvent, serialize_timer_tick(TimerTick{3.0, clock_text(3.0), true, false})));
  EXPECT_EQ(heard(shell, "popup"), (std::vector<std::string>{as_heard(kTimerTickEvent, tick(1.0))}));
  ASSERT_TRUE(shell.window("popup")->show());
  EXPECT_EQ(heard(shell, "popup"), (std::vector<std::string>{as_heard(kTimerTickEvent, tick(1.0)),
                                                             as_heard(kTimerTickEvent, tick(3.0))}));
}

TEST(PageEventsTest, AWindowBuiltAgainHearsNothingKeptForTheOneClosedAndABuiltVisibleOneHearsAtOnce) {
  ShellWithTicks test;
  HeadlessShell& shell = test.shell;
  test.emit(kTimerTickEvent, tick(2.0));
  shell.destroy_window("settings");
  test.emit(kTimerTickEvent, tick(3.0));  // for no settings page
  WindowConfig settings;
  settings.label = "settings";
  settings.page = "/settings.html";
  ASSERT_TRUE(shell.window_build(settings));
  ASSERT_TRUE(shell.window("settings")->show());
  EXPECT_EQ(heard(shell, "settings"), std::vector<std::string>()) << "it heard a tick sent before it was built";

  WindowConfig shown = settings;
  shown.label = "extra";
  shown.visible = true;
  ASSERT_TRUE(shell.window_build(shown));
  test.emit(kTimerTickEvent, tick(4.0));
  EXPECT_EQ(heard(shell, "extra"), std::vector<std::string>{as_heard(kTimerTickEvent, tick(4.0))});
  EXPECT_EQ(heard(shell, "settings"), std::vector<std::string>{as_heard(kTimerTickEvent, tick(4.0))});
}

// An event's payload is JSON text, in the headless shell as on the desktop: any other text is
// refused, and neither recorded nor heard by any page.
TEST(PageEventsTest, APayloadThatIsNotJsonIsRefusedAndNoPageHearsIt) {
  ShellWithTicks test;
  HeadlessShell& shell = test.shell;
  ASSERT_TRUE(shell.window("popup")->show());
  for (const char* payload : {"", "{", "{'a':1}", "undefined", "1 2", "NaN", "[1,]"}) {
    const Status sent = shell.emit_event("settings-updated", payload);
    ASSERT_FALSE(sent) << payload;
    EXPECT_EQ(sent.error(), "The payload of settings-updated is not JSON");
    const Status tick_sent = shell.emit_event(kTimerTickEvent, payload);
    EXPECT_FALSE(tick_sent) << "a tick with " << payload;
  }
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(heard(shell, "popup"), std::vector<std::string>());
  EXPECT_EQ(heard(shell, "settings"), std::vector<std::string>()) << "kept for a hidden page";
  ASSERT_TRUE(shell.window("settings")->show());
  EXPECT_EQ(heard(shell, "settings"), std::vector<std::string>()) << "kept for a hidden page";

  for (const char* payload : {"null", " {\"a\": [1, \"b\"]} ", "\"text\"", "-0.5"}) test.emit("settings-updated", payload);
  EXPECT_EQ(shell.events().size(), 4u);
  EXPECT_EQ(heard(shell, "popup").size(), 4u);
}

// The whole program with a real clock: what the hidden popup hears, once it is shown after the
// stop, is the events in the order the program sent them, ending with the stop's zero tick.
TEST(PageEventsTest, TheProgramsPopupShownAfterAStopHearsTheRunInOrderEndingIdle) {
  HeadlessApplication application;
  ASSERT_TRUE(application.start());
  HeadlessShell& shell = *application.shell();
  auto popup = shell.window("popup");
  auto settings = shell.window("settings");
  ASSERT_TRUE(popup->hide());
  ASSERT_TRUE(settings->show());
  shell.clear_events();
  const std::size_t heard_before = popup->heard().size();

  ASSERT_TRUE(application.invoke("timer_start", {{"defaultTitle", "Work"}, {"databaseId", "db-1"}}));
  ASSERT_TRUE(shell.wait_for_events(kTimerTickEvent, 2, 10s));
  ASSERT_TRUE(settings->hide());
  ASSERT_TRUE(shell.wait_for_events(kTimerTickEvent, 4, 10s));
  ASSERT_TRUE(application.invoke("timer_stop"));
  ASSERT_TRUE(popup->show());
  shell.drain_main();

  std::vector<std::string> sent;
  for (const EmittedEvent& event : shell.events()) sent.push_back(as_heard(event.name, event.payload_json));
  std::vector<std::string> heard_by_popup;
  const auto all_heard = popup->heard();
  for (std::size_t i = heard_before; i < all_heard.size(); ++i) {
    heard_by_popup.push_back(as_heard(all_heard[i].name, all_heard[i].payload_json));
  }
  // In the order sent: each one heard is found after the one heard before it.
  auto next = sent.begin();
  for (const std::string& event : heard_by_popup) {
    next = std::find(next, sent.end(), event);
    ASSERT_NE(next, sent.end()) << "heard out of the order sent: " << event;
    ++next;
  }
  ASSERT_GE(heard_by_popup.size(), 3u);
  EXPECT_NE(std::find(heard_by_popup.begin(), heard_by_popup.end(),
                      as_heard("timer-state-changed", R"({"state":"tracking"})")),
            heard_by_popup.end());
  EXPECT_EQ(heard_by_popup[heard_by_popup.size() - 2], as_heard("timer-state-changed", kIdle));
  EXPECT_EQ(heard_by_popup.back(), as_heard(kTimerTickEvent, tick(0.0, false)));
  // Hidden, the popup was not woken for each tick of the run.
  EXPECT_LT(std::count_if(heard_by_popup.begin(), heard_by_popup.end(),
                          [](const std::string& event) { return event.starts_with(kTimerTickEvent); }),
            std::count_if(sent.begin(), sent.end(), [](const std::string& event) { return event.starts_with(kTimerTickEvent); }));
}

}  // namespace
}  // namespace kelvado
