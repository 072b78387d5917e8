// The tray icon and its menu.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "shell/geometry.h"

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
// callers off it wait for the answer). Handlers run on the main thread.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual std::string id() const = 0;
  // Title text; none clears it.
  virtual Status set_title(std::optional<std::string> title) = 0;
  // Icon image; none leaves a transparent image, so the icon keeps its place.
  virtual Status set_icon(std::optional<Image> image) = 0;
  virtual Status set_menu(std::vector<TrayMenuItem> items) = 0;
  // Pops the menu up at the pointer.
  virtual Status show_menu() = 0;
  virtual void on_menu_event(std::function<void(const std::string& item_id)> handler) = 0;
  virtual void on_icon_event(std::function<void(const TrayIconEvent&)> handler) = 0;
};

}  // namespace kelvado
