// End-to-end test of what the settings window leaves on the screen as it scrolls: the body is
// scrolled by the wheel in steps from the top to the bottom and back, and after each step the
// gaps between the cards (and beside them) must show exactly what a fresh render of the same
// scroll position shows: no remains of controls painted there before. Openbox runs without a
// compositing manager, where a page drawn translucent over its own earlier frames would keep
// them. Each step's screenshot and its fresh render land in <build>/e2e-screenshots/.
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

  // The screen's pixels in each gap (RGB bytes), read off the window.
  std::vector<std::string> gap_pixels(const std::vector<Box>& boxes) {
    auto info = x_window_info(app.window("settings")["xid"]);
    std::vector<std::string> pixels;
    if (!info) return pixels;
    for (const Box& box : boxes) {
      pixels.push_back(screen_pixels(std::to_string(box.width) + "x" + std::to_string(box.height) + "+" +
                                     std::to_string(info->x + box.x) + "+" + std::to_string(info->y + box.y)));
    }
    return pixels;
  }

  // The window drawn anew, as nothing of its earlier frames: a size that needs a new backing
  // store, then its own size again, at the same scroll position.
  void render_afresh(int position) {
    const auto xid = std::to_string(app.window("settings")["xid"].get<uint64_t>());
    const json window = app.window("settings");
    const int width = window["inner_width"].get<int>();
    const int height = window["inner_height"].get<int>();
    ASSERT_TRUE(run_command("xdotool windowsize " + xid + " " + std::to_string(width + 40) + " " + std::to_string(height + 40)));
    ASSERT_TRUE(eventually([&] { return app.window("settings")["inner_width"] == width + 40; })) << "no resize";
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(run_command("xdotool windowsize " + xid + " " + std::to_string(width) + " " + std::to_string(height)));
    ASSERT_TRUE(eventually([&] { return app.window("settings")["inner_width"] == width && page_fills_window("settings"); }));
    eval("settings", "document.querySelector('.body').scrollTop = " + std::to_string(position) + "; return true;");
    ASSERT_EQ(settled_scroll_top(), position);
    std::this_thread::sleep_for(600ms);
  }

  // One wheel step over the body, then the gaps compared with a fresh render of the same place.
  void step_and_compare(int step, int wheel_button) {
    ASSERT_TRUE(run_command("xdotool click --repeat 3 --delay 60 " + std::to_string(wheel_button)));
    const int position = settled_scroll_top();
    std::this_thread::sleep_for(600ms);  // hover looks and transitions come to rest
    const auto boxes = gaps();
    ASSERT_FALSE(boxes.empty());
    const auto scrolled = gap_pixels(boxes);
    const std::string shot = name_ + ".step-" + (step < 10 ? "0" : "") + std::to_string(step);
    EXPECT_TRUE(window_screenshot("settings", shot));

    render_afresh(position);
    const auto fresh = gap_pixels(boxes);
    EXPECT_TRUE(window_screenshot("settings", shot + "-fresh"));
    ASSERT_EQ(scrolled.size(), fresh.size());
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      ASSERT_EQ(scrolled[i].size(), fresh[i].size());
      int stray = 0;
      for (std::size_t at = 0; at < fresh[i].size(); ++at) {
        if (std::abs(static_cast<int>(static_cast<unsigned char>(scrolled[i][at])) -
                     static_cast<int>(static_cast<unsigned char>(fresh[i][at]))) > 2) {
          ++stray;
        }
      }
      EXPECT_EQ(stray, 0) << "step " << step << " at scroll " << position << ": gap " << boxes[i].width << "x"
                          << boxes[i].height << "+" << boxes[i].x << "+" << boxes[i].y << " differs from a fresh render ("
                          << shot << ".png)";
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
