// Windows by label: the part of the platform layer that shows the pages.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "shell/geometry.h"

namespace kelvado {

// How a window is built. Sizes are logical pixels.
struct WindowConfig {
  std::string label;
  std::string page;  // application path, e.g. "/popup.html"
  std::string title;
  double inner_width = 800;
  double inner_height = 600;
  bool visible = false;
  bool center = false;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focusable = true;  // can take the keyboard focus at all
  bool focus = true;      // focused when created
  bool maximized = false;
  bool fullscreen = false;
  bool always_below = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;  // hidden from screen capture
  bool drag_and_drop = true;  // files dropped on the page are handled by the shell, never navigate
  bool zoom_hotkeys = false;  // Ctrl with +, - and 0 zoom the page
  bool incognito = false;     // page data kept in memory only
  bool javascript_enabled = true;
  bool operator==(const WindowConfig&) const = default;
};

enum class WindowEventKind { FocusGained, FocusLost, Moved, Resized, CloseRequested, Destroyed };

// An event of one window; `position` is set for Moved (physical pixels).
struct WindowEvent {
  WindowEventKind kind;
  PhysicalPosition position;
};

// One window. Every method may be called from any thread: implementations carry changes out
// on the main thread (not waited for off it) and answer queries from the main thread (waited for).
// Errors are the platform's window error texts.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Result<bool> is_visible() = 0;
  // Outer top-left corner, physical pixels.
  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Status set_position(PhysicalPosition position) = 0;
  // The monitor the window stands on (also while hidden); none when it cannot be told.
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  // Every monitor attached now.
  virtual Result<std::vector<Monitor>> available_monitors() = 0;
  virtual Status set_background_color(Rgba color) = 0;
  virtual Status set_webview_background_color(Rgba color) = 0;
  // Adds a handler for this window's events; handlers run on the main thread and live as long
  // as the window.
  virtual void on_event(std::function<void(const WindowEvent&)> handler) = 0;
};

}  // namespace kelvado
