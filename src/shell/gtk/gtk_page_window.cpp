/*
 * Builds one GTK toplevel around a web view and carries out requests on it. Commands that return a
 * status test the atomic destroyed flag, post a lambda to the main thread and return at once, so
 * success means queued, not done; queries run their lambda there and bring back its answer. The
 * widget pointers belong to the main thread and are tested again inside the lambdas that use them,
 * because the window can go in between. Callers see physical pixels while GTK works in logical
 * ones, so geometry is converted on the way in and out.
 */
#include "shell/gtk/gtk_page_window.h"

#include <cmath>
#include <memory>

#include "shell/gtk/colour_scheme.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/page_permissions.h"
#include "shell/gtk/page_web_context.h"
#include "shell/gtk/x11_headers.h"

namespace kelvado {

namespace {

// Rounds to the nearest whole pixel, halves away from zero; 10 logical pixels at scale 2 give 20.
int32_t to_physical(int logical, double scale) {
  return static_cast<int32_t>(std::lround(logical * scale));
}

// Rounds down, not toward zero, so coordinates left of or above the origin shift the same way as
// the others: at scale 2, 101 becomes 50 and -101 becomes -51.
int to_logical(int32_t physical, double scale) {
  return static_cast<int>(std::floor(physical / scale));
}

// Uses the monitor's own scale, not that of a window. An area at x 1920 of 1920 by 1080 with scale
// 2 becomes position 3840 and size 3840 by 2160.
Monitor monitor_of(GdkMonitor* monitor) {
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  Monitor result;
  result.position = {to_physical(area.x, scale), to_physical(area.y, scale)};
  result.size = {static_cast<uint32_t>(to_physical(area.width, scale)),
                 static_cast<uint32_t>(to_physical(area.height, scale))};
  result.scale_factor = scale;
  return result;
}

// Maps each channel from 0..255 to GDK's 0..1, so 51 becomes 0.2 and 255 becomes exactly 1.
GdkRGBA gdk_color(Rgba color) {
  return GdkRGBA{color.red / 255.0, color.green / 255.0, color.blue / 255.0, color.alpha / 255.0};
}

const Status kDestroyed = Error("The window has been destroyed");

}  // namespace

GtkPageWindow::GtkPageWindow(GtkShell& shell, WindowConfig config, std::string page_key)
    : shell_(shell), config_(std::move(config)), page_key_(std::move(page_key)) {}

GtkPageWindow::~GtkPageWindow() {
  // Widgets belong to GTK; they go with the window's destruction or with the process.
  if (last_press_ != nullptr) gdk_event_free(last_press_);
}

Result<std::shared_ptr<GtkPageWindow>> GtkPageWindow::build(GtkShell& shell, const WindowConfig& config,
                                                            WebKitWebView* related, bool load_now) {
  // Both checks come before any widget is made, so a failure leaves nothing to clean up. An empty
  // page fails here too.
  if (!config.page.starts_with('/')) return Error("The page of window " + config.label + " must begin with /");
  auto page_key = make_page_key();
  if (!page_key) return Error(page_key.error());
  // The constructor is private, so make_shared cannot call it. The shared pointer must own the
  // object before a method such as show() uses shared_from_this.
  std::shared_ptr<GtkPageWindow> window(new GtkPageWindow(shell, config, std::move(*page_key)));
  window->create_widgets(related);
  window->apply_attributes();
  // A window that starts visible loads its page even when load_now is false, as it would otherwise
  // come up empty.
  if (load_now || config.visible) window->load_page();
  if (config.visible) gtk_widget_show(window->window_);
  return window;
}

void GtkPageWindow::create_widgets(WebKitWebView* related) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), config_.title.c_str());
  // Window managers can tell the program's windows apart by this role, which unlike the title is
  // not meant for the user.
  gtk_window_set_role(GTK_WINDOW(window_), config_.label.c_str());

  if (config_.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    // The visual must be chosen before the window is realised, since an existing X window keeps
    // the one it was made with.
    if (gdk_screen_is_composited(screen)) {
      // A window with an alpha channel, painted by the page alone.
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
      // Keeps GTK from painting the theme's background, which would cover what should be
      // see-through.
      gtk_widget_set_app_paintable(window_, TRUE);
    } else {
      // Nothing composites an alpha channel here: its clear pixels would show black around the
      // page's rounded panel. The window is opaque instead, in the panel's own colour.
      opaque_fallback_ = true;
    }
  }

  // Must come before the colours below, which are set on the view as well as on the window.
  create_view(related);
  if (opaque_fallback_) {
    paint_panel_colour();
    // The panel follows the colour scheme; so does the window behind it.
    GtkSettings* settings = gtk_widget_get_settings(window_);
    // Either property can change the scheme, so both lead to the same repaint. GTK_THEME sends no
    // signal; it is only read again when one of these arrives.
    for (const char* signal : {"notify::gtk-theme-name", "notify::gtk-application-prefer-dark-theme"}) {
      g_signal_connect(settings, signal, G_CALLBACK(on_scheme_changed), this);
    }
  } else if (config_.transparent) {
    // A web view paints an opaque background by default, which would hide the window's alpha
    // channel.
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Only the view is shown here; it appears on screen once the window itself is shown.
  gtk_widget_show(GTK_WIDGET(view_));

  // Connected before build shows the window, so the handlers see the very first showing too.
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "show", G_CALLBACK(on_show), this);
  g_signal_connect(window_, "hide", G_CALLBACK(on_hide), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_view_button_press), this);
}

// Runs after create_widgets, because it needs both the window and the view, and before the first
// show, so the window manager meets the window with its hints already set.
void GtkPageWindow::apply_attributes() {
  GtkWindow* window = GTK_WINDOW(window_);
  const int width = static_cast<int>(std::lround(config_.inner_width));
  const int height = static_cast<int>(std::lround(config_.inner_height));
  gtk_window_set_default_size(window, width, height);
  if (!config_.resizable) {
    // A fixed window takes its size from what its content asks for.
    gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
  }
  gtk_window_set_resizable(window, config_.resizable);
  gtk_window_set_decorated(window, config_.decorations);
  gtk_window_set_deletable(window, config_.closable);
  gtk_window_set_keep_above(window, config_.always_on_top);
  // Above and below exclude each other; when the configuration asks for both, above wins.
  gtk_window_set_keep_below(window, config_.always_below && !config_.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, config_.skip_taskbar);
  gtk_window_set_accept_focus(window, config_.focusable);
  // A window that may not take the focus must not ask for it on appearing either, whatever `focus`
  // says.
  gtk_window_set_focus_on_map(window, config_.focusable && config_.focus);
  if (config_.visible_on_all_workspaces) gtk_window_stick(window);
  if (config_.maximized) gtk_window_maximize(window);
  if (config_.fullscreen) gtk_window_fullscreen(window);

  // The window is realised when first shown; what needs its X window is set then.
  g_signal_connect_after(window_, "realize", G_CALLBACK(on_realize), this);
  // Comes after the size settings, because centring a window not yet shown relies on the size GTK
  // plans for it.
  if (config_.center) center_on_monitor();
}

void GtkPageWindow::center_on_monitor() {
  std::optional<Monitor> monitor = monitor_now();
  // Without a monitor there is nothing to centre on, and the placement is left to the window
  // manager.
  if (!monitor) return;
  const PhysicalSize size = outer_size_now();
  // The popup toggle's formula: each half rounded toward zero, in signed 32-bit arithmetic.
  const int32_t x = monitor->position.x + static_cast<int32_t>(monitor->size.width) / 2 -
                    static_cast<int32_t>(size.width) / 2;
  // Halving each part first differs from halving the difference: on a monitor at 0 with height
  // 1080, a window of 301 goes to 540 - 150 = 390, where (1080 - 301) / 2 would give 389.
  const int32_t y = monitor->position.y + static_cast<int32_t>(monitor->size.height) / 2 -
                    static_cast<int32_t>(size.height) / 2;
  const double scale = scale_factor();
  gtk_window_move(GTK_WINDOW(window_), to_logical(x, scale), to_logical(y, scale));
}

double GtkPageWindow::scale_factor() const {
  // With the window gone the answer is 1, so a conversion that divides by it still works.
  if (window_ == nullptr) return 1.0;
  return gtk_widget_get_scale_factor(window_);
}

// Reads only the atomic flag, so it works on any thread. The answer can be outdated at once, which
// is why posted work tests the pointers again.
Status GtkPageWindow::check_alive() const {
  if (destroyed()) return kDestroyed;
  return {};
}

// ---- Window ----

Status GtkPageWindow::show() {
  if (auto alive = check_alive(); !alive) return alive;
  // `keep` is not used in the body; it holds the object alive until the lambda has run, even if
  // the caller drops its last reference.
  shell_.main().post([this, keep = shared_from_this()] {
    if (window_ == nullptr) return;
    load_page();  // a page held back at start is wanted now
    gtk_widget_show(window_);
  });
  return {};
}

Status GtkPageWindow::hide() {
  if (auto alive = check_alive(); !alive) return alive;
  shell_.main().post([this, keep = shared_from_this()] {
    if (window_ != nullptr) gtk_widget_hide(window_);
  });
  return {};
}

Status GtkPageWindow::set_focus() {
  if (auto alive = check_alive(); !alive) return alive;
  shell_.main().post([this, keep = shared_from_this()] {
    // Presenting a hidden window would also show it, so a focus request for one is dropped.
    if (window_ == nullptr || !gtk_widget_get_visible(window_)) return;
    // The server's own time, so the window manager takes the request as the newest one.
    guint32 time = GDK_CURRENT_TIME;
    if (GdkWindow* gdk_window = gtk_widget_get_window(window_); gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) {
      time = gdk_x11_get_server_time(gdk_window);
    }
    gtk_window_present_with_time(GTK_WINDOW(window_), time);
  });
  return {};
}

// The pointer is tested on the main thread together with the question, so no destruction can fall
// between the two.
Result<bool> GtkPageWindow::is_visible() {
  return shell_.main().query<bool>([this, keep = shared_from_this()]() -> Result<bool> {
    if (window_ == nullptr) return Error("The window has been destroyed");
    return gtk_widget_get_visible(window_) != FALSE;
  });
}

Result<PhysicalPosition> GtkPageWindow::outer_position() {
  return shell_.main().query<PhysicalPosition>([this, keep = shared_from_this()]() -> Result<PhysicalPosition> {
    if (window_ == nullptr) return Error("The window has been destroyed");
    return outer_position_now();
  });
}

Result<PhysicalSize> GtkPageWindow::outer_size() {
  return shell_.main().query<PhysicalSize>([this, keep = shared_from_this()]() -> Result<PhysicalSize> {
    if (window_ == nullptr) return Error("The window has been destroyed");
    return outer_size_now();
  });
}

// The scale is read when the move is carried out, not when it is requested. Odd pixels are lost at
// scale 2: a position of 301 becomes 150 logical, which is 300 physical.
Status GtkPageWindow::set_position(PhysicalPosition position) {
  if (auto alive = check_alive(); !alive) return alive;
  shell_.main().post([this, keep = shared_from_this(), position] {
    if (window_ == nullptr) return;
    const double scale = scale_factor();
    gtk_window_move(GTK_WINDOW(window_), to_logical(position.x, scale), to_logical(position.y, scale));
  });
  return {};
}

// Two kinds of absence: an error when the window is destroyed, an empty optional when the display
// has no monitor.
Result<std::optional<Monitor>> GtkPageWindow::current_monitor() {
  return shell_.main().query<std::optional<Monitor>>([this, keep = shared_from_this()]() -> Result<std::optional<Monitor>> {
    if (window_ == nullptr) return Error("The window has been destroyed");
    return monitor_now();
  });
}

// Asks only the display, never the window, so it also answers after the window has been destroyed.
Result<std::vector<Monitor>> GtkPageWindow::available_monitors() {
  return shell_.main().query<std::vector<Monitor>>([this, keep = shared_from_this()]() -> Result<std::vector<Monitor>> {
    GdkDisplay* display = gdk_display_get_default();
    std::vector<Monitor> monitors;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      monitors.push_back(monitor_of(gdk_display_get_monitor(display, i)));
    }
    return monitors;
  });
}

// An opaque-fallback window keeps its panel colour: any other colour would show around the
// panel's corners.
Status GtkPageWindow::set_background_color(Rgba color) {
  if (auto alive = check_alive(); !alive) return alive;
  shell_.main().post([this, keep = shared_from_this(), color] {
    if (window_ != nullptr && !opaque_fallback_) paint_window(color);
  });
  return {};
}

Status GtkPageWindow::set_webview_background_color(Rgba color) {
  if (auto alive = check_alive(); !alive) return alive;
  shell_.main().post([this, keep = shared_from_this(), color] {
    if (view_ != nullptr && !opaque_fallback_) paint_view(color);
  });
  return {};
}

void GtkPageWindow::paint_window(Rgba color) {
  // The provider is made once and attached to this window's style context alone; later calls load
  // new text into it, which replaces the earlier rule. Its priority puts it above the theme.
  if (background_css_ == nullptr) {
    background_css_ = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(background_css_),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  const std::string css = "window { background-color: rgba(" + std::to_string(color.red) + "," +
                          std::to_string(color.green) + "," + std::to_string(color.blue) + "," +
                          std::to_string(color.alpha / 255.0) + "); }";
  gtk_css_provider_load_from_data(background_css_, css.c_str(), -1, nullptr);
}

void GtkPageWindow::paint_view(Rgba color) {
  const GdkRGBA rgba = gdk_color(color);
  webkit_web_view_set_background_color(view_, &rgba);
}

// Reads the scheme afresh on each call and gives window and view one colour, so no seam shows
// between them. It calls the painters directly because the public setters ignore an
// opaque-fallback window.
void GtkPageWindow::paint_panel_colour() {
  const Rgba colour = opaque_panel_colour(dark_scheme_preferred_now());
  paint_window(colour);
  paint_view(colour);
}

void GtkPageWindow::on_scheme_changed(GtkSettings*, GParamSpec*, gpointer self) {
  auto* window = static_cast<GtkPageWindow*>(self);
  // Both pointers are needed for the repaint, and the signal comes from the settings object, not
  // from the window, so either may already be null.
  if (window->window_ != nullptr && window->view_ != nullptr) window->paint_panel_colour();
}

// The handler is added on the main thread, so the list needs no lock. Events delivered before the
// posted work runs do not reach it, and a destroyed window drops it.
void GtkPageWindow::on_event(std::function<void(const WindowEvent&)> handler) {
  shell_.main().post([this, keep = shared_from_this(), handler = std::move(handler)]() mutable {
    if (!destroyed()) handlers_.push_back(std::move(handler));
  });
}

void GtkPageWindow::deliver(const WindowEvent& event) {
  // A copy: a handler may add another.
  auto handlers = handlers_;
  // Adding to handlers_ during this loop could move its storage, but the copy stays put. A handler
  // added now first hears the next event.
  for (auto& handler : handlers) handler(event);
}

// ---- geometry (main thread) ----

PhysicalPosition GtkPageWindow::outer_position_now() const {
  const double scale = scale_factor();
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  // Only a mapped window has a frame to measure; its extents include the window manager's
  // decorations.
  if (gdk_window != nullptr && gtk_widget_get_mapped(window_)) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk_window, &frame);
    return {to_physical(frame.x, scale), to_physical(frame.y, scale)};
  }
  // Hidden: where the window was last placed (the frame's corner, under the default gravity).
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  return {to_physical(x, scale), to_physical(y, scale)};
}

PhysicalSize GtkPageWindow::outer_size_now() const {
  const double scale = scale_factor();
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  int width = 0, height = 0;
  if (gdk_window != nullptr && gtk_widget_get_mapped(window_)) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk_window, &frame);
    width = frame.width;
    height = frame.height;
  } else {
    // GTK reports the content without decorations here, so the extras are added; they are 0 until
    // known. Content of 400 by 300 with extras 2 and 30 gives 402 by 330, at scale 2 physically
    // 804 by 660.
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    width += frame_extra_width_;
    height += frame_extra_height_;
  }
  return {static_cast<uint32_t>(to_physical(width, scale)), static_cast<uint32_t>(to_physical(height, scale))};
}

std::optional<Monitor> GtkPageWindow::monitor_now() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = nullptr;
  // A window that was shown and then hidden still has its GdkWindow and takes this branch.
  if (GdkWindow* gdk_window = gtk_widget_get_window(window_)) {
    monitor = gdk_display_get_monitor_at_window(display, gdk_window);
  } else {
    // Not shown yet: the monitor under the place it will be shown at.
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    monitor = gdk_display_get_monitor_at_point(display, x, y);
  }
  // A display need not name a primary monitor, so the first one is the last resort. The result is
  // empty only when none of these finds a monitor.
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  return monitor_of(monitor);
}

// ---- moving and maximizing ----

void GtkPageWindow::start_dragging() {
  if (window_ == nullptr || !gtk_widget_get_visible(window_)) return;
  // Only while the primary button is still held: a window manager handed a move after the
  // release would keep the window on the pointer until the next click.
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkModifierType buttons = static_cast<GdkModifierType>(0);
  if (gdk_window == nullptr) return;
  // Asks for the buttons as they are now; last_press_ stays set after the release and cannot tell
  // whether the button is still down.
  gdk_window_get_device_position(gdk_window, gdk_seat_get_pointer(seat), nullptr, nullptr, &buttons);
  if ((buttons & GDK_BUTTON1_MASK) == 0) return;
  int button = 1;
  int root_x = 0, root_y = 0;
  guint32 time = GDK_CURRENT_TIME;
  // The move starts from where the button went down, so the pointer keeps its place on the window
  // even if it has travelled since. Without a recorded press, the pointer's present position
  // stands in.
  if (last_press_ != nullptr) {
    const GdkEventButton& press = last_press_->button;
    button = static_cast<int>(press.button);
    root_x = static_cast<int>(press.x_root);
    root_y = static_cast<int>(press.y_root);
    time = press.time;
  } else {
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &root_x, &root_y);
  }
  gtk_window_begin_move_drag(GTK_WINDOW(window_), button, root_x, root_y, time);
}

void GtkPageWindow::toggle_maximize() {
  // A window of fixed size has nothing to maximize to.
  if (window_ == nullptr || !config_.resizable) return;
  // The state is asked of GTK and not remembered here, since the user or the window manager can
  // change it as well.
  if (gtk_window_is_maximized(GTK_WINDOW(window_))) {
    gtk_window_unmaximize(GTK_WINDOW(window_));
  } else {
    gtk_window_maximize(GTK_WINDOW(window_));
  }
}

gboolean GtkPageWindow::on_view_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* window = static_cast<GtkPageWindow*>(self);
  // GDK reports double and triple clicks as further events of other types; only the plain press is
  // kept.
  if (event->button == 1 && event->type == GDK_BUTTON_PRESS) {
    if (window->last_press_ != nullptr) gdk_event_free(window->last_press_);
    // GTK owns the event only for the length of this call, so a copy is kept. It replaces the
    // previous one, and the destructor frees the last.
    window->last_press_ = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
  }
  // Lets the press travel on to the view, so the page still gets its click.
  return FALSE;
}

}  // namespace kelvado
