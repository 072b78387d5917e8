#include "config/app_context.h"

#include <vector>

#include "config/embedded_icons.h"

namespace kelvado {

namespace {

// Every switch is written out, even where it equals the default, so that the windows can be
// read here in full without looking up what WindowConfig assumes.
WindowConfig popup_window() {
  WindowConfig window;
  window.label = "popup";
  window.page = "/popup.html";
  window.title = "kelvado";
  window.inner_width = 420;
  window.inner_height = 470;
  window.visible = false;
  window.center = false;  // placed by the popup toggle, at its saved or centred position
  window.resizable = false;
  window.decorations = false;
  window.transparent = true;  // the page draws its own panel on a clear background
  window.always_on_top = true;
  window.skip_taskbar = true;
  window.shadow = true;
  window.maximizable = true;
  window.minimizable = true;
  window.closable = true;
  window.focusable = true;
  window.focus = true;
  window.maximized = false;
  window.fullscreen = false;
  window.always_below = false;
  window.visible_on_all_workspaces = false;
  window.content_protected = false;
  window.drag_and_drop = true;
  window.zoom_hotkeys = false;
  window.incognito = false;
  window.javascript_enabled = true;
  return window;
}

}  // namespace

WindowConfig settings_window() {
  WindowConfig window = popup_window();
  window.label = "settings";
  window.page = "/settings.html";
  window.title = "kelvado Settings";
  window.inner_width = 800;
  window.inner_height = 700;
  window.center = true;
  window.resizable = true;
  window.decorations = true;
  window.transparent = false;
  window.always_on_top = false;
  window.skip_taskbar = false;
  return window;
}

WindowConfig onboarding_window() {
  WindowConfig window = settings_window();
  window.label = "onboarding";
  window.page = "/onboarding.html";
  window.title = "Welcome to kelvado";
  window.inner_width = 600;
  window.inner_height = 550;
  window.resizable = false;
  return window;
}

namespace {

Image image_of(const EmbeddedPixels& pixels) {
  return Image{pixels.width, pixels.height,
               std::vector<uint8_t>(pixels.rgba.begin(), pixels.rgba.end())};
}

}  // namespace

AppContext build_app_context(const AssetTable* assets) {
  AppContext context;
  context.product_name = "kelvado";
  context.version = "1.2.3";
  context.identifier = "com.ostrel.kelvado";
  context.windows = {popup_window(), settings_window(), onboarding_window()};

  context.tray_icon.id = "main-tray";
  context.tray_icon.image_file = "icons/tray-icon.png";
  context.tray_icon.title = std::nullopt;
  context.tray_icon.tooltip = std::nullopt;
  context.tray_icon.icon_as_template = true;
  context.tray_icon.menu_on_left_click = true;

  // Both images were decoded when the program was built, so start-up decodes nothing.
  context.default_window_icon = image_of(embedded_window_icon_pixels());
  context.tray_image = image_of(embedded_tray_icon_pixels());
  context.assets = assets;
  return context;
}

std::span<const unsigned char> tray_icon_png() { return embedded_tray_icon_file(); }

}  // namespace kelvado
