// The headless platform layer: everything in memory, for tests. Windows keep visibility,
// position, size, monitor, focus and colours; tray and shortcut events are injected; emitted
// events are recorded, and each window's page hears them as a page on the desktop would. It has
// a main thread of its own, so code sees the same threading as on the desktop. Any operation
// can be told to fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/app_context.h"
#include "shell/shell.h"
#include "shell/tray_look.h"

namespace kelvado {

class HeadlessShell;

// One event sent to the pages.
struct EmittedEvent {
  std::string name;
  std::string payload_json;
  nlohmann::json payload;  // parsed for assertions
  std::chrono::steady_clock::time_point at;
};

// A failure switch shared by the headless objects: operations named here fail.
class FailureSwitches {
 public:
  void fail(const std::string& operation, std::string error = "simulated failure");
  void heal(const std::string& operation);
  // The error when `operation` is switched to fail.
  std::optional<std::string> failure(const std::string& operation) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> failing_;
};

class HeadlessWindow : public Window, public FailureSwitches {
 public:
  HeadlessWindow(HeadlessShell& shell, WindowConfig config);

  std::string label() const override;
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

  // ---- for tests ----
  struct Snapshot {
    bool visible = false;
    bool focused = false;
    PhysicalPosition position;
    PhysicalSize size;
    std::optional<Rgba> background;
    std::optional<Rgba> webview_background;
    int handler_count = 0;
  };
  Snapshot snapshot() const;
  const WindowConfig& config() const { return config_; }
  // Delivers an event to the handlers on the main thread and waits for them; a focus loss also
  // clears the focused flag.
  void inject_event(WindowEvent event);
  // Every operation made on this window, in order ("show", "hide", "set_position", ...).
  std::vector<std::string> operations() const;
  // The events its page has heard so far, in the order heard (after drain_main, all that
  // were sent before).
  std::vector<EmittedEvent> heard() const;

 private:
  friend class HeadlessShell;
  Status record(const std::string& operation);
  void hear(EmittedEvent event);

  HeadlessShell& shell_;
  const WindowConfig config_;
  mutable std::mutex mutex_;
  Snapshot state_;
  std::vector<std::string> operations_;
  std::vector<EmittedEvent> heard_;
  std::vector<std::function<void(const WindowEvent&)>> handlers_;
};

class HeadlessTray : public TrayIcon, public FailureSwitches {
 public:
  HeadlessTray(HeadlessShell& shell, std::string id, std::optional<Image> image);

  std::string id() const override { return id_; }
  Status set_title(std::optional<std::string> title) override;
  Status set_icon(std::optional<Image> image) override;
  Status set_menu(std::vector<TrayMenuItem> items) override;
  Status show_menu() override;
  void on_menu_event(std::function<void(const std::string&)> handler) override;
  void on_icon_event(std::function<void(const TrayIconEvent&)> handler) override;

  // ---- for tests ----
  std::optional<std::string> title() const;
  std::optional<Image> icon() const;
  // What a desktop tray would show now: the face and the tooltip.
  TrayLook look() const;
  std::vector<TrayMenuItem> menu() const;
  int menu_shown_count() const;
  bool has_handlers() const;
  // Every call in order: "set_title:<text>", "set_title:<none>", "set_icon:<none>", "set_icon:<w>x<h>", ...
  std::vector<std::string> calls() const;
  // Deliver an event on the main thread and wait for the handler.
  void inject_icon_event(TrayIconEvent event);
  void inject_menu_event(const std::string& item_id);

 private:
  HeadlessShell& shell_;
  const std::string id_;
  mutable std::mutex mutex_;
  std::optional<std::string> title_;
  std::optional<Image> icon_;
  std::vector<TrayMenuItem> menu_;
  int menu_shown_ = 0;
  std::vector<std::string> calls_;
  std::function<void(const std::string&)> menu_handler_;
  std::function<void(const TrayIconEvent&)> icon_handler_;
};

class HeadlessShortcuts : public GlobalShortcutService, public FailureSwitches {
 public:
  explicit HeadlessShortcuts(HeadlessShell& shell) : shell_(shell) {}
  Status set_handler(std::function<void(const Shortcut&, ShortcutState)> handler) override;
  Status register_shortcut(const Shortcut& shortcut) override;
  Status unregister_all() override;
  std::vector<Shortcut> registered() const override;

  // ---- for tests ----
  // Delivers a press (and then a release) of `shortcut` as the system would, on the main thread,
  // only when it is registered; returns whether it was.
  bool press(const Shortcut& shortcut);
  bool has_handler() const;

 private:
  HeadlessShell& shell_;
  mutable std::mutex mutex_;
  std::vector<Shortcut> registered_;
  std::function<void(const Shortcut&, ShortcutState)> handler_;
};

class HeadlessShell : public Shell, public FailureSwitches {
 public:
  // A shell with the windows and tray icon of `context` (all hidden), one 1920x1080 monitor.
  explicit HeadlessShell(const AppContext& context);
  // A shell with no windows and no tray icon.
  HeadlessShell();
  ~HeadlessShell() override;

  std::shared_ptr<Window> window_get(std::string_view label) override;
  Result<std::shared_ptr<Window>> window_build(const WindowConfig& config) override;
  std::shared_ptr<TrayIcon> tray_get(std::string_view id) override;
  Result<GlobalShortcutService*> global_shortcut() override;
  void run_on_main(std::function<void()> work) override;
  bool is_main_thread() const override;
  // Keeps the question open until a test answers it (answer_question).
  void ask(Question question, std::function<void(std::size_t answer)> answered) override;
  void exit(int status) override;
  int run_event_loop() override;

  // ---- for tests ----
  // Invokes a command as a page of `window_label` would: checked as the desktop shell checks
  // its pages' calls (a page of the program's own, through its own bridge), then through the
  // installed handler.
  void invoke_from_page(Invocation invocation);
  std::shared_ptr<HeadlessWindow> window(std::string_view label);
  std::shared_ptr<HeadlessTray> tray(std::string_view id = "main-tray");
  HeadlessShortcuts& shortcuts() { return shortcuts_; }
  // Simulates the user closing a window through its title bar: it is destroyed.
  void destroy_window(std::string_view label);
  void add_tray(std::string id, std::optional<Image> image);
  void set_monitors(std::vector<Monitor> monitors);
  std::vector<Monitor> monitors() const;

  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(std::string_view name) const;
  void clear_events();
  // Waits until `count` events named `name` were emitted in all; false on time-out.
  bool wait_for_events(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const;
  // Every question asked so far, answered or not, in order.
  std::vector<Question> questions() const;
  // Waits until `count` questions were asked in all; false on time-out.
  bool wait_for_questions(std::size_t count, std::chrono::milliseconds timeout) const;
  // Answers the oldest open question with `answer` as the user would, on the main thread, and
  // waits for its handler; false when no question is open.
  bool answer_question(std::size_t answer);
  // The status of the exit request, once one came.
  std::optional<int> exit_status() const;
  bool wait_for_exit(std::chrono::milliseconds timeout) const;
  // Runs all work queued on the main thread so far, then returns.
  void drain_main();

  // ---- for the windows ----
  // The window of `label` came onto the screen or left it.
  void window_shown(std::string_view label, bool shown);

 private:
  void main_loop();
  // Records the event (unless switched to fail); the windows' pages then hear it as on the
  // desktop.
  Status emit_event_impl(std::string_view event, const std::string& payload_json) override;
  // The window's page hears the event.
  void deliver_event_impl(const PageDelivery& delivery) override;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows_;
  std::map<std::string, std::shared_ptr<HeadlessTray>, std::less<>> trays_;
  std::vector<Monitor> monitors_;
  std::vector<EmittedEvent> events_;
  std::optional<int> exit_status_;
  std::vector<Question> questions_;
  std::deque<std::function<void(std::size_t)>> open_questions_;  // the handlers, oldest first
  HeadlessShortcuts shortcuts_{*this};

  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread main_thread_;
};

}  // namespace kelvado
