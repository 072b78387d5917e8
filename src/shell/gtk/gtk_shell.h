// The desktop platform layer: GTK 3 windows hosting WebKitGTK page views, a GtkStatusIcon tray
// icon and global shortcuts grabbed from the X server. Every GTK, WebKit and X11 call runs on
// the main thread (the thread that created the shell and runs its event loop).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/app_context.h"
#include "shell/gtk/main_thread.h"
#include "shell/shell.h"

typedef struct _WebKitWebView WebKitWebView;

namespace kelvado {

class GtkPageWindow;
class GtkTray;
class PageWebContext;
class X11GlobalShortcuts;

struct GtkShellOptions {
  // One web process for the three page views (they are one origin and trust each other) rather
  // than one each.
  bool share_web_process = true;
  // Scripts run in every page at document start, after the bridge (the test harness's probes).
  std::vector<std::string> extra_page_scripts;
  // Every response of the program's origin carries the content-security policy. Only a test
  // build turns it off, to show what the shell refuses where no policy stands in front of it.
  bool content_security_policy = true;
};

class GtkShell : public Shell {
 public:
  // Starts GTK on the calling thread, which becomes the main thread, and creates the windows
  // (hidden, in the context's order) and the tray icon of `context`. Fails when no X display
  // can be opened.
  static Result<std::shared_ptr<GtkShell>> create(const AppContext& context, GtkShellOptions options = {});
  ~GtkShell() override;

  // ---- Shell ----
  std::shared_ptr<Window> window_get(std::string_view label) override;
  Result<std::shared_ptr<Window>> window_build(const WindowConfig& config) override;
  std::shared_ptr<TrayIcon> tray_get(std::string_view id) override;
  Result<GlobalShortcutService*> global_shortcut() override;
  void run_on_main(std::function<void()> work) override;
  bool is_main_thread() const override;
  void ask(Question question, std::function<void(std::size_t answer)> answered) override;
  void exit(int status) override;
  int run_event_loop() override;

  // ---- for the windows and the page bridge (main thread) ----
  MainThread& main() { return main_; }
  PageWebContext& web_context() { return *web_context_; }
  // The user script that publishes the page side of the bridge in a page of `label`, whose
  // messages carry `page_key`.
  std::string page_script(const std::string& label, const std::string& page_key) const;
  // Handles one bridge message (JSON text) from the page of `window`; `answer` takes the
  // answer's JSON text ({"value": ...} or {"error": "..."}) once, on the main thread.
  void handle_page_message(GtkPageWindow& window, const std::string& message,
                           std::function<void(std::string)> answer);
  // The window has come onto the screen (or left it, or was destroyed while on it); as it
  // comes, its page hears what it was not woken for, before the window appears.
  void window_shown(GtkPageWindow& window, bool shown);
  // The window's page has begun showing a new document.
  void page_document_changed(GtkPageWindow& window);
  // A window has been destroyed (closed by the user); it is forgotten.
  void forget_window(GtkPageWindow* window);
  // A page view has finished a load (or given it up); the pages held back at start load now.
  void page_load_finished();

  // ---- for tests and benchmarks (main thread) ----
  // Runs `body` as an async function in the page of `label`; `done` gets the JSON text of its
  // result or the error.
  void evaluate_in_page(const std::string& label, const std::string& body,
                        std::function<void(Result<std::string>)> done);
  std::shared_ptr<GtkPageWindow> page_window(std::string_view label);
  std::shared_ptr<GtkTray> tray() const { return tray_; }
  // Every window's label, in creation order.
  std::vector<std::string> window_labels();

 private:
  explicit GtkShell(GtkShellOptions options);
  Result<std::shared_ptr<GtkPageWindow>> build_window(const WindowConfig& config, bool load_now = true);
  // Carries one event into its page, when that page is of the program's own origin.
  void deliver_event_impl(const PageDelivery& delivery) override;
  void run_operation(GtkPageWindow& window, const std::string& operation, const nlohmann::json& args,
                     std::function<void(std::string)>& answer);

  GtkShellOptions options_;
  MainThread main_;
  std::unique_ptr<PageWebContext> web_context_;
  std::string os_info_json_;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<GtkPageWindow>> windows_;  // creation order
  std::shared_ptr<GtkTray> tray_;
  std::unique_ptr<X11GlobalShortcuts> shortcuts_;
  std::vector<std::weak_ptr<GtkPageWindow>> held_back_;  // main thread: pages not loaded yet

  std::atomic<int> exit_status_{0};
  bool quit_requested_ = false;  // main thread
  bool loop_running_ = false;    // main thread
};

}  // namespace kelvado
