// The tray icon and its menu.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/geometry.h"

namespace kelvado {

struct TrayMenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  bool operator==(const TrayMenuItem&) const = default;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Down, Up };

// A mouse event on the tray icon, as the desktop reports it.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  MouseButtonState state = MouseButtonState::Up;  // Click only: press (Down) or release (Up)
  PhysicalPosition position;
};

// The tray icon. Every method may be called from any thread (carried out on the main thread;
// callers off it wait for the answer, but set_title may return before the title is shown, in
// the order of the calls). Handlers run on the main thread.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual std::string id() const = 0;
  // Title text, which the icon shows as its tooltip; none or the empty text clears it.
  virtual Status set_title(std::optional<std::string> title) = 0;
  // Icon image. None shows the running mark while a title is set (the paused one for a title
  // with the pause prefix, shell/tray_look.h), else a transparent image that keeps the place.
  virtual Status set_icon(std::optional<Image> image) = 0;
  virtual Status set_menu(std::vector<TrayMenuItem> items) = 0;
  // Pops the menu up at the pointer.
  virtual Status show_menu() = 0;
  virtual void on_menu_event(std::function<void(const std::string& item_id)> handler) = 0;
  virtual void on_icon_event(std::function<void(const TrayIconEvent&)> handler) = 0;
};

}  // namespace kelvado
