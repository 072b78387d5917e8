// One window of the program: a GtkWindow holding one page view, built from a WindowConfig.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/window.h"

namespace kelvado {

class GtkShell;

class GtkPageWindow : public Window, public std::enable_shared_from_this<GtkPageWindow> {
 public:
  // Builds the window (hidden unless `config.visible`; centred on its monitor when
  // `config.center`) and, when `load_now`, starts loading its page (else load_page does, or the
  // first show). Main thread. `related` is a view whose web process the new view shares, or
  // null for a process of its own. Fails for a page that is not an application path.
  static Result<std::shared_ptr<GtkPageWindow>> build(GtkShell& shell, const WindowConfig& config,
                                                      WebKitWebView* related, bool load_now = true);
  ~GtkPageWindow() override;

  // ---- Window (any thread): changes are posted to the main thread, queries wait for it ----
  std::string label() const override { return config_.label; }
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Result<bool> is_visible() override;
  Result<PhysicalPosition> outer_position() override;
  Result<PhysicalSize> outer_size() override;
  Status set_position(PhysicalPosition position) override;
  Result<std::optional<Monitor>> current_monitor() override;
  Result<std::vector<Monitor>> available_monitors() override;
  Status set_background_color(Rgba color) override;
  Status set_webview_background_color(Rgba color) override;
  void on_event(std::function<void(const WindowEvent&)> handler) override;

  // ---- for the shell and the page bridge (main thread) ----
  const WindowConfig& config() const { return config_; }
  bool destroyed() const { return destroyed_.load(); }
  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return window_; }
  // The origin of the page now shown (committed), e.g. "kelvado://localhost".
  const std::string& page_origin() const { return page_origin_; }
  // The key that this window's top-frame bridge puts on each of its messages.
  const std::string& page_key() const { return page_key_; }
  // Starts loading the window's page, unless it has started already. Main thread.
  void load_page();
  // Runs `script` in the page's main world; its outcome is not awaited.
  void run_script(const std::string& script);
  // Hands the window to the window manager's move while the primary button is held; does
  // nothing once it has been let go.
  void start_dragging();
  // Maximizes or restores the window; a window the user cannot resize stays as it is.
  void toggle_maximize();
  // Lets the view load `address` although it lies outside the program's origin (tests only).
  void load_unchecked(const std::string& address);
  // Physical pixels per logical pixel of this window.
  double scale_factor() const;

 private:
  GtkPageWindow(GtkShell& shell, WindowConfig config, std::string page_key);
  Status check_alive() const;
  void create_widgets(WebKitWebView* related);
  // Builds the view with its bridge and connects its signals. Main thread, once.
  void create_view(WebKitWebView* related);
  // Disconnects and drops the view and its bridge, as the window goes. Main thread.
  void release_view();
  void apply_attributes();
  void center_on_monitor();
  void deliver(const WindowEvent& event);
  PhysicalPosition outer_position_now() const;
  PhysicalSize outer_size_now() const;
  std::optional<Monitor> monitor_now() const;

  static void on_realize(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer self);
  void focus_changed(bool focus_in, int mode, int detail);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_show(GtkWidget*, gpointer self);
  static void on_hide(GtkWidget*, gpointer self);
  // Tells the shell once each time the window comes onto the screen and once when it leaves.
  void count_as_shown(bool shown);
  static void on_scheme_changed(GtkSettings*, GParamSpec*, gpointer self);
  void paint_window(Rgba color);
  void paint_view(Rgba color);
  // An opaque-fallback window's colours: the popup panel's in the current colour scheme.
  void paint_panel_colour();
  static gboolean on_view_button_press(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static gboolean on_message_with_reply(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                                        gpointer self);

  GtkShell& shell_;
  const WindowConfig config_;
  const std::string page_key_;
  std::atomic<bool> destroyed_{false};

  // Main thread only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkCssProvider* background_css_ = nullptr;
  std::vector<std::function<void(const WindowEvent&)>> handlers_;
  std::optional<PhysicalPosition> last_position_;
  std::optional<std::pair<int, int>> last_size_;
  std::string page_origin_;
  bool counted_as_shown_ = false;
  bool load_started_ = false;
  std::string unchecked_address_;
  GdkEvent* last_press_ = nullptr;  // the view's last primary press, for dragging
  bool has_focus_ = false;          // the keyboard focus as the user sees it (no grabs)
  int frame_extra_width_ = 0;       // decoration sizes once known (logical pixels)
  int frame_extra_height_ = 0;
  // A transparent window on a screen that nothing composites: painted opaque in the panel's colour.
  bool opaque_fallback_ = false;
};

}  // namespace kelvado
