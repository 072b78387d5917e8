// Windows by label: the part of the platform layer that shows the pages.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "config/window_config.h"
#include "common/geometry.h"

namespace kelvado {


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
