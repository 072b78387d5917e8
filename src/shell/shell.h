// The platform layer as the program sees it: windows by label, the tray icon, the global
// shortcut service, events to the pages, main-thread dispatch and exit. Two implementations:
// the GTK/WebKitGTK/X11 one that ships (shell/gtk) and a headless one for tests (shell/headless).
// The steps that are the same in both (the pages' events held and delivered, an event's JSON and
// a page's call checked) are written here once and call each backend's `_impl` for its part.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/written_json.h"
#include "shell/global_shortcut.h"
#include "shell/question.h"
#include "shell/tray.h"
#include "shell/window.h"

namespace kelvado {

struct Invocation;
struct PageCaller;
struct PageDelivery;

// Every method is thread-safe.
class Shell {
 public:
  virtual ~Shell();

  // The window with this label, or null when there is none (never built or destroyed).
  virtual std::shared_ptr<Window> window_get(std::string_view label) = 0;
  // Builds a window from `config` and loads its page; callers off the main thread wait.
  virtual Result<std::shared_ptr<Window>> window_build(const WindowConfig& config) = 0;
  // The tray icon with this id, or null.
  virtual std::shared_ptr<TrayIcon> tray_get(std::string_view id) = 0;
  // The global shortcut service, or the error of adding it.
  virtual Result<GlobalShortcutService*> global_shortcut() = 0;

  // Sends an event to every page; `payload_json` is the payload's JSON text. Fails, sending
  // nothing, when that text is not JSON or the backend refuses it.
  Status emit_event(std::string_view event, std::string payload_json);
  // The same for a payload the program's JSON writer made, which is not read through again (the
  // clock's tick, every second).
  Status emit_event(std::string_view event, WrittenJson payload);
  // Events of this name each carry a whole state that supersedes the one before: a page whose
  // window is hidden is not woken for each of them, and gets the latest one as its window is
  // shown. Thread-safe.
  void deliver_latest_when_shown(std::string_view event);

  // Runs `work` on the main thread (at once when called on it); does not wait.
  virtual void run_on_main(std::function<void()> work) = 0;
  virtual bool is_main_thread() const = 0;

  // Shows `question` in a window and calls `answered` once, on the main thread, with the index
  // of the answer chosen (question.safe_answer when the window is closed without one). Does not
  // wait.
  virtual void ask(Question question, std::function<void(std::size_t answer)> answered) = 0;

  // Asks the event loop to end with `status`.
  virtual void exit(int status) = 0;

  // Installs the receiver of the pages' invocations of the program's own commands (the
  // application's `App::invoke`). Call before the event loop runs.
  void set_invoke_handler(std::function<void(Invocation)> handler);

  // Runs the event loop on the calling thread (the main thread) until `exit`; returns the exit
  // status. The headless shell blocks until `exit` instead.
  virtual int run_event_loop() = 0;

 protected:
  Shell();

  // ---- for the backends: their pages' events (see PageEventQueue) ----
  // A window's page to deliver to from now on, replacing any of its label.
  void add_page(std::string label, bool shown);
  // The window is gone: nothing more for its page.
  void remove_page(std::string_view label);
  // The window came onto the screen (or left it); as it comes, its page hears what it kept.
  void set_page_shown(std::string_view label, bool shown);
  // The window's page holds a new document: nothing kept is for it.
  void drop_kept_events(std::string_view label);

  // ---- for the backends: their pages' calls ----
  // A page's invocation of one of the program's own commands: checked (check_page_call), then
  // handed to the installed handler. A refused call, or one before any handler, is answered
  // through the invocation's reply with the error.
  void take_page_command(const PageCaller& caller, Invocation invocation);

 private:
  // The backend's part of sending an event, before the pages hear of it, in the order the pages
  // do: an error refuses the event. Succeeds unless overridden.
  virtual Status emit_event_impl(std::string_view event, const std::string& payload_json);
  // Carries one event into its page (main thread, in the order the page is to hear them).
  virtual void deliver_event_impl(const PageDelivery& delivery) = 0;
  // Arranges that the events ready now reach their pages, on the main thread.
  void deliver_ready_events();
  // Sends an event whose payload is known to be JSON: the backend's part, then the pages.
  Status emit_json_event(std::string_view event, std::string payload_json);

  struct Shared;
  std::unique_ptr<Shared> shared_;
};

// Runs `work` on the main thread and waits for its result (at once when already on it).
template <typename F>
auto run_on_main_and_wait(Shell& shell, F&& work) -> decltype(work());

}  // namespace kelvado

#include "shell/shell_inl.h"
