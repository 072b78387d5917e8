// How a window of the built-in configuration is built: the record the configuration lists its
// windows in and the shell builds them from.
#pragma once

#include <string>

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

}  // namespace kelvado
