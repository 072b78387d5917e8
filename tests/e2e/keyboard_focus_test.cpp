// End-to-end tests of keyboard focus in the real program: Tab walks through the settings page and
// the popup, round to the first control again, and every stop shows the focus as a 2 px ring in
// the accent colour, seen on the screen (in the settings page whole, clear of its sticky header
// and footer); a click of the pointer shows none. A screenshot of each step lands in
// <build>/e2e-screenshots/KeyboardFocus.<page>-<scheme>-<language>.tab-NN.png.
#include <cmath>
#include <string>
#include <tuple>
#include <thread>

#include "page_fixture.h"

namespace kelvado::e2e {
namespace {

using nlohmann::json;

// The default theme's accent, as the screen shows it.
constexpr int kAccent[3] = {0xcb, 0x8f, 0x00};

// What the page tells of its focused control: a name for the messages, whether the browser
// counts the focus as the keyboard's, the ring's style on the element that draws it (a switch's
// clear check box has its slider draw it), and that element's box in device pixels.
constexpr const char* kFocusedScript = R"(
  const focused = document.activeElement;
  if (!focused || focused === document.body) return null;
  const ring = focused.matches('.switch input') ? focused.nextElementSibling : focused;
  const style = getComputedStyle(ring);
  const r = ring.getBoundingClientRect();
  const scale = window.devicePixelRatio;
  const name = focused.tagName.toLowerCase() + (focused.className ? '.' + String(focused.className).trim().replace(/\s+/g, '.') : '');
  // Where the ring can be seen: inside the window, and for a control of a scrolling body, inside
  // the body less what its header and footer cover of it.
  const outset = parseFloat(style.outlineWidth) + parseFloat(style.outlineOffset);
  const seen = { top: 0, bottom: window.innerHeight, left: 0, right: window.innerWidth };
  const body = document.querySelector('.settings .body');
  if (body && body.contains(ring)) {
    const b = body.getBoundingClientRect();
    seen.top = Math.max(seen.top, b.top + body.clientTop);
    seen.bottom = Math.min(seen.bottom, b.top + body.clientTop + body.clientHeight);
    for (const cover of document.querySelectorAll('.settings .header, .settings .footer')) {
      const c = cover.getBoundingClientRect();
      if (c.bottom <= seen.top || c.top >= seen.bottom) continue;
      if (c.top <= seen.top) seen.top = c.bottom; else seen.bottom = c.top;
    }
  }
  const inView = r.top - outset >= seen.top - 0.5 && r.bottom + outset <= seen.bottom + 0.5 &&
                 r.left - outset >= seen.left - 0.5 && r.right + outset <= seen.right + 0.5;
  return {
    name,
    keyboard: focused.matches(':focus-visible'),
    outline: [style.outlineStyle, style.outlineWidth, style.outlineColor],
    box: [r.left * scale, r.top * scale, r.right * scale, r.bottom * scale],
    ring_in_view: inView,
    seen: [seen.top * scale, seen.bottom * scale],
  };)";

class KeyboardFocus : public Desktop {
 protected:
  // On how many of its four sides the element shows a ring in the accent on the screen: a 2 px
  // ring 2 px away from its box, looked for in the middle of each side from 2 to 4 px out (the
  // box's edges fall between pixels). A scrolling box may clip some of them.
  int ring_points_in_accent(const std::string& label, const json& box) {
    auto info = x_window_info(app.window(label)["xid"]);
    if (!info) return 0;
    const double left = box[0], top = box[1], right = box[2], bottom = box[3];
    const double middle_x = (left + right) / 2, middle_y = (top + bottom) / 2;
    // Each side: its middle point on the box's edge, and the way out.
    const std::tuple<double, double, int, int> sides[] = {
        {middle_x, top, 0, -1}, {middle_x, bottom, 0, 1}, {left, middle_y, -1, 0}, {right, middle_y, 1, 0}};
    int in_accent = 0;
    for (const auto& [x, y, dx, dy] : sides) {
      bool ringed = false;
      for (int out = 2; out <= 4 && !ringed; ++out) {
        const int px = info->x + static_cast<int>(std::floor(x + dx * out));
        const int py = info->y + static_cast<int>(std::floor(y + dy * out));
        const std::string pixel = screen_pixels("1x1+" + std::to_string(px) + "+" + std::to_string(py));
        if (pixel.size() != 3) continue;
        bool near = true;
        for (int channel = 0; channel < 3; ++channel) {
          near = near && std::abs(static_cast<unsigned char>(pixel[channel]) - kAccent[channel]) <= 40;
        }
        ringed = near;
      }
      if (ringed) ++in_accent;
    }
    return in_accent;
  }

  // Presses Tab until the focus comes back to the first control it reached (or `most` presses),
  // checking each control's ring and keeping a screenshot of each step. Every stop shows its
  // ring: there is no stop without a focused control. With `whole_ring`, each ring stands fully
  // in view, on the screen and clear of a sticky header and footer. The names reached.
  std::vector<std::string> tab_through(const std::string& label, const std::string& name, int most, bool whole_ring) {
    std::vector<std::string> reached;
    std::string first;
    for (int step = 1; step <= most; ++step) {
      EXPECT_TRUE(press_keys("Tab"));
      std::this_thread::sleep_for(350ms);  // scrolled into view, transitions at rest
      const std::string shot = name + ".tab-" + (step < 10 ? "0" : "") + std::to_string(step);
      const json focused = eval(label, kFocusedScript);
      if (!focused.is_object()) {
        ADD_FAILURE() << "Tab stop " << step << " after " << json(reached).dump() << " shows no focus (" << shot << ".png)";
        EXPECT_TRUE(window_screenshot(label, shot));
        continue;
      }
      const std::string where = focused["name"].get<std::string>() + " " + focused["box"].dump();
      if (where == first) break;
      if (first.empty()) first = where;
      reached.push_back(focused["name"]);
      EXPECT_TRUE(window_screenshot(label, shot));
      EXPECT_EQ(focused["keyboard"], true) << where;
      EXPECT_EQ(focused["outline"], json({"solid", "2px", "rgb(203, 143, 0)"})) << where;
      if (whole_ring) {
        EXPECT_EQ(focused["ring_in_view"], true) << where << " seen " << focused["seen"].dump() << ": the ring is not fully in view ("
                                                << shot << ".png)";
        EXPECT_EQ(ring_points_in_accent(label, focused["box"]), 4) << where << ": the ring is not whole on the screen (" << shot << ".png)";
      } else {
        EXPECT_GE(ring_points_in_accent(label, focused["box"]), 1) << where << ": no ring on the screen (" << shot << ".png)";
      }
    }
    return reached;
  }

  // A click of the pointer on `selector` draws no ring around it, whether or not the click
  // moved the focus there.
  void expect_no_ring_after_click(const std::string& label, const std::string& selector) {
    ASSERT_TRUE(eval(label, "document.querySelector(" + quoted(selector) + ").scrollIntoView({block: 'center'}); return true;") == true);
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(click(label, selector)) << selector;
    std::this_thread::sleep_for(400ms);
    const json clicked = eval(label, "const element = document.querySelector(" + quoted(selector) + ");"
                                     " const r = element.getBoundingClientRect(); const scale = window.devicePixelRatio;"
                                     " return {focused: document.activeElement === element, outline: getComputedStyle(element).outlineStyle,"
                                     " box: [r.left * scale, r.top * scale, r.right * scale, r.bottom * scale]};");
    ASSERT_TRUE(clicked.is_object());
    EXPECT_EQ(clicked["outline"], "none") << selector << " " << clicked.dump();
    EXPECT_EQ(ring_points_in_accent(label, clicked["box"]), 0) << selector << " " << clicked.dump();
  }

  void settings_page(bool dark, const std::string& language) {
    const std::string name = std::string("KeyboardFocus.settings-") + (dark ? "dark-" : "light-") + language;
    start_with({.settings = stored_settings({{"language", language},
                                              {"notion_api_token", "secret_e2e"},
                                              {"selected_database_id", "db-time"},
                                              {"start_time_prop", "Start"}}), .dark = dark});
    ASSERT_EQ(call_from_page("popup", "window.__KELVADO__.invoke('open_settings_window')"), json({{"value", nullptr}}));
    ASSERT_TRUE(eventually([&] { return viewable_on_screen("settings"); })) << "the settings window did not open";
    ASSERT_TRUE(page_eventually("settings", "document.hasFocus() && document.querySelector('.eye-toggle')"));
    expect_no_ring_after_click("settings", ".lang-btn.active");
    expect_no_ring_after_click("settings", ".token-input");
    ASSERT_TRUE(eval("settings", "document.activeElement.blur(); document.querySelector('.body').scrollTop = 0; return true;") == true);
    ASSERT_TRUE(page_eventually("settings", "document.hasFocus()"));
    ASSERT_TRUE(run_command("xdotool mousemove 5 1075"));  // no hover look mixes in

    const auto reached = tab_through("settings", name, 40, true);
    // Every kind of control of the page took the focus on the way.
    for (const std::string kind : {"button.close-btn", "button.lang-btn", "button.theme-dot", "button.action-btn",
                                   "input.input-strict.token-input", "button.eye-toggle", "select.input-strict",
                                   "input", "button.shortcut-recorder", "button.save-btn"}) {
      EXPECT_TRUE(std::any_of(reached.begin(), reached.end(), [&](const std::string& got) { return got.starts_with(kind); }))
          << kind << " was never reached: " << json(reached).dump();
    }
    EXPECT_EQ(page_problems("settings"), json::array());
  }

  void popup_page(bool dark, const std::string& language) {
    const std::string name = std::string("KeyboardFocus.popup-") + (dark ? "dark-" : "light-") + language;
    notion.add_database({{"id", "db-time"},
                         {"object", "database"},
                         {"title", {{{"plain_text", "Time"}}}},
                         {"properties",
                          {{"Name", {{"id", "title"}, {"name", "Name"}, {"type", "title"}, {"title", json::object()}}},
                           {"Start", {{"name", "Start"}, {"type", "date"}, {"date", json::object()}}}}}});
    notion.add_page({{"id", "entry-1"},
                     {"parent", {{"type", "database_id"}, {"database_id", "db-time"}}},
                     {"properties",
                      {{"Name", {{"id", "title"}, {"type", "title"}, {"title", {{{"type", "text"}, {"plain_text", "Review"}}}}}},
                       {"Start", {{"type", "date"}, {"date", {{"start", "2024-05-01T09:00:00+00:00"}}}}}}}});
    start_with({.settings = stored_settings({{"language", language},
                                              {"notion_api_token", "secret_e2e"},
                                              {"selected_database_id", "db-time"},
                                              {"start_time_prop", "Start"},
                                              {"optional_task_database_id", "db-time"}}),
                .dark = dark});
    ASSERT_TRUE(eventually([&] { return viewable_on_screen("popup"); })) << "the popup is not on the screen";
    ASSERT_TRUE(page_eventually("popup", "document.hasFocus() && document.querySelector('.trigger') && document.querySelector('.row')", 20s));
    expect_no_ring_after_click("popup", ".trigger");  // it opens the task panel
    ASSERT_TRUE(click("popup", ".trigger"));           // and closes it
    ASSERT_TRUE(page_eventually("popup", "!document.querySelector('.panel')"));
    expect_no_ring_after_click("popup", ".description-input");
    ASSERT_TRUE(eval("popup", "document.activeElement.blur(); return true;") == true);
    // Move the pointer away, so no hover look mixes in; a text in the description lets GO take
    // the focus too.
    ASSERT_TRUE(run_command("xdotool mousemove 5 1075"));
    ASSERT_TRUE(eval("popup", "const input = document.querySelector('.description-input'); input.value = 'Notes';"
                              " input.dispatchEvent(new Event('input')); return true;") == true);
    // A notice with its close button, as the core sends it. A notice leaves after 5 s, and on a
    // busy machine the walk takes longer: the page's timers of 5 s or more start nothing from
    // here on, so the notice stays for the whole walk.
    ASSERT_TRUE(eval("popup", "const start = window.setTimeout.bind(window);"
                              " window.setTimeout = (run, ms, ...rest) => ms >= 5000 ? 0 : start(run, ms, ...rest);"
                              " return true;") == true);
    ASSERT_TRUE(app.request({{"op", "emit"},
                             {"event", "queue-file-failed"},
                             {"payload", {{"error", "failed to save store pending_writes.json: No space left on device"}}}}));
    ASSERT_TRUE(page_eventually("popup", "document.querySelector('.toast-close')"));

    const auto reached = tab_through("popup", name, 12, false);
    EXPECT_TRUE(eval("popup", "return document.querySelector('.toast-close') !== null;") == true) << "the notice left during the walk";
    for (const std::string kind : {"button.toast-close", "button.trigger", "input.input-strict.description-input",
                                   "button.go-btn", "button.row"}) {
      EXPECT_TRUE(std::any_of(reached.begin(), reached.end(), [&](const std::string& got) { return got.starts_with(kind); }))
          << kind << " was never reached: " << json(reached).dump();
    }
    EXPECT_EQ(page_problems("popup"), json::array());
  }
};

TEST_F(KeyboardFocus, TabShowsEachFocusInTheSettingsPageLightEnglish) {
  settings_page(false, "en");
}

TEST_F(KeyboardFocus, TabShowsEachFocusInTheSettingsPageDarkGerman) {
  settings_page(true, "de");
}

TEST_F(KeyboardFocus, TabShowsEachFocusInThePopupLightEnglish) {
  popup_page(false, "en");
}

TEST_F(KeyboardFocus, TabShowsEachFocusInThePopupDarkGerman) {
  popup_page(true, "de");
}

}  // namespace
}  // namespace kelvado::e2e
