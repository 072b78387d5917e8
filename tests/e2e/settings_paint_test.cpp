// End-to-end test of what the settings window leaves on the screen as it scrolls: the body is
// scrolled by the wheel in steps from the top to the bottom and back, and after each step the
// gaps between the cards (and beside them) must show exactly what a fresh render of the same
// scroll position shows: no remains of controls painted there before. Openbox runs without a
// compositing manager, where a page drawn translucent over its own earlier frames would keep
// them. Each step's screenshot lands in <build>/e2e-screenshots/ (with its fresh render beside it
// when the two differ).
#include <string>
#include <thread>
#include <vector>

#include "page_fixture.h"

namespace kelvado::e2e {
namespace {

using nlohmann::json;

// A rectangle in the window, in device pixels.
struct Box {
  int x, y, width, height;
};

class SettingsPaint : public Desktop {
 protected:
  std::string name_;

  int scroll_top() { return eval("settings", "return Math.round(document.querySelector('.body').scrollTop);").get<int>(); }
  int scroll_end() {
    return eval("settings", "const b = document.querySelector('.body'); return Math.round(b.scrollHeight - b.clientHeight);")
        .get<int>();
  }

  // Waits until the body has stopped moving (the wheel may scroll smoothly).
  int settled_scroll_top() {
    int last = scroll_top();
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(150ms);
      const int now = scroll_top();
      if (now == last) return now;
      last = now;
    }
    return last;
  }

  // The parts of the body's visible area that no card (nor a notice above them) covers: the
  // gaps between them and the margins beside them, left of the scroll bar.
  std::vector<Box> gaps() {
    const json found = eval("settings", R"(
      const scale = window.devicePixelRatio;
      const body = document.querySelector('.body');
      const area = body.getBoundingClientRect();
      const right = area.left + body.clientWidth;
      const boxes = [];
      const add = (x0, y0, x1, y1) => {
        const top = Math.max(y0, area.top), bottom = Math.min(y1, area.bottom);
        if (bottom - top >= 2 && x1 - x0 >= 2) {
          boxes.push([Math.ceil(x0 * scale), Math.ceil(top * scale), Math.floor((x1 - x0) * scale), Math.floor((bottom - top) * scale)]);
        }
      };
      const cards = [...body.children].map((card) => card.getBoundingClientRect());
      let above = area.top;
      for (const card of cards) {
        add(area.left, above, right, card.top);
        add(area.left, card.top, card.left, card.bottom);
        add(card.right, card.top, right, card.bottom);
        above = card.bottom;
      }
      add(area.left, above, right, area.bottom);
      return boxes;)");
    std::vector<Box> boxes;
    for (const json& box : found) boxes.push_back({box[0], box[1], box[2], box[3]});
    return boxes;
  }

  // The window's pixels as the screen shows them (RGB bytes, rows top to bottom), with its width.
  std::pair<std::string, int> window_rgb() {
    auto info = x_window_info(app.window("settings")["xid"]);
    if (!info) return {"", 0};
    return {screen_pixels(std::to_string(info->width) + "x" + std::to_string(info->height) + "+" +
                          std::to_string(info->x) + "+" + std::to_string(info->y)),
            info->width};
  }

  // How many pixels of `box` differ by more than a rounding between two captures of the window.
  static int stray_pixels(const std::pair<std::string, int>& a, const std::pair<std::string, int>& b, const Box& box) {
    int stray = 0;
    for (int y = box.y; y < box.y + box.height; ++y) {
      for (int x = box.x; x < box.x + box.width; ++x) {
        const std::size_t at = (static_cast<std::size_t>(y) * a.second + x) * 3;
        if (at + 3 > a.first.size() || at + 3 > b.first.size()) return -1;
        for (int channel = 0; channel < 3; ++channel) {
          const int difference = static_cast<unsigned char>(a.first[at + channel]) - static_cast<unsigned char>(b.first[at + channel]);
          if (std::abs(difference) > 2) {
            ++stray;
            break;
          }
        }
      }
    }
    return stray;
  }

  // The window drawn anew, as nothing of its earlier frames: a size that needs a new backing
  // store, then its own size again, at the same scroll position.
  void render_afresh(int position) {
    const auto xid = std::to_string(app.window("settings")["xid"].get<uint64_t>());
    const json window = app.window("settings");
    const int width = window["inner_width"].get<int>();
    const int height = window["inner_height"].get<int>();
    ASSERT_TRUE(run_command("xdotool windowsize " + xid + " " + std::to_string(width + 40) + " " + std::to_string(height + 40)));
    ASSERT_TRUE(eventually([&] { return app.window("settings")["inner_width"] == width + 40 && page_fills_window("settings"); }))
        << "no resize";
    ASSERT_TRUE(run_command("xdotool windowsize " + xid + " " + std::to_string(width) + " " + std::to_string(height)));
    ASSERT_TRUE(eventually([&] { return app.window("settings")["inner_width"] == width && page_fills_window("settings"); }));
    eval("settings", "document.querySelector('.body').scrollTop = " + std::to_string(position) + "; return true;");
    ASSERT_EQ(settled_scroll_top(), position);
    std::this_thread::sleep_for(300ms);
  }

  // One wheel step over the body, then the gaps compared with a fresh render of the same place.
  void step_and_compare(int step, int wheel_button) {
    ASSERT_TRUE(run_command("xdotool click --repeat 5 --delay 40 " + std::to_string(wheel_button)));
    const int position = settled_scroll_top();
    std::this_thread::sleep_for(300ms);  // hover looks and transitions come to rest
    const auto boxes = gaps();
    ASSERT_FALSE(boxes.empty());
    const auto scrolled = window_rgb();
    const std::string shot = name_ + ".step-" + (step < 10 ? "0" : "") + std::to_string(step);
    EXPECT_TRUE(window_screenshot("settings", shot));

    render_afresh(position);
    const auto fresh = window_rgb();
    ASSERT_EQ(scrolled.first.size(), fresh.first.size());
    bool clean = true;
    for (const Box& box : boxes) {
      const int stray = stray_pixels(scrolled, fresh, box);
      EXPECT_EQ(stray, 0) << "step " << step << " at scroll " << position << ": gap " << box.width << "x" << box.height
                          << "+" << box.x << "+" << box.y << " differs from a fresh render (" << shot << ".png and "
                          << shot << "-fresh.png)";
      clean = clean && stray == 0;
    }
    // The fresh render is kept to look at when the step left something behind.
    if (!clean) {
      EXPECT_TRUE(window_screenshot("settings", shot + "-fresh"));
    }
  }

  void scroll_down_and_up(bool dark, const std::string& language) {
    name_ = std::string("SettingsPaint.") + (dark ? "dark" : "light") + "-" + language;
    start_with({.settings = stored_settings({{"language", language}}), .dark = dark});
    ASSERT_EQ(call_from_page("popup", "window.__KELVADO__.invoke('open_settings_window')"), json({{"value", nullptr}}));
    ASSERT_TRUE(eventually([&] { return viewable_on_screen("settings"); })) << "the settings window did not open";
    ASSERT_TRUE(page_eventually("settings", "document.querySelectorAll('.body > .settings-card').length === 7"));
    ASSERT_GT(scroll_end(), 600) << "the body is too short to scroll in steps";
    // The pointer rests over the middle of the body, as a person's does: the controls that pass
    // under it take their hover look on the way.
    auto body = element_point("settings", ".body");
    ASSERT_TRUE(body);
    ASSERT_TRUE(run_command("xdotool mousemove " + std::to_string(body->first) + " " + std::to_string(body->second)));
    std::this_thread::sleep_for(300ms);

    int step = 0;
    while (scroll_top() < scroll_end() && step < 30) {
      step_and_compare(++step, 5);
      if (HasFatalFailure()) return;
    }
    ASSERT_EQ(scroll_top(), scroll_end()) << "the wheel did not reach the bottom";
    while (scroll_top() > 0 && step < 60) {
      step_and_compare(++step, 4);
      if (HasFatalFailure()) return;
    }
    EXPECT_EQ(scroll_top(), 0) << "the wheel did not come back to the top";
    EXPECT_EQ(page_problems("settings"), json::array());
  }
};

TEST_F(SettingsPaint, ScrollingLeavesNoStrayPixelsDarkEnglish) {
  scroll_down_and_up(true, "en");
}

TEST_F(SettingsPaint, ScrollingLeavesNoStrayPixelsDarkGerman) {
  scroll_down_and_up(true, "de");
}

TEST_F(SettingsPaint, ScrollingLeavesNoStrayPixelsLightEnglish) {
  scroll_down_and_up(false, "en");
}

TEST_F(SettingsPaint, ScrollingLeavesNoStrayPixelsLightGerman) {
  scroll_down_and_up(false, "de");
}

}  // namespace
}  // namespace kelvado::e2e
