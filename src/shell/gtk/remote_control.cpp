/*
 * Serves a Unix socket on which a client sends one JSON request a line and gets one JSON answer a
 * line, to look into the running shell and drive it. Starting it binds the socket and connects the
 * incoming signal; each connection then alternates between waiting for a line and handling it.
 * Answers go through a callback, so one may be written after its handler has returned, and the
 * request's id tells the client which request it belongs to. The reads are asynchronous and run
 * from the GLib main loop, so nothing here takes a lock.
 */
#include "shell/gtk/remote_control.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "shell/gtk/gtk_page_window.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/gtk_tray.h"
#include "shell/gtk/x11_headers.h"

namespace kelvado {

namespace {

// The switch has no default, so that a compiler can warn of a face without a name; the last return
// covers a value outside the enumeration.
const char* face_name(std::optional<TrayFace> face) {
  if (!face) return "none";
  switch (*face) {
    case TrayFace::Image:
      return "image";
    case TrayFace::Running:
      return "running";
    case TrayFace::Paused:
      return "paused";
    case TrayFace::Blank:
      return "blank";
  }
  return "none";
}

using nlohmann::json;

// Turns GDK's logical pixels into device pixels: at scale 2 an area at x 10 and 24 wide is
// reported as x 20 and 48 wide.
json area_json(const GdkRectangle& area, int scale) {
  return json{{"x", area.x * scale}, {"y", area.y * scale}, {"width", area.width * scale},
              {"height", area.height * scale}};
}

// The text of a GtkLabel in `widget` or below it; empty when it holds none.
std::string label_text_in(GtkWidget* widget) {
  if (GTK_IS_LABEL(widget)) return gtk_label_get_text(GTK_LABEL(widget));
  if (!GTK_IS_CONTAINER(widget)) return {};
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  std::string text;
  // Depth first, ending at the first label that has text; an empty label does not stop the search.
  for (GList* child = children; child != nullptr && text.empty(); child = child->next) {
    text = label_text_in(GTK_WIDGET(child->data));
  }
  // Frees the list alone: the children belong to their container.
  g_list_free(children);
  return text;
}

// The text of the tooltip on the screen, as GTK drew it; none while no tooltip is shown.
std::optional<std::string> tooltip_on_screen() {
  std::optional<std::string> text;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr && !text; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    // GTK can keep a tooltip window while it is hidden, so the type hint alone is not enough; it
    // must be mapped as well. A mapped one without label text gives an empty text, not none.
    if (gtk_window_get_type_hint(window) == GDK_WINDOW_TYPE_HINT_TOOLTIP && gtk_widget_get_mapped(GTK_WIDGET(window))) {
      text = label_text_in(GTK_WIDGET(window));
    }
  }
  g_list_free(windows);
  return text;
}

// What the "windows" request reports of one window that still has its widget.
json window_json(const std::string& label, GtkPageWindow& window) {
  // The widget must not be null, which the caller has checked. GTK gives the inner size in logical
  // pixels, so it is multiplied by the scale below (300 by 200 at scale 2 becomes 600 by 400),
  // while the outer position and size are passed on as the window reports them.
  GtkWidget* widget = window.widget();
  const int scale = gtk_widget_get_scale_factor(widget);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  auto position = window.outer_position();
  auto size = window.outer_size();
  // Null until the widget is realised; the xid is then reported as 0.
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  // May be null, as may the title; both become "" below, since a JSON string cannot be made from a
  // null pointer.
  const char* uri = window.view() != nullptr ? webkit_web_view_get_uri(window.view()) : nullptr;
  return json{
      {"label", label},
      {"visible", gtk_widget_get_visible(widget) != FALSE},
      {"mapped", gtk_widget_get_mapped(widget) != FALSE},
      {"maximized", gtk_window_is_maximized(GTK_WINDOW(widget)) != FALSE},
      {"title", gtk_window_get_title(GTK_WINDOW(widget)) ? gtk_window_get_title(GTK_WINDOW(widget)) : ""},
      {"xid", gdk_window != nullptr ? static_cast<uint64_t>(gdk_x11_window_get_xid(gdk_window)) : 0},
      {"x", position ? position->x : 0},
      {"y", position ? position->y : 0},
      {"width", size ? size->width : 0},
      {"height", size ? size->height : 0},
      {"inner_width", width * scale},
      {"inner_height", height * scale},
      {"scale", scale},
      {"uri", uri != nullptr ? uri : ""},
  };
}

// Every window of the shell that still has its widget, in the shell's order.
json windows_json(GtkShell& shell) {
  json windows = json::array();
  for (const std::string& label : shell.window_labels()) {
    auto window = shell.page_window(label);
    // A label can still be listed when its window or widget is gone; such a window is left out.
    if (!window || window->widget() == nullptr) continue;
    windows.push_back(window_json(label, *window));
  }
  return windows;
}

// What the "tray" request reports: the icon, its menu and its tooltip as the screen shows them.
json tray_json(GtkTray& tray) {
  const int scale = gdk_monitor_get_scale_factor(
      gdk_display_get_monitor(gdk_display_get_default(), 0));
  // Made as an array so that a menu without items is reported as [] and not as null.
  json items = json::array();
  for (const auto& [item_id, area] : tray.menu_item_areas()) {
    json item = area_json(area, scale);
    item["id"] = item_id;
    items.push_back(item);
  }
  // What is absent here becomes JSON null, so a client can tell no title from an empty one. The
  // tooltip is reported twice: as the tray holds it, and as read from the window GTK has mapped.
  auto area = tray.geometry();
  const auto title = tray.title();
  const auto tooltip = tray.tooltip();
  const auto shown_tooltip = tooltip_on_screen();
  return json{{"embedded", tray.embedded()},
              {"area", area ? area_json(*area, scale) : json()},
              {"menu_visible", tray.menu_visible()},
              {"menu_items", items},
              {"title", title ? json(*title) : json()},
              {"tooltip", tooltip ? json(*tooltip) : json()},
              {"tooltip_on_screen", shown_tooltip ? json(*shown_tooltip) : json()},
              {"face", face_name(tray.face())},
              {"manager_window", tray.manager_window()},
              {"foreground", {tray.foreground().red, tray.foreground().green, tray.foreground().blue}}};
}

}  // namespace

struct RemoteControl::Impl {
  std::shared_ptr<GtkShell> shell;
  GSocketService* service = nullptr;
  std::string path;

  // One client connection; lives until the client hangs up.
  struct Client {
    // The owner is borrowed; the connection and the input each hold a reference, given back when
    // reading ends.
    Impl* owner;
    GSocketConnection* connection;
    GDataInputStream* input;
  };

  static gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // Takes a reference of its own, since the service lets go of the connection after the signal
    // and it would then close.
    auto* client = new Client{impl, G_SOCKET_CONNECTION(g_object_ref(connection)), nullptr};
    // One stream serves the whole connection: its buffer may already hold the start of the next
    // request, which a new stream for each line would lose.
    client->input = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
    read_next(client);
    return TRUE;
  }

  static void read_next(Client* client) {
    // A stream takes one pending read at a time, so the next is asked for after the last has
    // finished.
    g_data_input_stream_read_line_async(client->input, G_PRIORITY_DEFAULT, nullptr, on_line, client);
  }

  static void on_line(GObject* source, GAsyncResult* result, gpointer data) {
    auto* client = static_cast<Client*>(data);
    gsize length = 0;
    char* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
    // Null means the client has hung up or the read failed; either way no further read is asked
    // for and the client is released. An empty line is not null: it goes on and is answered with
    // an error.
    if (line == nullptr) {
      g_object_unref(client->input);
      g_object_unref(client->connection);
      delete client;
      return;
    }
    std::string text(line, length);
    g_free(line);
    // The connection stays referenced until every answer has been written.
    GSocketConnection* connection = G_SOCKET_CONNECTION(g_object_ref(client->connection));
    // The callback must run exactly once, as it gives back the reference taken above. It holds the
    // connection and not the client, which may be deleted before a late answer comes.
    client->owner->handle(text, [connection](const json& answer) {
      // Without indentation the JSON stays on one line, line feeds within texts being escaped, so
      // the added one marks the end of the answer. Invalid UTF-8 is replaced, where the default
      // would throw through GLib's C code.
      const std::string out = answer.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
      GOutputStream* output = g_io_stream_get_output_stream(G_IO_STREAM(connection));
      g_output_stream_write_all(output, out.data(), out.size(), nullptr, nullptr, nullptr);
      g_object_unref(connection);
    });
    read_next(client);
  }

  void handle(const std::string& text, std::function<void(const json&)> send) {
    // Without exceptions, text that is not JSON gives a discarded value, which the object test
    // below turns down.
    const json request = json::parse(text, nullptr, false);
    const json id = request.is_object() && request.contains("id") ? request["id"] : json();
    // Both answers hold copies of the id and the callback, so they outlive this call. The id goes
    // back as it came, whatever its JSON type, or as null when there was none.
    auto ok = [send, id](json value) { send(json{{"id", id}, {"ok", true}, {"value", std::move(value)}}); };
    auto fail = [send, id](const std::string& error) { send(json{{"id", id}, {"ok", false}, {"error", error}}); };
    if (!request.is_object() || !request.contains("op") || !request["op"].is_string()) {
      return fail("a request is an object with an op");
    }
    const std::string op = request["op"];
    // Holds the request by reference, so it may be used only before this call returns; a missing
    // key gives an empty text.
    auto text_of = [&request](const char* key) { return request.value(key, std::string()); };

    if (op == "eval") {
      shell->evaluate_in_page(text_of("label"), text_of("script"), [ok, fail](Result<std::string> result) {
        if (!result) return fail(result.error());
        json value = json::parse(*result, nullptr, false);
        // The script's result arrives as JSON text: "42" is sent as the number 42, and text that
        // does not parse as null.
        ok(value.is_discarded() ? json() : value);
      });
    } else if (op == "windows") {
      ok(windows_json(*shell));
    } else if (op == "tray") {
      auto tray = shell->tray();
      if (!tray) return fail("no tray icon");
      ok(tray_json(*tray));
    } else if (op == "emit") {
      // The payload may be any JSON value and is passed on as text; a missing one becomes "null".
      Status sent = shell->emit_event(text_of("event"), request.value("payload", json()).dump());
      if (!sent) return fail(sent.error());
      ok(nullptr);
    } else if (op == "build_window") {
      WindowConfig config;
      config.label = text_of("label");
      config.page = text_of("page");
      config.title = text_of("label");
      config.inner_width = 300;
      config.inner_height = 200;
      auto built = shell->window_build(config);
      if (!built) return fail(built.error());
      ok(nullptr);
    } else if (op == "load_unchecked") {
      auto window = shell->page_window(text_of("label"));
      if (!window) return fail("no such window");
      window->load_unchecked(text_of("address"));
      ok(nullptr);
    } else if (op == "shortcuts") {
      auto service = shell->global_shortcut();
      if (!service) return fail(service.error());
      json shortcuts = json::array();
      for (const Shortcut& shortcut : (*service)->registered()) {
        shortcuts.push_back(json{{"code", shortcut.code}, {"modifiers", shortcut.modifiers}});
      }
      ok(shortcuts);
    } else {
      fail("unknown op " + op);
    }
  }
};

RemoteControl::RemoteControl(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RemoteControl::~RemoteControl() {
  if (impl_->service != nullptr) {
    // Stopped before it is released, so that it takes no new connections.
    g_socket_service_stop(impl_->service);
    g_object_unref(impl_->service);
  }
  // Closing a Unix socket leaves its file in the folder.
  unlink(impl_->path.c_str());
}

Result<std::unique_ptr<RemoteControl>> RemoteControl::start(std::shared_ptr<GtkShell> shell, const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->shell = std::move(shell);
  impl->path = path;
  // A socket file left by an earlier run would make the bind fail with the address in use. The
  // result is not looked at, since usually there is no file.
  unlink(path.c_str());
  // Bound through the open folder ("/proc/self/fd/<fd>/<name>"): a socket address holds 108
  // bytes, which a path under a long temporary folder outgrows (GLib would cut it short and bind
  // another path).
  const std::filesystem::path where(path);
  const std::string folder_path = where.has_parent_path() ? where.parent_path().string() : ".";
  // O_PATH is enough to name the folder in a path and needs no read permission on it. With
  // descriptor 7, "/tmp/a/x.sock" is bound as "/proc/self/fd/7/x.sock".
  const int folder = open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return Error("cannot open " + folder_path + ": " + std::strerror(errno));
  const std::string through_folder = "/proc/self/fd/" + std::to_string(folder) + "/" + where.filename().string();
  impl->service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(through_folder.c_str());
  GError* error = nullptr;
  const bool listening = g_socket_listener_add_address(G_SOCKET_LISTENER(impl->service), address,
                                                       G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT,
                                                       nullptr, nullptr, &error);
  g_object_unref(address);
  // Must follow the bind, which resolves its path through this descriptor.
  close(folder);
  if (!listening) {
    std::string text = error != nullptr ? error->message : "cannot listen";
    g_clear_error(&error);
    return Error(text);
  }
  // Connected before the service starts, so that no connection comes in without a handler. The
  // handler keeps the bare pointer, which stays right below: moving the unique_ptr does not move
  // the object.
  g_signal_connect(impl->service, "incoming", G_CALLBACK(&Impl::on_incoming), impl.get());
  g_socket_service_start(impl->service);
  return std::unique_ptr<RemoteControl>(new RemoteControl(std::move(impl)));
}

}  // namespace kelvado
