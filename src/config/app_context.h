// The program's built-in configuration: identity, windows, tray icon, icons and pages.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/geometry.h"
#include "config/window_config.h"

namespace kelvado {

class AssetTable;

// The notification-area icon as configured.
struct TrayIconEntry {
  std::string id;
  std::string image_file;  // relative to config/
  std::optional<std::string> title;
  std::optional<std::string> tooltip;
  bool icon_as_template = true;
  bool menu_on_left_click = true;
};

// Everything the shell needs to create the application. Built once, then only read.
struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;            // names the data folder
  std::vector<WindowConfig> windows;  // created hidden, in this order
  TrayIconEntry tray_icon;
  Image default_window_icon;  // 16 x 16
  Image tray_image;           // 22 x 22, the pixels of the built-in tray PNG
  const AssetTable* assets = nullptr;  // the embedded pages; lives for the whole program
};

// Fills the context from constants; `assets` may be null where no pages are served (tests).
AppContext build_app_context(const AssetTable* assets);

// The settings window and the onboarding window as configured (created hidden at start).
WindowConfig settings_window();
WindowConfig onboarding_window();

// The built-in tray image as an embedded PNG file (also decoded when a clock ends).
std::span<const unsigned char> tray_icon_png();

}  // namespace kelvado
