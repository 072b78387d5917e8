// The platform layer as the program sees it: windows by label, the tray icon, the global
// shortcut service, events to the pages, main-thread dispatch and exit. Two implementations:
// the GTK/WebKitGTK/X11 one that ships (shell/gtk) and a headless one for tests (shell/headless).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "shell/global_shortcut.h"
#include "shell/question.h"
#include "shell/tray.h"
#include "shell/window.h"

namespace kelvado {

struct Invocation;

// Every method is thread-safe.
class Shell {
 public:
  virtual ~Shell() = default;

  // The window with this label, or null when there is none (never built or destroyed).
  virtual std::shared_ptr<Window> window_get(std::string_view label) = 0;
  // Builds a window from `config` and loads its page; callers off the main thread wait.
  virtual Result<std::shared_ptr<Window>> window_build(const WindowConfig& config) = 0;
  // The tray icon with this id, or null.
  virtual std::shared_ptr<TrayIcon> tray_get(std::string_view id) = 0;
  // The global shortcut service, or the error of adding it.
  virtual Result<GlobalShortcutService*> global_shortcut() = 0;

  // Sends an event to every page; `payload_json` is the payload's JSON text.
  virtual Status emit_event(std::string_view event, std::string payload_json) = 0;
  // Events of this name each carry a whole state that supersedes the one before: a page whose
  // window is hidden is not woken for each of them, and gets the latest one as its window is
  // shown. Thread-safe.
  virtual void deliver_latest_when_shown(std::string_view event) = 0;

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
  virtual void set_invoke_handler(std::function<void(Invocation)> handler) = 0;

  // Runs the event loop on the calling thread (the main thread) until `exit`; returns the exit
  // status. The headless shell blocks until `exit` instead.
  virtual int run_event_loop() = 0;
};

// Runs `work` on the main thread and waits for its result (at once when already on it).
template <typename F>
auto run_on_main_and_wait(Shell& shell, F&& work) -> decltype(work());

}  // namespace kelvado

#include "shell/shell_inl.h"
