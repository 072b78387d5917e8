// The floor of bench/compare: the least a GTK 3 program with one WebKitGTK view can cost. One
// undecorated 420x470 window like the popup's, one view made by the program's own web context
// (the same scheme, policy and view settings as kelvado's pages, and the same start without GL
// in its own process) and the page bridge script, whose calls it refuses at once: no core, no
// tray, no other windows.
//
//   kelvado_bare_view --control <socket path> [--notion <ignored>] [--blank]
//
// It speaks a part of the end-to-end app's control protocol (one JSON object per line):
//   {"op":"eval","script":S}   S is the body of an async function run in the page
//   {"op":"show"} / {"op":"hide"}
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "shell/assets/asset_table.h"
#include "shell/gtk/bridge_script.h"
#include "shell/gtk/no_gl_probes.h"
#include "shell/gtk/page_web_context.h"

namespace {

using nlohmann::json;

GtkWidget* window = nullptr;
WebKitWebView* view = nullptr;

struct Client {
  int fd = -1;
  std::string pending;
};

void send_line(Client* client, const json& answer) {
  const std::string line = answer.dump() + "\n";
  // The bench reads every answer; a short write only happens when it went away.
  (void)!write(client->fd, line.data(), line.size());
}

struct Evaluation {
  Client* client;
  json id;
};

void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    send_line(evaluation->client, {{"id", evaluation->id}, {"ok", false}, {"error", error ? error->message : "failed"}});
    g_clear_error(&error);
    return;
  }
  char* text = jsc_value_to_json(value, 0);
  json parsed = json::parse(text != nullptr ? text : "null", nullptr, false);
  g_free(text);
  g_object_unref(value);
  send_line(evaluation->client, {{"id", evaluation->id}, {"ok", true}, {"value", parsed.is_discarded() ? json() : parsed}});
}

void handle(Client* client, const std::string& line) {
  const json request = json::parse(line, nullptr, false);
  if (!request.is_object()) return;
  const json id = request.value("id", json());
  const std::string op = request.value("op", "");
  if (op == "eval") {
    const std::string script = request.value("script", "");
    webkit_web_view_call_async_javascript_function(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                   nullptr, nullptr, nullptr, evaluated, new Evaluation{client, id});
  } else if (op == "show" || op == "hide") {
    if (op == "show") {
      gtk_widget_show(window);
    } else {
      gtk_widget_hide(window);
    }
    send_line(client, {{"id", id}, {"ok", true}, {"value", nullptr}});
  } else {
    send_line(client, {{"id", id}, {"ok", false}, {"error", "unknown op " + op}});
  }
}

gboolean on_client(gint fd, GIOCondition, gpointer data) {
  auto* client = static_cast<Client*>(data);
  char buffer[65536];
  const ssize_t got = read(fd, buffer, sizeof(buffer));
  if (got <= 0) {
    // The bench is done with this program.
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  client->pending.append(buffer, static_cast<size_t>(got));
  for (size_t end; (end = client->pending.find('\n')) != std::string::npos;) {
    const std::string line = client->pending.substr(0, end);
    client->pending.erase(0, end + 1);
    handle(client, line);
  }
  return G_SOURCE_CONTINUE;
}

gboolean on_listener(gint fd, GIOCondition, gpointer) {
  const int accepted = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (accepted >= 0) g_unix_fd_add(accepted, G_IO_IN, on_client, new Client{accepted, {}});
  return G_SOURCE_CONTINUE;
}

bool listen_on(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0) return false;
  g_unix_fd_add(fd, G_IO_IN, on_listener, nullptr);
  return true;
}

// The bridge's calls are refused as a program without a core would refuse them; the
// built-in operations (listening to events and the like) succeed, doing nothing.
void on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(message);
  const json call = json::parse(text != nullptr ? text : "", nullptr, false);
  g_free(text);
  const bool command = call.is_object() && call.contains("command");
  const std::string answer = command ? R"({"error":"Command not available"})" : R"({"value":null})";
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), answer.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

}  // namespace

int main(int argc, char** argv) {
  std::string control;
  bool blank = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--control" && i + 1 < argc) {
      control = argv[++i];
    } else if (argument == "--notion" && i + 1 < argc) {
      ++i;
    } else if (argument == "--blank") {
      blank = true;
    }
  }
  gdk_set_allowed_backends("x11");
  // As the program starts: its own process opens the display and makes the web context with
  // no GL to be found, so neither loads Mesa.
  std::optional<kelvado::NoGlProbes> no_gl(std::in_place);
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  kelvado::PageWebContext context(&kelvado::embedded_asset_table());
  no_gl.reset();
  if (!control.empty() && !listen_on(control)) return 1;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script = std::string(kelvado::page_bridge_source()) +
                             R"(({"label":"popup","os":{"eol":"\n","type":"linux","platform":"linux",)"
                             R"("family":"unix","version":"","arch":"x86_64","exeExtension":""}});)";
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kelvado", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::kelvado", G_CALLBACK(on_message), nullptr);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "kelvado");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
    gtk_widget_set_visual(window, visual);
  }
  gtk_widget_set_app_paintable(window, TRUE);
  view = context.create_view(content, true, nullptr);
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
  gtk_widget_set_size_request(GTK_WIDGET(view), 420, 470);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(view, blank ? "about:blank" : kelvado::page_address("/popup.html").c_str());
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(content);
  return 0;
}
