#include "shell/gtk/gtk_shell.h"

#include <sys/utsname.h>

#include <algorithm>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "shell/gtk/bridge_script.h"
#include "shell/gtk/gtk_page_window.h"
#include "shell/gtk/gtk_tray.h"
#include "shell/gtk/environment_change.h"
#include "shell/gtk/no_gl_probes.h"
#include "shell/gtk/message_window.h"
#include "shell/gtk/opener.h"
#include "shell/page_permissions.h"
#include "shell/gtk/page_web_context.h"
#include "shell/gtk/x11_global_shortcuts.h"
#include "shell/invocation.h"
#include "shell/page_event_queue.h"
#include "shell/gtk/x11_headers.h"

namespace kelvado {

namespace {

using nlohmann::json;

std::string json_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string value_answer(std::string_view result_json) {
  return "{\"value\":" + std::string(result_json.empty() ? "null" : result_json) + "}";
}

std::string error_answer(const std::string& text) { return json_text(json{{"error", text}}); }

// The operating-system object every page gets.
json os_information() {
  struct utsname name {};
  std::string release, machine;
  if (uname(&name) == 0) {
    release = name.release;
    machine = name.machine;
  }
  if (machine == "i686" || machine == "i586" || machine == "i386") machine = "x86";
  if (machine == "armv7l") machine = "arm";
  return json{{"eol", "\n"},    {"type", "linux"},     {"platform", "linux"}, {"family", "unix"},
              {"version", release}, {"arch", machine}, {"exeExtension", ""}};
}

// The one answer to a page's call. If the command drops its reply without sending it, the page
// still hears back rather than waiting for ever.
class PendingAnswer {
 public:
  PendingAnswer(MainThread& main, std::function<void(std::string)> answer)
      : main_(main), answer_(std::move(answer)) {}
  ~PendingAnswer() {
    if (sent_.exchange(true)) return;
    main_.post([answer = std::move(answer_)] { answer(error_answer("The command ended without a reply")); });
  }
  // Main thread.
  void send(const std::string& text) {
    if (!sent_.exchange(true)) answer_(text);
  }

 private:
  MainThread& main_;
  std::function<void(std::string)> answer_;
  std::atomic<bool> sent_{false};
};

void javascript_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::function<void(Result<std::string>)>> done(
      static_cast<std::function<void(Result<std::string>)>*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    std::string text = error != nullptr ? error->message : "The script failed";
    g_clear_error(&error);
    (*done)(Error(text));
    return;
  }
  char* text = jsc_value_to_json(value, 0);
  std::string answer = text != nullptr ? text : "null";
  g_free(text);
  g_object_unref(value);
  (*done)(answer);
}

// Runs what is ready on the main context now, without waiting for more. A few passes: a source
// that is always ready (an idle handler) must not hold the start up.
void dispatch_pending_main_work() {
  constexpr int kPasses = 8;
  for (int pass = 0; pass < kPasses && g_main_context_iteration(nullptr, FALSE); ++pass) {
  }
}

}  // namespace

GtkShell::GtkShell(GtkShellOptions options) : options_(options), os_info_json_(json_text(os_information())) {}

GtkShell::~GtkShell() = default;

Result<std::shared_ptr<GtkShell>> GtkShell::create(const AppContext& context, GtkShellOptions options) {
  // The tray, the shortcuts and the window placement all speak X11.
  gdk_set_allowed_backends("x11");
  g_set_prgname(context.product_name.c_str());
  gdk_set_program_class(context.product_name.c_str());
  std::shared_ptr<GtkShell> shell(new GtkShell(options));
  {
    // Both GL probes run once, here, and find no GL.
    NoGlProbes no_gl;
    if (!gtk_init_check(nullptr, nullptr)) return Error("Failed to open the X display");
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return Error("kelvado needs an X11 display");
    // The web context also starts a thread in this process that reads the system's free memory
    // (byte by byte, from /proc/meminfo and the cgroup's files) every few seconds, to tell the
    // web processes when the machine runs short: a sixth of what a running clock cost while the
    // popup was hidden. The web process's own watch on its memory (see PageWebContext) is what
    // keeps three small pages small; the program goes without the other.
    EnvironmentChange no_monitor;
    no_monitor.set("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1");
    shell->web_context_ = std::make_unique<PageWebContext>(context.assets, options.content_security_policy);
  }

  if (GdkPixbuf* icon = pixbuf_of(context.default_window_icon)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  for (const WindowConfig& config : context.windows) {
    // The first window's page (the popup's) loads alone: the pages share one web process,
    // and the others, hidden at start, would only hold it back. They follow once it is done.
    const bool first = &config == &context.windows.front();
    auto built = shell->build_window(config, first || !options.share_web_process);
    if (!built) return Error(built.error());
    if (!first && options.share_web_process) shell->held_back_.push_back(*built);
    // The popup's load has just launched the web process. What WebKit has queued for it (its
    // set-up and the page's load) leaves through the main loop, which runs only after the rest of
    // the start; it leaves now, so the web process gets on with the page in the meantime.
    if (first) dispatch_pending_main_work();
  }
  std::optional<Image> tray_image;
  if (context.tray_image.width != 0) tray_image = context.tray_image;
  shell->tray_ = std::make_shared<GtkTray>(shell->main_, context.tray_icon.id, tray_image,
                                           context.tray_icon.icon_as_template);
  if (context.tray_icon.title) (void)shell->tray_->set_title(context.tray_icon.title);
  return shell;
}

// ---- Shell ----

std::shared_ptr<Window> GtkShell::window_get(std::string_view label) {
  return page_window(label);
}

std::shared_ptr<GtkPageWindow> GtkShell::page_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  for (const auto& window : windows_) {
    if (window->label() == label && !window->destroyed()) return window;
  }
  return nullptr;
}

Result<std::shared_ptr<Window>> GtkShell::window_build(const WindowConfig& config) {
  return main_.query<std::shared_ptr<Window>>([this, config]() -> Result<std::shared_ptr<Window>> {
    auto built = build_window(config);
    if (!built) return Error(built.error());
    return std::shared_ptr<Window>(*built);
  });
}

Result<std::shared_ptr<GtkPageWindow>> GtkShell::build_window(const WindowConfig& config, bool load_now) {
  if (page_window(config.label)) return Error("A window labelled " + config.label + " already exists");
  WebKitWebView* related = nullptr;
  if (options_.share_web_process) {
    std::lock_guard lock(mutex_);
    for (const auto& window : windows_) {
      if (!window->destroyed() && window->view() != nullptr) {
        related = window->view();
        break;
      }
    }
  }
  // Known to the event queue before it is built: a window built visible is shown at once.
  add_page(config.label, false);
  auto built = GtkPageWindow::build(*this, config, related, load_now);
  if (!built) {
    remove_page(config.label);
    return built;
  }
  std::lock_guard lock(mutex_);
  windows_.push_back(*built);
  return built;
}

void GtkShell::page_load_finished() {
  auto held_back = std::move(held_back_);
  held_back_.clear();
  for (const auto& weak : held_back) {
    if (auto window = weak.lock()) window->load_page();
  }
}

void GtkShell::forget_window(GtkPageWindow* window) {
  remove_page(window->label());
  std::lock_guard lock(mutex_);
  std::erase_if(windows_, [window](const auto& held) { return held.get() == window; });
}

std::vector<std::string> GtkShell::window_labels() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& window : windows_) labels.push_back(window->label());
  return labels;
}

std::shared_ptr<TrayIcon> GtkShell::tray_get(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (tray_ && tray_->id() == id) return tray_;
  return nullptr;
}

Result<GlobalShortcutService*> GtkShell::global_shortcut() {
  return main_.query<GlobalShortcutService*>([this]() -> Result<GlobalShortcutService*> {
    if (!shortcuts_) {
      auto created = X11GlobalShortcuts::create(main_);
      if (!created) return Error(created.error());
      shortcuts_ = std::move(*created);
    }
    return shortcuts_.get();
  });
}

void GtkShell::window_shown(GtkPageWindow& window, bool shown) { set_page_shown(window.label(), shown); }

void GtkShell::page_document_changed(GtkPageWindow& window) { drop_kept_events(window.label()); }

void GtkShell::deliver_event_impl(const PageDelivery& delivery) {
  auto window = page_window(delivery.page);
  // Only the program's own pages hear its events.
  if (!window || window->page_origin() != kPageOrigin) return;
  // The payload travels as a JSON string and is parsed in the page, so that it arrives exactly
  // as JSON.parse reads it.
  window->run_script("window.__KELVADO_DELIVER__ && window.__KELVADO_DELIVER__(\"event\", " +
                     json_text(delivery.event) + ", " + json_text(delivery.payload_json) + ")");
}

void GtkShell::run_on_main(std::function<void()> work) { main_.post(std::move(work)); }

bool GtkShell::is_main_thread() const { return main_.is_current(); }

namespace {

// An open question window's handler, until the user answers.
struct OpenQuestion {
  std::function<void(std::size_t)> answered;
  std::size_t answers = 0;
  std::size_t safe_answer = 0;
};

void on_question_response(GtkDialog* dialog, int response, gpointer data) {
  auto* open = static_cast<OpenQuestion*>(data);
  // Each button's response is its index; closing the window, or Escape, answers safely.
  const std::size_t answer =
      response >= 0 && static_cast<std::size_t>(response) < open->answers ? static_cast<std::size_t>(response)
                                                                           : open->safe_answer;
  auto answered = std::move(open->answered);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (answered) answered(answer);
}

}  // namespace

void GtkShell::ask(Question question, std::function<void(std::size_t answer)> answered) {
  main_.post([question = std::move(question), answered = std::move(answered)]() mutable {
    MessageWindowTexts texts{question.title, question.headline, question.details, question.answers,
                             static_cast<int>(question.safe_answer)};
    GtkWidget* dialog = message_window_new(texts, GTK_MESSAGE_WARNING);
    auto* open = new OpenQuestion{std::move(answered), question.answers.size(), question.safe_answer};
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_question_response), open,
                          [](gpointer data, GClosure*) { delete static_cast<OpenQuestion*>(data); },
                          GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(dialog));
  });
}

void GtkShell::exit(int status) {
  exit_status_.store(status);
  main_.post([this] {
    if (loop_running_) {
      gtk_main_quit();
    } else {
      quit_requested_ = true;
    }
  });
}

int GtkShell::run_event_loop() {
  if (!quit_requested_) {
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
  }
  main_.close();
  return exit_status_.load();
}

// ---- the page bridge ----

std::string GtkShell::page_script(const std::string& label, const std::string& page_key) const {
  const std::string settings =
      "{\"label\":" + json_text(label) + ",\"os\":" + os_info_json_ + ",\"key\":" + json_text(page_key) + "}";
  std::string script = std::string(page_bridge_source()) + "(" + settings + ");\n";
  for (const std::string& extra : options_.extra_page_scripts) script += extra + "\n";
  return script;
}

void GtkShell::handle_page_message(GtkPageWindow& window, const std::string& message,
                                   std::function<void(std::string)> answer) {
  const json parsed = json::parse(message, nullptr, false);
  auto text_field = [&parsed](const char* name) -> const std::string* {
    const auto found = parsed.find(name);
    return found != parsed.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
  };
  const std::string* command = parsed.is_object() ? text_field("command") : nullptr;
  const std::string* operation = parsed.is_object() && command == nullptr ? text_field("operation") : nullptr;
  if (command == nullptr && operation == nullptr) {
    answer(error_answer("The shell does not understand this call"));
    return;
  }
  // The message handler is there in every frame of the page; only the top frame's bridge holds
  // the window's page key. The key is checked after the origin and the grant, each of which
  // keeps its own refusal, and before anything runs.
  const std::string* key = text_field("key");
  PageCaller caller{window.label(), window.page_origin() == kPageOrigin,
                    window.page_origin().empty() ? "an unknown origin" : window.page_origin(),
                    check_page_key(window.page_key(), key != nullptr ? *key : std::string())};
  json args = json::object();
  if (auto found = parsed.find("args"); found != parsed.end() && !found->is_null()) args = *found;

  if (operation != nullptr) {
    if (auto allowed = check_page_call(caller, true, *operation, args.is_object()); !allowed) {
      answer(error_answer(allowed.error()));
      return;
    }
    run_operation(window, *operation, args, answer);
    return;
  }
  Invocation invocation;
  invocation.command = *command;
  invocation.args = std::move(args);
  invocation.window_label = window.label();
  auto pending = std::make_shared<PendingAnswer>(main_, std::move(answer));
  invocation.reply = [this, pending](CommandResult result) {
    std::string text = result ? value_answer(*result) : error_answer(result.error());
    main_.post([pending, text = std::move(text)] { pending->send(text); });
  };
  take_page_command(caller, std::move(invocation));
}

void GtkShell::run_operation(GtkPageWindow& window, const std::string& operation, const json& args,
                             std::function<void(std::string)>& answer) {
  auto text_argument = [&args](const char* key) -> std::optional<std::string> {
    auto found = args.find(key);
    if (found == args.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  auto missing = [&](const char* key) {
    answer(error_answer("Operation " + operation + " needs the text argument " + key));
  };

  if (operation == "event.listen" || operation == "event.unlisten") {
    // Listeners live in the page; the shell only grants the right to hold them.
    if (!text_argument("event")) return missing("event");
    answer(value_answer("null"));
  } else if (operation == "event.emit") {
    auto event = text_argument("event");
    if (!event) return missing("event");
    const auto payload = args.find("payload");
    Status sent = emit_event(*event, json_text(payload != args.end() ? *payload : json()));
    answer(sent ? value_answer("null") : error_answer(sent.error()));
  } else if (operation == "window.hide") {
    Status hidden = window.hide();
    answer(hidden ? value_answer("null") : error_answer(hidden.error()));
  } else if (operation == "window.start_dragging") {
    window.start_dragging();
    answer(value_answer("null"));
  } else if (operation == "window.internal_toggle_maximize") {
    window.toggle_maximize();
    answer(value_answer("null"));
  } else if (operation == "window.listen_moved") {
    answer(value_answer("null"));
  } else if (operation == "opener.open_url") {
    auto url = text_argument("url");
    if (!url) return missing("url");
    Status opened = open_address(*url);
    answer(opened ? value_answer("null") : error_answer(opened.error()));
  } else {
    answer(error_answer("Operation " + operation + " is not available"));
  }
}

// ---- tests and benchmarks ----

void GtkShell::evaluate_in_page(const std::string& label, const std::string& body,
                                std::function<void(Result<std::string>)> done) {
  auto window = page_window(label);
  if (!window || window->view() == nullptr) {
    done(Error("No window labelled " + label));
    return;
  }
  webkit_web_view_call_async_javascript_function(window->view(), body.c_str(), static_cast<gssize>(body.size()),
                                                 nullptr, nullptr, nullptr, nullptr, javascript_finished,
                                                 new std::function<void(Result<std::string>)>(std::move(done)));
}

}  // namespace kelvado
