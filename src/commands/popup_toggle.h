// Showing and hiding the popup: the one toggle that the tray, the global shortcut and the
// command "toggle_popup" share, with the remembered place, and the popup's own hide when it
// loses the keyboard focus.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "shell/app_handle.h"
#include "common/geometry.h"
#include "shell/window.h"

namespace kelvado {

// The label of the popup window and the store keys of its remembered place: the outer top-left
// corner in physical pixels, as JSON integers.
inline constexpr std::string_view kPopupLabel = "popup";
inline constexpr std::string_view kPopupXKey = "popup_x";
inline constexpr std::string_view kPopupYKey = "popup_y";

// Hides the popup when it is visible (storing its place), else shows it at its remembered place
// or centred. Any thread: the toggle runs on the main thread, one at a time, and callers off it
// wait for it. Never fails; does nothing when there is no popup.
void toggle_popup_window(const AppHandle& app);

// One side of the toggle, whatever the popup's visibility: `show` true takes the show path,
// false the hide path. Any thread, serialised with the toggles as above.
void set_popup_window_shown(const AppHandle& app, bool show);

// The popup's window-event handler: a focus loss hides `popup` (storing nothing); every other
// event is ignored. `app` may be null (the application is ending). Main thread.
void on_popup_window_event(const AppHandle& app, Window& popup, const WindowEvent& event);

// When the popup last hid itself on a focus loss, if ever. Thread-safe.
std::optional<std::chrono::steady_clock::time_point> popup_last_hidden_by_focus_loss(const AppHandle& app);

// Moves `window` to the centre of the monitor it stands on. False, moving nothing, when the
// monitor or the window's outer size cannot be read. Thread as the Window's methods.
bool center_window(Window& window);

// Where a window of `window_size` stands when centred on `monitor`: each half rounded toward
// zero, in signed 32-bit arithmetic.
PhysicalPosition centered_position(const Monitor& monitor, PhysicalSize window_size);

// A stored coordinate: a JSON integer within the signed 64-bit range, narrowed to its low 32
// bits; none for every other value (floats, texts, booleans, null, larger integers).
std::optional<int32_t> stored_coordinate(const nlohmann::json& value);

}  // namespace kelvado
