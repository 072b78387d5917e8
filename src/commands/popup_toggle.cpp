#include "commands/popup_toggle.h"

#include <atomic>
#include <limits>

#include <nlohmann/json.hpp>

#include "commands/settings_commands.h"
#include "shell/app_local.h"
#include "shell/app.h"
#include "shell/store.h"

namespace kelvado {
namespace {

using Clock = std::chrono::steady_clock;

// When the popup hid itself on a focus loss; read by the tray's click handling.
struct FocusLossRecord {
  std::atomic<Clock::rep> hidden_at{0};  // ticks since the clock's epoch; 0 = never
};

void store_place(App& app, Window& popup) {
  auto position = popup.outer_position();
  if (!position) return;
  auto store = app.store_open(kSettingsStoreName);
  if (!store) return;
  (*store)->set(std::string(kPopupXKey), position->x);
  (*store)->set(std::string(kPopupYKey), position->y);
}

void hide_path(App& app, Window& popup) {
  store_place(app, popup);
  (void)popup.hide();
}

std::optional<PhysicalPosition> stored_place(App& app) {
  auto store = app.store_open(kSettingsStoreName);
  if (!store) return std::nullopt;
  auto x = (*store)->get(kPopupXKey);
  auto y = (*store)->get(kPopupYKey);
  if (!x || !y) return std::nullopt;
  auto stored_x = stored_coordinate(*x);
  auto stored_y = stored_coordinate(*y);
  if (!stored_x || !stored_y) return std::nullopt;
  return PhysicalPosition{*stored_x, *stored_y};
}

// A place remembered from a monitor that has since gone would put the popup out of reach, so
// it counts only while the popup would overlap a monitor attached now. When the monitors
// cannot be listed the place is trusted, as nothing better is known.
bool overlaps_a_monitor(Window& popup, PhysicalPosition place) {
  auto monitors = popup.available_monitors();
  if (!monitors) return true;
  const auto size = popup.outer_size().value_or(PhysicalSize{1, 1});
  const int64_t left = place.x;
  const int64_t top = place.y;
  const int64_t right = left + std::max<int64_t>(size.width, 1);
  const int64_t bottom = top + std::max<int64_t>(size.height, 1);
  for (const Monitor& monitor : *monitors) {
    const int64_t m_left = monitor.position.x;
    const int64_t m_top = monitor.position.y;
    const int64_t m_right = m_left + monitor.size.width;
    const int64_t m_bottom = m_top + monitor.size.height;
    if (left < m_right && m_left < right && top < m_bottom && m_top < bottom) return true;
  }
  return false;
}

void show_path(App& app, Window& popup) {
  auto place = stored_place(app);
  if (place && overlaps_a_monitor(popup, *place)) {
    (void)popup.set_position(*place);  // a failed move is not followed by centring
  } else {
    center_window(popup);
  }
  (void)popup.show();
  (void)popup.set_focus();
}

// Every toggle runs whole on the main thread, so toggles from the tray, the shortcut and the
// command never interleave their visibility check with another toggle's hide or show.
void on_main(const AppHandle& app, std::optional<bool> show) {
  Shell& shell = app->shell();
  run_on_main_and_wait(shell, [&] {
    auto popup = shell.window_get(kPopupLabel);
    if (!popup) return;
    bool shown = show.value_or(false);
    if (!show) {
      auto visible = popup->is_visible();
      shown = !(visible && *visible);
    }
    if (shown) {
      show_path(*app, *popup);
    } else {
      hide_path(*app, *popup);
    }
  });
}

}  // namespace

void toggle_popup_window(const AppHandle& app) { on_main(app, std::nullopt); }

void set_popup_window_shown(const AppHandle& app, bool show) { on_main(app, show); }

void on_popup_window_event(const AppHandle& app, Window& popup, const WindowEvent& event) {
  if (event.kind != WindowEventKind::FocusLost) return;
  (void)popup.hide();
  if (app) {
    app_local<FocusLossRecord>(app)->hidden_at.store(Clock::now().time_since_epoch().count());
  }
}

std::optional<Clock::time_point> popup_last_hidden_by_focus_loss(const AppHandle& app) {
  const auto ticks = app_local<FocusLossRecord>(app)->hidden_at.load();
  if (ticks == 0) return std::nullopt;
  return Clock::time_point(Clock::duration(ticks));
}

bool center_window(Window& window) {
  auto monitor = window.current_monitor();
  if (!monitor || !monitor->has_value()) return false;
  auto size = window.outer_size();
  if (!size) return false;
  (void)window.set_position(centered_position(**monitor, *size));
  return true;
}

PhysicalPosition centered_position(const Monitor& monitor, PhysicalSize window_size) {
  // Sizes beyond the signed range wrap as they would in 32-bit arithmetic.
  const auto half = [](uint32_t length) { return static_cast<int32_t>(length) / 2; };
  const auto wrap = [](int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); };
  return {wrap(int64_t{monitor.position.x} + half(monitor.size.width) - half(window_size.width)),
          wrap(int64_t{monitor.position.y} + half(monitor.size.height) - half(window_size.height))};
}

std::optional<int32_t> stored_coordinate(const nlohmann::json& value) {
  uint64_t bits = 0;
  if (value.is_number_unsigned()) {
    const auto number = value.get<uint64_t>();
    if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    bits = number;
  } else if (value.is_number_integer()) {
    bits = static_cast<uint64_t>(value.get<int64_t>());
  } else {
    return std::nullopt;
  }
  return static_cast<int32_t>(static_cast<uint32_t>(bits));
}

}  // namespace kelvado
