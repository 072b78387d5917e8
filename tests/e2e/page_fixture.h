// The fixture of the end-to-end tests: starts the real program on the test's own display
// (run_in_x.sh: Xvfb 1920x1080, openbox without a compositing manager, trayer) with a temporary
// XDG_CONFIG_HOME and the fake Notion server, and gives the tests the pages, their windows and
// the pointer and keyboard (XTEST through xdotool). After each test it saves a screenshot under
// <build>/e2e-screenshots/<Suite>.<Test>.png, checks that standard output holds nothing but
// the program's own diagnostic lines and that standard error holds no GTK, GDK or GLib warning.
//
// A test file derives a fixture of its own name so that its tests are told apart:
//   class PopupPage : public kelvado::e2e::Desktop {};
//   TEST_F(PopupPage, ...) { start_with({.settings = stored_settings({{"theme", "ocean"}}), .dark = true}); ... }
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_driver.h"
#include "support/fake_notion_server.h"

namespace kelvado::e2e {

using namespace std::chrono_literals;

// The screen of run_in_x.sh.
inline constexpr int kScreenWidth = 1920;
inline constexpr int kScreenHeight = 1080;

// A text as a JavaScript (JSON) string literal, for building page scripts.
inline std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// The 24 settings as the program stores them for a first start, with `changes` laid over them;
// for starting the program with stored settings.
inline nlohmann::json stored_settings(const nlohmann::json& changes = nlohmann::json::object()) {
  nlohmann::json settings = {
      {"notion_api_token", ""},
      {"selected_database_id", nullptr},
      {"start_time_prop", nullptr},
      {"end_time_prop", nullptr},
      {"task_prop", nullptr},
      {"person_prop", nullptr},
      {"status_prop", nullptr},
      {"status_prop_type", nullptr},
      {"status_running", nullptr},
      {"status_stopped", nullptr},
      {"track_as_person_id", nullptr},
      {"history_filter_person_id", nullptr},
      {"optional_task_database_id", nullptr},
      {"default_entry_title", ""},
      {"stop_on_sleep", true},
      {"stop_on_lock", true},
      {"show_seconds_in_menu_bar", true},
      {"auto_hide_on_start", true},
      {"theme", "default"},
      {"language", "en"},
      {"has_completed_onboarding", false},
      {"start_tracking_shortcut", nullptr},
      {"stop_tracking_shortcut", nullptr},
      {"open_settings_shortcut", nullptr},
  };
  for (const auto& [key, value] : changes.items()) settings[key] = value;
  return settings;
}

// How many windows of class "kelvado" are descendants of trayer's "panel" window in the tree that
// `xwininfo -root -tree` prints (children are indented deeper than their parent): the program's
// icons in the tray.
inline int program_icons_in_tray(const std::string& tree) {
  constexpr std::size_t kNone = std::string::npos;
  std::istringstream lines(tree);
  std::string line;
  std::size_t panel_indent = kNone;  // while inside the panel
  std::size_t icon_indent = kNone;   // while inside an icon: its own child windows are part of it
  int icons = 0;
  while (std::getline(lines, line)) {
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) continue;
    if (panel_indent != kNone && indent <= panel_indent) panel_indent = kNone;
    if (icon_indent != kNone && indent <= icon_indent) icon_indent = kNone;
    if (line.find("(\"panel\" \"trayer\")") != std::string::npos) {
      panel_indent = indent;
    } else if (panel_indent != kNone && icon_indent == kNone && line.find("(\"kelvado\" ") != std::string::npos) {
      icon_indent = indent;
      ++icons;
    }
  }
  return icons;
}

// How the program is started.
struct PageStart {
  nlohmann::json settings = nullptr;     // settings.json before start, when not null
  bool dark = false;                     // the system prefers the dark colour scheme
  std::vector<std::string> environment;  // more "NAME=value" entries
  std::vector<std::string> pages = {"popup", "settings", "onboarding"};  // wait for these to load
  std::string program;                   // another build of the app; empty for kelvado_e2e_app
};

// The environment under which GTK, and with it every page view's prefers-color-scheme, takes the
// dark scheme. WebKitGTK follows the GTK theme's dark variant.
inline std::vector<std::string> dark_scheme_environment() { return {"GTK_THEME=Adwaita:dark"}; }

class Desktop : public ::testing::Test {
 protected:
  void TearDown() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    app.screenshot(std::string(info->test_suite_name()) + "." + info->name());
    // Standard output carries the program's tagged diagnostic lines (some go on with an
    // indented JSON body) and nothing else: no toolkit or page console output.
    std::istringstream lines(app.output());
    for (std::string line; std::getline(lines, line);) {
      const bool ours = line.starts_with("[") || line.starts_with(" ") || line.starts_with("}") || line.starts_with("]");
      EXPECT_TRUE(ours) << "stray output: " << line;
    }
    // The toolkit had nothing to complain of, from the start on.
    std::istringstream errors(app.errors());
    for (std::string line; std::getline(errors, line);) {
      const bool toolkit = line.find("Gtk-") != std::string::npos || line.find("Gdk-") != std::string::npos ||
                           line.find("GLib-") != std::string::npos;
      EXPECT_FALSE(toolkit && (line.find("CRITICAL") != std::string::npos || line.find("WARNING") != std::string::npos))
          << "standard error: " << line;
    }
  }

  void start(nlohmann::json settings = nullptr, std::vector<std::string> environment = {}) {
    start_with(PageStart{.settings = std::move(settings), .environment = std::move(environment)});
  }

  void start_with(const PageStart& how) {
    AppOptions options;
    options.settings = how.settings;
    options.environment = how.environment;
    if (how.dark) {
      for (const std::string& entry : dark_scheme_environment()) options.environment.push_back(entry);
    }
    options.notion_base_url = notion.base_url();
    options.program = how.program;
    ASSERT_TRUE(app.start(options)) << app.failure;
    wait_for_pages(app, how.pages);
  }

  // Every page has loaded and published its bridge.
  static void wait_for_pages(DesktopApp& app, std::vector<std::string> labels = {"popup", "settings", "onboarding"}) {
    for (const std::string& label : labels) {
      EXPECT_TRUE(eventually([&] {
        auto ready = app.eval(label, "return document.readyState === 'complete' && !!window.__KELVADO__;");
        return ready && *ready == true;
      }, 30s)) << "the page of " << label << " did not load: " << app.last_error;
    }
  }

  // Runs `script` (the body of an async function) in the page of `label` and gives its JSON
  // result; a script that throws or cannot run fails the test and gives null.
  nlohmann::json eval(const std::string& label, const std::string& script) {
    auto result = app.eval(label, script);
    EXPECT_TRUE(result) << label << ": " << app.last_error << "\nin: " << script;
    return result ? *result : nlohmann::json();
  }

  // Waits until the expression `condition` holds in the page of `label`.
  bool page_eventually(const std::string& label, const std::string& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return eventually([&] {
      auto holds = app.eval(label, "return !!(" + condition + ");");
      return holds && *holds == true;
    }, timeout);
  }

  // What a page's call of the bridge gives: {"value": ...} or {"error": "..."}.
  nlohmann::json call_from_page(const std::string& label, const std::string& call) {
    auto answer = app.eval(label, "try { return {value: await " + call + "}; } catch (error) { return {error}; }");
    EXPECT_TRUE(answer) << call << ": " << app.last_error;
    return answer ? *answer : nlohmann::json();
  }

  // A message straight to the shell's channel, as any script in the page could send it.
  nlohmann::json raw_message(const std::string& label, const nlohmann::json& message) {
    auto answer = app.eval(label, "try { return JSON.parse(await window.webkit.messageHandlers.kelvado.postMessage(" +
                                      quoted(message.dump()) + ")); } catch (error) { return {thrown: String(error)}; }");
    EXPECT_TRUE(answer) << message.dump() << ": " << app.last_error;
    return answer ? *answer : nlohmann::json();
  }

  // Everything that went wrong in a page since its document started: uncaught errors, unhandled
  // rejections, console errors, failed resource loads and content-security-policy violations,
  // each {kind, text}.
  nlohmann::json page_problems(const std::string& label) {
    auto problems = app.eval(label, "return window.__KELVADO_PROBLEMS__ ?? null;");
    EXPECT_TRUE(problems && problems->is_array()) << label << ": no problem probes in the page " << app.last_error;
    return problems && problems->is_array() ? *problems : nlohmann::json::array();
  }

  // A computed style property of the first element that matches `selector` (":root" for the
  // document element), or null when nothing matches.
  nlohmann::json computed_style(const std::string& label, const std::string& selector, const std::string& property) {
    return eval(label, "const element = document.querySelector(" + quoted(selector) +
                           "); return element ? getComputedStyle(element).getPropertyValue(" + quoted(property) +
                           ").trim() : null;");
  }

  // The screen point (X pixels) of the middle of the first element that matches `selector` in
  // the page of `label` where it comes to rest, or nullopt when there is no such element or the
  // window is not on screen. An element that has just come in may still be growing or sliding
  // into its place (the clock's controls grow from a point as a whole, and the middle of the
  // Stop button passes through their middle, between the buttons): the point is read once no
  // animation or transition with an end runs on the element or on any element around it. On a
  // busy machine that takes far longer than the animation's own half second.
  std::optional<std::pair<int, int>> element_point(const std::string& label, const std::string& selector) {
    nlohmann::json window = app.window(label);
    if (!window.is_object()) return std::nullopt;
    auto info = x_window_info(window["xid"]);
    if (!info || !info->viewable) return std::nullopt;
    const std::string script =
        "const element = document.querySelector(" + quoted(selector) + "); if (!element) return null;"
        " for (let node = element; node; node = node.parentElement) {"
        "   const moving = node.getAnimations().some((animation) => animation.playState === 'running' &&"
        "     Number.isFinite(animation.effect ? animation.effect.getComputedTiming().endTime : Infinity));"
        "   if (moving) return 'moving';"
        " }"
        " const r = element.getBoundingClientRect(); const scale = window.devicePixelRatio;"
        " return [(r.left + r.width / 2) * scale, (r.top + r.height / 2) * scale];";
    std::optional<nlohmann::json> rect;
    const bool at_rest = eventually([&] {
      rect = app.eval(label, script);
      return !rect || *rect != "moving";
    });
    if (!at_rest || !rect || !rect->is_array()) return std::nullopt;
    info = x_window_info(window["xid"]);  // where the window stands after the wait
    if (!info || !info->viewable) return std::nullopt;
    return std::make_pair(info->x + static_cast<int>(std::lround((*rect)[0].get<double>())),
                          info->y + static_cast<int>(std::lround((*rect)[1].get<double>())));
  }

  // A real click (XTEST) on the middle of an element; false when it is not on the screen.
  bool click(const std::string& label, const std::string& selector) {
    auto point = element_point(label, selector);
    if (!point) return false;
    return run_command("xdotool mousemove " + std::to_string(point->first) + " " + std::to_string(point->second) +
                       " sleep 0.05 click 1")
        .has_value();
  }

  // A real drag (XTEST) with the primary button: pressed at (x, y), moved by each of `moves` in
  // turn, and held at the last point until `arrived` holds. The window manager takes a move over
  // only once the page has asked for it, and moves the window at the pointer's next motion, so
  // the pointer jiggles on the spot while it waits: however slow the machine, the window ends
  // where the pointer says. The button is let go in any case; false when `arrived` never held.
  bool drag(int x, int y, const std::vector<std::pair<int, int>>& moves, const std::function<bool()>& arrived) {
    bool ok = run_command("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " mousedown 1").has_value();
    for (const auto& [dx, dy] : moves) {
      ok = ok && run_command("xdotool mousemove_relative -- " + std::to_string(dx) + " " + std::to_string(dy)).has_value();
    }
    ok = ok && eventually([&] {
      if (arrived()) return true;
      (void)run_command("xdotool mousemove_relative -- 1 0 mousemove_relative -- -1 0");
      return false;
    });
    (void)run_command("xdotool mouseup 1");
    return ok;
  }

  // Real key presses (XTEST) to the focused window: `keys` as xdotool names them ("Escape",
  // "ctrl+shift+s"), or a text typed character by character.
  bool press_keys(const std::string& keys) { return run_command("xdotool key --delay 40 " + keys).has_value(); }
  bool type_text(const std::string& text) {
    return run_command("xdotool type --delay 40 -- " + shell_quoted(text)).has_value();
  }

  // Types `text` into the field `field` of `label`'s page once it has the focus, and waits until
  // the field holds it: on
  // a loaded machine the web process may still be taking keys in when xdotool returns, and a
  // click that follows at once would act on part of the text. A character outside ASCII is typed
  // on its own once the field holds everything before it: xdotool lends it a spare key for the
  // moment, and a key taken in after that moment is lost, so it is typed again then.
  bool type_into_focused(const std::string& label, const std::string& field, const std::string& text) {
    const std::string value = "(document.activeElement && typeof document.activeElement.value === 'string' ? "
                              "document.activeElement.value : null)";
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < text.size();) {
      std::size_t end = i;
      if (static_cast<unsigned char>(text[i]) < 0x80) {
        while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) ++end;
      } else {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
      }
      pieces.push_back(text.substr(i, end - i));
      i = end;
    }
    // The click that gives the field the focus may still be on its way (the web view sends clicks
    // and keys in queues of their own), and a key typed before it lands would go elsewhere.
    if (!eventually([&] {
          auto focused = app.eval(label, "return document.activeElement === document.querySelector(" + quoted(field) + ");");
          return focused && *focused == true;
        })) {
      ADD_FAILURE() << field << " never had the focus in " << label;
      return false;
    }
    // What the field held before: the text goes after it.
    const nlohmann::json before = app.eval(label, "return " + value + ";").value_or(nullptr);
    if (!before.is_string()) {
      ADD_FAILURE() << field << " in " << label << " holds no text";
      return false;
    }
    std::string typed = before.get<std::string>();
    for (const std::string& piece : pieces) {
      const bool ascii = static_cast<unsigned char>(piece[0]) < 0x80;
      bool arrived = false;
      for (int attempt = 0; attempt < (ascii ? 1 : 3) && !arrived; ++attempt) {
        if (!type_text(piece)) return false;
        arrived = page_eventually(label, value + " === " + quoted(typed + piece),
                                  ascii ? std::chrono::seconds(30) : std::chrono::seconds(10));
        // Typed again only when the key was lost; anything else in the field is a failure.
        if (!arrived && app.eval(label, "return " + value + ";").value_or(nullptr) != nlohmann::json(typed)) break;
      }
      if (!arrived) {
        ADD_FAILURE() << "the field holds " << app.eval(label, "return " + value + ";").value_or(nullptr).dump()
                      << " where " << quoted(typed + piece) << " was typed";
        return false;
      }
      typed += piece;
    }
    return true;
  }

  // Saves the part of the screen that the window of `label` covers as
  // <build>/e2e-screenshots/<name>.png; the path, or nothing when the window is not on screen.
  std::optional<std::filesystem::path> window_screenshot(const std::string& label, const std::string& name) {
    nlohmann::json window = app.window(label);
    if (!window.is_object()) return std::nullopt;
    auto info = x_window_info(window["xid"]);
    if (!info || !info->viewable) return std::nullopt;
    const std::filesystem::path folder = KELVADO_E2E_SCREENSHOT_DIR;
    std::filesystem::create_directories(folder);
    const auto path = folder / (name + ".png");
    const std::string geometry = std::to_string(info->width) + "x" + std::to_string(info->height) + "+" +
                                 std::to_string(info->x) + "+" + std::to_string(info->y);
    if (!run_command("import -window root -crop " + geometry + " +repage '" + path.string() + "' 2>/dev/null")) {
      return std::nullopt;
    }
    return path;
  }

  // The middle of the tray icon, as xdotool takes a point.
  std::string tray_point() {
    nlohmann::json area = app.tray()["area"];
    if (!area.is_object()) return "0 0";
    return std::to_string(area["x"].get<int>() + area["width"].get<int>() / 2) + " " +
           std::to_string(area["y"].get<int>() + area["height"].get<int>() / 2);
  }

  // The tray icon's area as an ImageMagick geometry, widened by `margin` on each side; empty
  // while the icon has no area.
  std::string tray_geometry(int margin = 0) {
    nlohmann::json area = app.tray()["area"];
    if (!area.is_object()) return "";
    return std::to_string(area["width"].get<int>() + 2 * margin) + "x" +
           std::to_string(area["height"].get<int>() + 2 * margin) + "+" +
           std::to_string(std::max(0, area["x"].get<int>() - margin)) + "+" +
           std::to_string(std::max(0, area["y"].get<int>() - margin));
  }

  // How many colours the screen shows inside the tray icon's area.
  int tray_colours() {
    const std::string geometry = tray_geometry();
    if (geometry.empty()) return 0;
    auto count = run_command("import -window root -crop " + geometry + " +repage png:- 2>/dev/null | identify -format %k -");
    return count ? std::atoi(count->c_str()) : 0;
  }

  // The screen's pixels inside an ImageMagick geometry (RGB bytes, rows top to bottom); empty
  // for an empty geometry.
  static std::string screen_pixels(const std::string& geometry) {
    if (geometry.empty()) return "";
    return run_command("import -window root -crop " + geometry + " +repage -depth 8 rgb:- 2>/dev/null").value_or("");
  }

  // The screen's pixels inside the tray icon's area; empty when the icon has no area.
  std::string tray_pixels() { return screen_pixels(tray_geometry()); }

  // Saves the tray and its surroundings, four times enlarged, as
  // <build>/e2e-screenshots/<name>.png (the panel's tint from run_in_x.sh is in the name).
  void tray_screenshot(const std::string& name) {
    const std::string geometry = tray_geometry(24);
    if (geometry.empty()) return;
    const std::filesystem::path folder = KELVADO_E2E_SCREENSHOT_DIR;
    std::filesystem::create_directories(folder);
    const char* tint = std::getenv("KELVADO_PANEL_TINT");
    const auto path = folder / (name + "-panel-" + (tint != nullptr ? tint : "default") + ".png");
    (void)run_command("import -window root -crop " + geometry + " +repage png:- 2>/dev/null | convert - -scale 400% '" +
                      path.string() + "'");
  }

  // The X window of the program's tooltip while one is on the screen.
  static std::optional<uint64_t> shown_tooltip() {
    auto windows = run_command("xdotool search --onlyvisible --class kelvado 2>/dev/null");
    if (!windows) return std::nullopt;
    std::istringstream ids(*windows);
    for (std::string id; std::getline(ids, id);) {
      const uint64_t xid = std::stoull(id);
      if (x_property(xid, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_TOOLTIP") != std::string::npos) return xid;
    }
    return std::nullopt;
  }

  // The screen's pixels inside an X window; empty when it is not on the screen.
  static std::string window_pixels(uint64_t xid) {
    auto info = x_window_info(xid);
    if (!info || !info->viewable) return "";
    return screen_pixels(std::to_string(info->width) + "x" + std::to_string(info->height) + "+" +
                         std::to_string(info->x) + "+" + std::to_string(info->y));
  }

  // The page has been laid out again at its window's size (after a resize).
  bool page_fills_window(const std::string& label) {
    nlohmann::json window = app.window(label);
    auto width = app.eval(label, "return window.innerWidth * window.devicePixelRatio;");
    return window.is_object() && width && *width == window["inner_width"];
  }

  bool visible(const std::string& label) {
    nlohmann::json window = app.window(label);
    return window.is_object() && window["visible"] == true;
  }

  bool viewable_on_screen(const std::string& label) {
    nlohmann::json window = app.window(label);
    if (!window.is_object()) return false;
    auto info = x_window_info(window["xid"]);
    return info && info->viewable;
  }

  static std::string shell_quoted(const std::string& text) {
    std::string quoted_text = "'";
    for (char c : text) quoted_text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted_text + "'";
  }

  testing::FakeNotionServer notion;
  DesktopApp app;
};

}  // namespace kelvado::e2e
