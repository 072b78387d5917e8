#include "shell/gtk/gtk_tray.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "shell/gtk/main_thread.h"
#include "shell/gtk/tray_face_picture.h"
#include "shell/gtk/x11_headers.h"

#include <X11/Xatom.h>

// GtkStatusIcon is deprecated in GTK 3 but remains the one tray of the XEmbed system tray
// protocol, which every X11 panel hosts.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace kelvado {

namespace {

// The size of the built-in image: pictures drawn before the tray has given the icon a size.
constexpr int kEmptyIconSize = 22;

MouseButton button_of(guint button) {
  switch (button) {
    case 3:
      return MouseButton::Right;
    case 2:
      return MouseButton::Middle;
    default:
      return MouseButton::Left;
  }
}

PhysicalPosition position_of(const GdkEventButton* event) {
  const int scale = event->window != nullptr ? gdk_window_get_scale_factor(event->window) : 1;
  return {static_cast<int32_t>(std::lround(event->x_root * scale)),
          static_cast<int32_t>(std::lround(event->y_root * scale))};
}

TrayIconEvent icon_event(TrayIconEvent::Kind kind, MouseButtonState state, const GdkEventButton* event) {
  TrayIconEvent result;
  result.kind = kind;
  result.button = button_of(event->button);
  result.state = state;
  result.position = position_of(event);
  return result;
}

uint8_t colour_byte(double channel) { return static_cast<uint8_t>(std::lround(std::clamp(channel, 0.0, 1.0) * 255)); }

// The GTK theme's colour of text on a window (`window`, one that is never shown): what a tray
// that publishes no colours of its own is taken to draw its icons in, as the window that GTK
// embeds in it would be.
Rgba theme_foreground(GtkWidget* window) {
  GdkRGBA colour{};
  gtk_style_context_get_color(gtk_widget_get_style_context(window), GTK_STATE_FLAG_NORMAL, &colour);
  return Rgba{colour_byte(colour.red), colour_byte(colour.green), colour_byte(colour.blue), 255};
}

Atom colours_atom(GdkDisplay* display) {
  return gdk_x11_get_xatom_by_name_for_display(display, "_NET_SYSTEM_TRAY_COLORS");
}

// The foreground colour that the tray manager `manager` publishes, or none.
std::optional<Rgba> published_foreground(GdkDisplay* display, ::Window manager) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(display);
  const int read = XGetWindowProperty(GDK_DISPLAY_XDISPLAY(display), manager, colours_atom(display), 0, 12, False,
                                      XA_CARDINAL, &type, &format, &count, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(display);
  std::optional<Rgba> colour;
  if (read == Success && data != nullptr && type == XA_CARDINAL && format == 32) {
    // Xlib hands 32-bit items over as longs.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    colour = tray_foreground_of(std::span<const unsigned long>(items, count));
  }
  if (data != nullptr) XFree(data);
  return colour;
}

}  // namespace

GdkPixbuf* pixbuf_of(const Image& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return nullptr;
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                     static_cast<int>(image.height));
  if (pixbuf == nullptr) return nullptr;
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const std::size_t row = static_cast<std::size_t>(image.width) * 4;
  for (uint32_t y = 0; y < image.height; ++y) {
    std::memcpy(pixels + static_cast<std::size_t>(y) * stride, image.rgba.data() + y * row, row);
  }
  return pixbuf;
}

GtkTray::GtkTray(MainThread& main, std::string id, std::optional<Image> image, bool template_image)
    : main_(main), id_(std::move(id)), template_image_(template_image) {
  // No gtk_status_icon_set_name: on an icon that already exists it unrealizes and realizes the
  // tray window again, and GTK then thaws the new window for the old one's pending resize (a
  // Gdk-CRITICAL at every start). The program's name and class, set before GTK starts, give
  // the window its class "kelvado" all the same.
  icon_ = gtk_status_icon_new();
  gtk_status_icon_set_has_tooltip(icon_, FALSE);
  tooltip_label_ = gtk_label_new(nullptr);
  g_object_ref_sink(tooltip_label_);
  g_signal_connect(tooltip_label_, "size-allocate", G_CALLBACK(on_tooltip_allocated), nullptr);
  if (template_image_) {
    // The colour is known before the first image is drawn; the manager's, if it publishes one,
    // as soon as the icon is embedded in its tray.
    theme_window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    foreground_ = theme_foreground(theme_window_);
    g_signal_connect(icon_, "notify::embedded", G_CALLBACK(on_embedded), this);
    GtkSettings* settings = gtk_settings_get_default();
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme_changed), this);
    g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme_changed), this);
    gdk_window_add_filter(nullptr, on_x_event, this);
  }
  (void)apply_image(image);
  g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button_release), this);
  g_signal_connect(icon_, "size-changed", G_CALLBACK(on_size_changed), this);
  g_signal_connect(icon_, "query-tooltip", G_CALLBACK(on_query_tooltip), this);
  gtk_status_icon_set_visible(icon_, TRUE);
}

GtkTray::~GtkTray() {
  // The icon lives as long as the program; GTK objects are left to the process's end.
  if (last_press_ != nullptr) gdk_event_free(last_press_);
  if (redraw_source_ != 0) g_source_remove(redraw_source_);
  if (template_image_) {
    // The colours' sources outlive the icon; they must not call it any more.
    gdk_window_remove_filter(nullptr, on_x_event, this);
    g_signal_handlers_disconnect_by_data(gtk_settings_get_default(), this);
    g_signal_handlers_disconnect_by_data(icon_, this);
  }
}

Status GtkTray::show_image(const Image& image) {
  GdkPixbuf* pixbuf = pixbuf_of(template_image_ ? tinted_template(image, foreground_) : image);
  if (pixbuf == nullptr) return Error("The tray image does not match its size");
  gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
  g_object_unref(pixbuf);
  return {};
}

Status GtkTray::apply_image(const std::optional<Image>& image) {
  if (image) {
    if (auto shown = show_image(*image); !shown) return shown;
    image_ = image;
  } else {
    image_.reset();
  }
  {
    std::lock_guard lock(title_mutex_);
    has_image_ = image.has_value();
  }
  show_look(/*redraw=*/false);
  return {};
}

void GtkTray::follow_manager() {
  GdkScreen* screen = gtk_status_icon_get_screen(icon_);
  GdkDisplay* display = gdk_screen_get_display(screen);
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(xdisplay));
  gdk_x11_display_error_trap_push(display);
  const ::Window owner = XGetSelectionOwner(xdisplay, gdk_x11_get_xatom_by_name_for_display(display, selection.c_str()));
  if (owner != None && owner != manager_window_) {
    // Added to what this connection already hears of the window (GTK's own tray icon listens
    // to it too): the colours' changes, and its end.
    XWindowAttributes attributes;
    if (XGetWindowAttributes(xdisplay, owner, &attributes) != 0) {
      XSelectInput(xdisplay, owner, attributes.your_event_mask | PropertyChangeMask | StructureNotifyMask);
    }
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  manager_window_ = owner;
  take_foreground();
}

void GtkTray::take_foreground() {
  std::optional<Rgba> colour;
  if (manager_window_ != 0) {
    colour = published_foreground(gdk_screen_get_display(gtk_status_icon_get_screen(icon_)), manager_window_);
  }
  const Rgba taken = colour.value_or(theme_foreground(theme_window_));
  if (taken == foreground_) return;
  foreground_ = taken;
  if (image_ && has_image_) (void)show_image(*image_);
}

void GtkTray::on_embedded(GObject*, GParamSpec*, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  if (gtk_status_icon_is_embedded(tray->icon_)) tray->follow_manager();
}

void GtkTray::on_theme_changed(GObject*, GParamSpec*, gpointer self) { static_cast<GtkTray*>(self)->take_foreground(); }

GdkFilterReturn GtkTray::on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  const auto* event = static_cast<const XEvent*>(xevent);
  if (tray->manager_window_ == 0 || event->xany.window != tray->manager_window_) return GDK_FILTER_CONTINUE;
  if (event->type == PropertyNotify && event->xproperty.atom == colours_atom(gdk_x11_lookup_xdisplay(event->xany.display))) {
    tray->take_foreground();
  } else if (event->type == DestroyNotify) {
    // The tray went away; the icon embeds again in the next one (notify::embedded).
    tray->manager_window_ = 0;
    tray->take_foreground();
  }
  return GDK_FILTER_CONTINUE;
}

void GtkTray::take_latest_title() {
  {
    std::lock_guard lock(title_mutex_);
    title_posted_ = false;
    if (latest_title_ == title_) return;
    title_ = latest_title_;
  }
  gtk_status_icon_set_title(icon_, title_ ? title_->c_str() : "");
}

void GtkTray::show_look(bool redraw) {
  take_latest_title();
  const TrayLook look = tray_look(has_image_, title_);
  if (look.face != TrayFace::Image && (redraw || !shown_ || shown_->face != look.face)) {
    if (GdkPixbuf* picture = tray_face_picture(look.face, picture_size())) {
      gtk_status_icon_set_from_pixbuf(icon_, picture);
      g_object_unref(picture);
    }
  }
  if (!shown_ || shown_->tooltip != look.tooltip) {
    // The XEmbed tray draws no title; the tooltip is where the pointer finds it. Its text is
    // handed to GTK only when GTK asks for it (query-tooltip): setting the widget's tooltip text
    // makes GTK look for the pointer on the X server (round trips down the window tree) every
    // time, that is every second while a clock runs, with the pointer nowhere near the icon.
    const bool had_tooltip = shown_ && shown_->tooltip.has_value();
    if (look.tooltip.has_value() != had_tooltip) gtk_status_icon_set_has_tooltip(icon_, look.tooltip.has_value());
    // A tooltip on the screen shows the new text now; the pointer last seen over the icon is
    // looked for again, and the query finds the icon again only if the pointer is still on it.
    if (pointer_over_.exchange(false)) gtk_tooltip_trigger_tooltip_query(gdk_display_get_default());
  }
  shown_ = look;
}

gboolean GtkTray::on_query_tooltip(GtkStatusIcon*, gint, gint, gboolean, GtkTooltip* tooltip, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  // The tooltip would stand over the open menu (both hang below the icon). It comes back with
  // the first query after the menu has closed, that is, the next hover.
  if (tray->menu_open()) return FALSE;
  // The text as it stands now: a title that changed only in its text was not handed over.
  tray->pointer_over_ = false;  // no query again from within this one
  tray->show_look(/*redraw=*/false);
  tray->pointer_over_ = true;
  if (!tray->shown_ || !tray->shown_->tooltip) return FALSE;
  // A label of the icon's own, so that the tooltip can be kept on the screen as its text grows.
  gtk_label_set_text(GTK_LABEL(tray->tooltip_label_), tray->shown_->tooltip->c_str());
  gtk_tooltip_set_custom(tooltip, tray->tooltip_label_);
  return TRUE;
}

void GtkTray::on_tooltip_allocated(GtkWidget* label, GdkRectangle*, gpointer) {
  // GTK places a tooltip for the text it has as it shows it, and leaves it there as the text
  // changes: a tooltip shown for the running time and then given the pause's wider one (or a
  // longer time) grows past the screen's edge next to the tray. It is moved back onto the
  // monitor's work area, as GTK would have placed it for this text.
  GtkWidget* window = gtk_widget_get_toplevel(label);
  if (!GTK_IS_WINDOW(window) || !gtk_widget_get_mapped(window)) return;
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(window), gdk_window);
  if (monitor == nullptr) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int x = 0, y = 0;
  gdk_window_get_origin(gdk_window, &x, &y);
  const int width = gtk_widget_get_allocated_width(window);
  const int placed = std::max(area.x, std::min(x, area.x + area.width - width));
  if (placed != x) gtk_window_move(GTK_WINDOW(window), placed, y);
}

int GtkTray::picture_size() const {
  // The size the tray gives the icon once embedded: a picture of that size is drawn for it
  // rather than scaled. Before that, the size of the built-in image, so the slot stays alike.
  const int size = gtk_status_icon_get_size(icon_);
  return size > 0 ? size : kEmptyIconSize;
}

gboolean GtkTray::on_size_changed(GtkStatusIcon*, gint, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  // Drawn once the tray's allocation is over; until then GTK scales the picture it has.
  if (tray->redraw_source_ == 0) tray->redraw_source_ = g_idle_add(on_redraw, tray);
  return FALSE;
}

gboolean GtkTray::on_redraw(gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  tray->redraw_source_ = 0;
  tray->show_look(/*redraw=*/true);
  return G_SOURCE_REMOVE;
}

Status GtkTray::set_title(std::optional<std::string> title) {
  // A running clock sets the title every second. Only what changes the icon's look (its face, a
  // tooltip or none) goes to the main thread at once, and every change while the tooltip may be
  // on the screen; a new text alone waits until GTK asks for the tooltip or the look changes,
  // so the main thread is not woken each second for a text that nobody sees. Posted, never
  // waited for: it cannot fail.
  {
    std::lock_guard lock(title_mutex_);
    latest_title_ = std::move(title);
    if (title_posted_) return {};
    const TrayLook before = tray_look(has_image_, title_);
    const TrayLook after = tray_look(has_image_, latest_title_);
    const bool same_look = before.face == after.face && before.tooltip.has_value() == after.tooltip.has_value();
    if (same_look && !pointer_over_.load()) return {};
    title_posted_ = true;
  }
  // Outside the lock: on the main thread the post runs at once.
  main_.post([this, keep = shared_from_this()] { show_look(/*redraw=*/false); });
  return {};
}

std::optional<std::string> GtkTray::title() const {
  std::lock_guard lock(title_mutex_);
  return latest_title_;
}

Status GtkTray::set_icon(std::optional<Image> image) {
  return main_.query<void>([this, keep = shared_from_this(), image = std::move(image)]() -> Status {
    return apply_image(image);
  });
}

Status GtkTray::set_menu(std::vector<TrayMenuItem> items) {
  return main_.query<void>([this, keep = shared_from_this(), items = std::move(items)]() -> Status {
    if (menu_ != nullptr) gtk_widget_destroy(menu_);
    items_.clear();
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (const TrayMenuItem& item : items) {
      GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(widget, item.enabled);
      gtk_widget_set_name(widget, item.id.c_str());
      g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
      gtk_widget_show(widget);
      items_.emplace_back(widget, item.id);
    }
    return {};
  });
}

Status GtkTray::show_menu() {
  return main_.query<void>([this, keep = shared_from_this()]() -> Status {
    if (menu_ == nullptr) return Error("The tray icon has no menu");
    // Whatever tooltip was on the screen went with the press; none is refreshed while the menu
    // is open, nor after it, before a new hover.
    pointer_over_ = false;
    // The press that led here is the menu's trigger; it carries the pointer and the time the
    // menu's grab needs.
    if (last_press_ != nullptr) {
      gtk_menu_popup_at_pointer(GTK_MENU(menu_), last_press_);
    } else {
      gtk_menu_popup(GTK_MENU(menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon_, 0,
                     gtk_get_current_event_time());
    }
    return {};
  });
}

void GtkTray::on_menu_event(std::function<void(const std::string&)> handler) {
  main_.post([this, keep = shared_from_this(), handler = std::move(handler)]() mutable {
    menu_handler_ = std::move(handler);
  });
}

void GtkTray::on_icon_event(std::function<void(const TrayIconEvent&)> handler) {
  main_.post([this, keep = shared_from_this(), handler = std::move(handler)]() mutable {
    icon_handler_ = std::move(handler);
  });
}

bool GtkTray::embedded() const { return gtk_status_icon_is_embedded(icon_) != FALSE; }

std::optional<GdkRectangle> GtkTray::geometry() const {
  GdkRectangle area{};
  if (!gtk_status_icon_get_geometry(icon_, nullptr, &area, nullptr)) return std::nullopt;
  return area;
}

std::optional<std::string> GtkTray::tooltip() const {
  if (!shown_ || !gtk_status_icon_get_has_tooltip(icon_)) return std::nullopt;
  // What the query would answer now.
  return tray_look(has_image_, title()).tooltip;
}

std::optional<TrayFace> GtkTray::face() const {
  if (!shown_) return std::nullopt;
  return shown_->face;
}

bool GtkTray::menu_visible() const { return menu_ != nullptr && gtk_widget_get_mapped(menu_); }

bool GtkTray::menu_open() const { return menu_ != nullptr && gtk_widget_get_visible(menu_); }

std::vector<std::pair<std::string, GdkRectangle>> GtkTray::menu_item_areas() const {
  std::vector<std::pair<std::string, GdkRectangle>> areas;
  for (const auto& [widget, id] : items_) {
    GdkWindow* window = gtk_widget_get_window(widget);
    if (window == nullptr || !gtk_widget_get_mapped(widget)) continue;
    int x = 0, y = 0;
    gdk_window_get_origin(window, &x, &y);
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget, &allocation);
    areas.emplace_back(id, GdkRectangle{x + allocation.x, y + allocation.y, allocation.width, allocation.height});
  }
  return areas;
}

void GtkTray::deliver(const TrayIconEvent& event) {
  if (icon_handler_) {
    auto handler = icon_handler_;  // the handler may replace itself
    handler(event);
  }
}

void GtkTray::deliver_pending_press() {
  if (pending_source_ != 0) {
    g_source_remove(pending_source_);
    pending_source_ = 0;
  }
  if (auto press = std::exchange(pending_press_, std::nullopt)) deliver(*press);
}

gboolean GtkTray::on_pending_press(gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  tray->pending_source_ = 0;
  tray->deliver_pending_press();
  return G_SOURCE_REMOVE;
}

gboolean GtkTray::on_button_press(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  if (event->type == GDK_BUTTON_PRESS) {
    tray->deliver_pending_press();
    if (tray->last_press_ != nullptr) gdk_event_free(tray->last_press_);
    tray->last_press_ = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
    // GDK follows the second press of a double click with its own double-click event. The
    // press waits until GDK's queue has been worked off, so that such a press is reported as
    // the double click alone, one event per pointer action.
    tray->pending_press_ = icon_event(TrayIconEvent::Kind::Click, MouseButtonState::Down, event);
    tray->pending_source_ = g_idle_add(on_pending_press, tray);
  } else if (event->type == GDK_2BUTTON_PRESS) {
    if (tray->pending_source_ != 0) {
      g_source_remove(tray->pending_source_);
      tray->pending_source_ = 0;
    }
    tray->pending_press_.reset();
    tray->deliver(icon_event(TrayIconEvent::Kind::DoubleClick, MouseButtonState::Down, event));
  }
  return TRUE;  // no built-in activate or popup-menu handling
}

gboolean GtkTray::on_button_release(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  tray->deliver_pending_press();
  tray->deliver(icon_event(TrayIconEvent::Kind::Click, MouseButtonState::Up, event));
  return TRUE;
}

void GtkTray::on_item_activate(GtkMenuItem* item, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  for (auto& [widget, id] : tray->items_) {
    if (widget == GTK_WIDGET(item) && tray->menu_handler_) {
      auto handler = tray->menu_handler_;
      handler(id);
      return;
    }
  }
}

}  // namespace kelvado

G_GNUC_END_IGNORE_DEPRECATIONS
