// The window's own signals: realised, shown and hidden, moved or resized, focused, closed and
// destroyed.
#include "shell/gtk/gtk_page_window.h"

#include <memory>

#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/x11_headers.h"

namespace kelvado {

void GtkPageWindow::on_realize(GtkWidget* widget, gpointer self) {
  auto* window = static_cast<GtkPageWindow*>(self);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (gdk_window == nullptr) return;
  const WindowConfig& config = window->config_;
  int functions = GDK_FUNC_MOVE;
  if (config.resizable) functions |= GDK_FUNC_RESIZE;
  if (config.minimizable) functions |= GDK_FUNC_MINIMIZE;
  if (config.maximizable && config.resizable) functions |= GDK_FUNC_MAXIMIZE;
  if (config.closable) functions |= GDK_FUNC_CLOSE;
  gdk_window_set_functions(gdk_window, static_cast<GdkWMFunction>(functions));
  gdk_window_add_filter(gdk_window, on_x_event, window);
}

void GtkPageWindow::on_show(GtkWidget*, gpointer self) {
  // Before the window appears, so that the page catches up with what it was not woken for.
  static_cast<GtkPageWindow*>(self)->count_as_shown(true);
}

void GtkPageWindow::on_hide(GtkWidget*, gpointer self) { static_cast<GtkPageWindow*>(self)->count_as_shown(false); }

void GtkPageWindow::count_as_shown(bool shown) {
  if (counted_as_shown_ == shown) return;
  counted_as_shown_ = shown;
  shell_.window_shown(*this, shown);
}

gboolean GtkPageWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
  auto* window = static_cast<GtkPageWindow*>(self);
  if (GdkWindow* gdk_window = gtk_widget_get_window(window->window_)) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk_window, &frame);
    if (frame.width >= event->width && frame.height >= event->height) {
      window->frame_extra_width_ = frame.width - event->width;
      window->frame_extra_height_ = frame.height - event->height;
    }
  }
  const std::pair<int, int> size{event->width, event->height};
  if (window->last_size_ != size) {
    const bool first = !window->last_size_.has_value();
    window->last_size_ = size;
    if (!first) window->deliver(WindowEvent{WindowEventKind::Resized, {}});
  }
  const PhysicalPosition position = window->outer_position_now();
  if (window->last_position_ != position) {
    window->last_position_ = position;
    window->deliver(WindowEvent{WindowEventKind::Moved, position});
    const std::string payload = "{\"x\":" + std::to_string(position.x) + ",\"y\":" + std::to_string(position.y) + "}";
    window->run_script("window.__KELVADO_DELIVER__ && window.__KELVADO_DELIVER__(\"moved\", null, '" + payload + "')");
  }
  return FALSE;
}

GdkFilterReturn GtkPageWindow::on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  auto* window = static_cast<GtkPageWindow*>(self);
  auto* event = static_cast<XEvent*>(xevent);
  GdkWindow* gdk_window = window->window_ != nullptr ? gtk_widget_get_window(window->window_) : nullptr;
  if (gdk_window == nullptr) return GDK_FILTER_CONTINUE;
  const ::Window xid = gdk_x11_window_get_xid(gdk_window);
  if (event->type == GenericEvent && event->xcookie.data != nullptr &&
      (event->xcookie.evtype == XI_FocusIn || event->xcookie.evtype == XI_FocusOut)) {
    const auto* focus = static_cast<const XIFocusInEvent*>(event->xcookie.data);
    if (focus->event == xid) window->focus_changed(event->xcookie.evtype == XI_FocusIn, focus->mode, focus->detail);
  } else if ((event->type == FocusIn || event->type == FocusOut) && event->xfocus.window == xid) {
    window->focus_changed(event->type == FocusIn, event->xfocus.mode, event->xfocus.detail);
  }
  return GDK_FILTER_CONTINUE;
}

void GtkPageWindow::focus_changed(bool focus_in, int mode, int detail) {
  // A keyboard grab (the global shortcut's own, or another program's) moves the X focus to the
  // grabbing client for its duration; the user's focus stays where it was. So focus moves
  // count only outside grabs, as GDK's own notion of the focused window has it.
  if (mode != NotifyNormal && mode != NotifyWhileGrabbed) return;
  if (detail != NotifyAncestor && detail != NotifyVirtual && detail != NotifyNonlinear &&
      detail != NotifyNonlinearVirtual) {
    return;
  }
  if (has_focus_ == focus_in) return;
  has_focus_ = focus_in;
  deliver(WindowEvent{focus_in ? WindowEventKind::FocusGained : WindowEventKind::FocusLost, {}});
}

gboolean GtkPageWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkPageWindow*>(self)->deliver(WindowEvent{WindowEventKind::CloseRequested, {}});
  return FALSE;  // the window closes: it is destroyed
}

void GtkPageWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<GtkPageWindow*>(self);
  // Forgetting the window may drop the last reference: keep it until this handler is done.
  std::shared_ptr<GtkPageWindow> keep = window->shared_from_this();
  window->destroyed_.store(true);
  window->count_as_shown(false);
  if (GdkWindow* gdk_window = gtk_widget_get_window(window->window_)) {
    gdk_window_remove_filter(gdk_window, on_x_event, window);
  }
  window->deliver(WindowEvent{WindowEventKind::Destroyed, {}});
  window->handlers_.clear();
  if (window->opaque_fallback_) g_signal_handlers_disconnect_by_data(gtk_widget_get_settings(window->window_), window);
  window->release_view();
  if (window->background_css_ != nullptr) g_object_unref(window->background_css_);
  window->background_css_ = nullptr;
  window->window_ = nullptr;
  window->shell_.forget_window(window);
}

}  // namespace kelvado
