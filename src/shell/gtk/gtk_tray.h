// The tray icon as a GtkStatusIcon (XEmbed system tray): the only Linux tray that reports
// presses, releases and double clicks of each button. Such a tray draws no title, so the icon
// shows it (shell/tray_look.h): the title as its tooltip, and in place of no image the mark of
// a running or paused clock. A template image is drawn in the tray's own foreground colour: the
// one its manager publishes (_NET_SYSTEM_TRAY_COLORS, as panels set it for symbolic icons),
// else the GTK theme's, followed as either changes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "shell/tray.h"
#include "shell/tray_look.h"

namespace kelvado {

class MainThread;

class GtkTray : public TrayIcon, public std::enable_shared_from_this<GtkTray> {
 public:
  // Creates the icon with `image` (none: the transparent image); with `template_image`, every
  // image it is given is a glyph drawn in the tray's foreground colour. Main thread.
  GtkTray(MainThread& main, std::string id, std::optional<Image> image, bool template_image = false);
  ~GtkTray() override;

  // ---- TrayIcon (any thread; carried out on the main thread, callers wait but for the title) ----
  std::string id() const override { return id_; }
  Status set_title(std::optional<std::string> title) override;
  Status set_icon(std::optional<Image> image) override;
  Status set_menu(std::vector<TrayMenuItem> items) override;
  Status show_menu() override;
  void on_menu_event(std::function<void(const std::string& item_id)> handler) override;
  void on_icon_event(std::function<void(const TrayIconEvent&)> handler) override;

  // ---- for tests (main thread) ----
  bool embedded() const;
  // The icon's area on the screen, logical pixels; none while it is not embedded.
  std::optional<GdkRectangle> geometry() const;
  bool menu_visible() const;
  // The newest title it was given.
  std::optional<std::string> title() const;
  // The tooltip GTK shows for the icon when the pointer rests on it; none when it has none.
  std::optional<std::string> tooltip() const;
  // What the icon shows now.
  std::optional<TrayFace> face() const;
  // Where each item of the open menu stands on the screen (logical pixels), in menu order.
  std::vector<std::pair<std::string, GdkRectangle>> menu_item_areas() const;
  // The X window of the tray manager the icon follows (0 for none), and the colour its template
  // image is drawn in now.
  unsigned long manager_window() const { return manager_window_; }
  Rgba foreground() const { return foreground_; }

 private:
  Status apply_image(const std::optional<Image>& image);
  // Hands GTK the image as it is drawn now (a template one in the foreground colour).
  Status show_image(const Image& image);
  // Finds the tray manager of the icon's screen and follows its colours from now on.
  void follow_manager();
  // Takes the foreground colour again (the manager's, else the theme's); the image is drawn
  // again when it changed.
  void take_foreground();
  static void on_embedded(GObject*, GParamSpec*, gpointer self);
  static void on_theme_changed(GObject*, GParamSpec*, gpointer self);
  static GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer self);
  // Brings picture and tooltip in line with the image and title; `redraw` draws the picture
  // again even when its face has not changed (a new size).
  void show_look(bool redraw);
  // Takes in the newest title that set_title left (main thread).
  void take_latest_title();
  int picture_size() const;
  static gboolean on_size_changed(GtkStatusIcon*, gint size, gpointer self);
  static gboolean on_redraw(gpointer self);
  static gboolean on_query_tooltip(GtkStatusIcon*, gint x, gint y, gboolean keyboard, GtkTooltip*, gpointer self);
  // The tooltip's label has its size for a new text: the tooltip is kept on the screen.
  static void on_tooltip_allocated(GtkWidget* label, GdkRectangle*, gpointer);
  // From the menu's pop-up until it has gone again.
  bool menu_open() const;
  void deliver(const TrayIconEvent& event);
  void deliver_pending_press();
  static gboolean on_button_press(GtkStatusIcon*, GdkEventButton*, gpointer self);
  static gboolean on_button_release(GtkStatusIcon*, GdkEventButton*, gpointer self);
  static gboolean on_pending_press(gpointer self);
  static void on_item_activate(GtkMenuItem*, gpointer self);

  MainThread& main_;
  const std::string id_;
  const bool template_image_;
  // Main thread only.
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* tooltip_label_ = nullptr;  // the tooltip's content, put into GTK's tooltip at each query
  GtkWidget* menu_ = nullptr;
  std::vector<std::pair<GtkWidget*, std::string>> items_;
  std::optional<Image> image_;         // the image as given, while it has one
  GtkWidget* theme_window_ = nullptr;  // never shown: the theme's colours of a window
  unsigned long manager_window_ = 0;   // the tray manager's X window; 0 for none
  Rgba foreground_{0, 0, 0, 255};      // what a template image is drawn in
  // Main thread; written under title_mutex_, which set_title reads them under.
  std::optional<std::string> title_;
  bool has_image_ = false;
  std::optional<TrayLook> shown_;  // none until the first image; its tooltip is handed to GTK when it asks
  std::atomic<bool> pointer_over_{false};  // GTK asked since the tooltip last changed
  // Between set_title on any thread and the main thread.
  mutable std::mutex title_mutex_;
  std::optional<std::string> latest_title_;
  bool title_posted_ = false;  // a post will take latest_title_ in
  guint redraw_source_ = 0;
  GdkEvent* last_press_ = nullptr;  // the trigger for a menu asked for later
  std::optional<TrayIconEvent> pending_press_;
  guint pending_source_ = 0;
  std::function<void(const std::string&)> menu_handler_;
  std::function<void(const TrayIconEvent&)> icon_handler_;
};

// A GdkPixbuf of an RGBA image (a new reference), or null when the pixels do not fit the size.
GdkPixbuf* pixbuf_of(const Image& image);

}  // namespace kelvado
