/*
 * Simulates the desktop shell in memory: windows, trays, shortcuts and monitors are plain state
 * that calls change and a driver inspects. The shell's constructor starts a thread that runs
 * queued work in order and plays the main thread; injected window and tray events and shortcut
 * presses are handed to it, and the injecting call waits for the handlers. Emitted events,
 * questions and the exit status are stored under mutex_ and announced through changed_, which the
 * wait functions sleep on. The work queue has its own mutex and condition, so work runs with
 * neither lock held by the loop. Operations named in FailureSwitches return the chosen error
 * instead of taking effect.
 */
#include "shell/headless/headless_shell.h"

#include <algorithm>
#include <cmath>
#include <future>

#include "shell/invocation.h"
#include "shell/page_event_queue.h"
#include "shell/page_permissions.h"

namespace kelvado {
namespace {
// Set by main_loop on its own thread and null on others. Holding the shell's address rather than a
// flag lets two shells coexist, each recognising only its own main thread.
thread_local const HeadlessShell* current_main_shell = nullptr;
}

// ---- FailureSwitches ----

void FailureSwitches::fail(const std::string& operation, std::string error) {
  // The failure lasts until heal, not for one call; a second fail for the same operation replaces
  // the text.
  std::lock_guard lock(mutex_);
  failing_[operation] = std::move(error);
}

void FailureSwitches::heal(const std::string& operation) {
  std::lock_guard lock(mutex_);
  failing_.erase(operation);
}

std::optional<std::string> FailureSwitches::failure(const std::string& operation) const {
  std::lock_guard lock(mutex_);
  auto found = failing_.find(operation);
  if (found == failing_.end()) return std::nullopt;
  // Returned as a copy, since heal on another thread may erase the entry once the lock is
  // released.
  return found->second;
}

// ---- HeadlessWindow ----

HeadlessWindow::HeadlessWindow(HeadlessShell& shell, WindowConfig config)
    : shell_(shell), config_(std::move(config)) {
  state_.visible = config_.visible;
  const auto monitors = shell_.monitors();
  const double scale = monitors.empty() ? 1.0 : monitors.front().scale_factor;
  // The configured size is logical and the state holds physical pixels: an inner width of 800 at
  // scale 1.5 becomes 1200. Without a monitor the scale is 1.
  state_.size = {static_cast<uint32_t>(std::lround(config_.inner_width * scale)),
                 static_cast<uint32_t>(std::lround(config_.inner_height * scale))};
  if (config_.center && !monitors.empty()) {
    const Monitor& m = monitors.front();
    // On a 1920x1080 monitor at 0,0 an 800x600 window lands at 960 - 400 = 560 and 540 - 300 =
    // 240. The casts to signed come before the subtraction, so a window 2400 wide gets 960 - 1200
    // = -240 and does not wrap around.
    state_.position = {m.position.x + static_cast<int32_t>(m.size.width) / 2 - static_cast<int32_t>(state_.size.width) / 2,
                       m.position.y + static_cast<int32_t>(m.size.height) / 2 - static_cast<int32_t>(state_.size.height) / 2};
  }
}

std::string HeadlessWindow::label() const { return config_.label; }

Status HeadlessWindow::record(const std::string& operation) {
  std::lock_guard lock(mutex_);
  // Logged before the failure check, so operations() also shows attempts that failed. The queries
  // go through here too and can be made to fail in the same way.
  operations_.push_back(operation);
  if (auto error = failure(operation)) return Error(*error);
  return {};
}

Status HeadlessWindow::show() {
  if (auto recorded = record("show"); !recorded) return recorded;
  {
    std::lock_guard lock(mutex_);
    state_.visible = true;
  }
  // Called after the block has released the window's mutex: hear takes that mutex as well, so an
  // event delivered to this window from within the call would otherwise deadlock.
  shell_.window_shown(config_.label, true);
  return {};
}

Status HeadlessWindow::hide() {
  if (auto recorded = record("hide"); !recorded) return recorded;
  {
    std::lock_guard lock(mutex_);
    state_.visible = false;
    // A hidden window loses its focus, and a later show does not give it back; that takes
    // set_focus or an injected FocusGained.
    state_.focused = false;
  }
  shell_.window_shown(config_.label, false);
  return {};
}

Status HeadlessWindow::set_focus() {
  if (auto recorded = record("set_focus"); !recorded) return recorded;
  std::lock_guard lock(mutex_);
  // Only the state changes. The handlers get no WindowEvent from this, nor from show, hide or
  // set_position; they hear just what inject_event sends.
  state_.focused = true;
  return {};
}

Result<bool> HeadlessWindow::is_visible() {
  if (auto recorded = record("is_visible"); !recorded) return Error(recorded.error());
  std::lock_guard lock(mutex_);
  return state_.visible;
}

Result<PhysicalPosition> HeadlessWindow::outer_position() {
  if (auto recorded = record("outer_position"); !recorded) return Error(recorded.error());
  std::lock_guard lock(mutex_);
  return state_.position;
}

Result<PhysicalSize> HeadlessWindow::outer_size() {
  if (auto recorded = record("outer_size"); !recorded) return Error(recorded.error());
  std::lock_guard lock(mutex_);
  return state_.size;
}

Status HeadlessWindow::set_position(PhysicalPosition position) {
  if (auto recorded = record("set_position"); !recorded) return recorded;
  std::lock_guard lock(mutex_);
  state_.position = position;
  return {};
}

Result<std::optional<Monitor>> HeadlessWindow::current_monitor() {
  if (auto recorded = record("current_monitor"); !recorded) return Error(recorded.error());
  // Fetched before the window's own lock is taken, so this method never holds the shell's mutex
  // and the window's together.
  const auto monitors = shell_.monitors();
  // Having no monitor is a success with an empty value, not an error.
  if (monitors.empty()) return std::optional<Monitor>();
  PhysicalPosition centre;
  {
    std::lock_guard lock(mutex_);
    centre = {state_.position.x + static_cast<int32_t>(state_.size.width / 2),
              state_.position.y + static_cast<int32_t>(state_.size.height / 2)};
  }
  for (const Monitor& m : monitors) {
    // The ranges exclude their far edge, so neighbours do not overlap: with monitors 1920 wide at
    // x 0 and 1920, a centre at 1920 belongs to the second. A window at x 1500 and 1000 wide has
    // its centre at 2000 and is on the second too.
    if (centre.x >= m.position.x && centre.x < m.position.x + static_cast<int64_t>(m.size.width) &&
        centre.y >= m.position.y && centre.y < m.position.y + static_cast<int64_t>(m.size.height)) {
      return std::optional<Monitor>(m);
    }
  }
  return std::optional<Monitor>(monitors.front());  // off every monitor: the primary one
}

Result<std::vector<Monitor>> HeadlessWindow::available_monitors() {
  if (auto recorded = record("available_monitors"); !recorded) return Error(recorded.error());
  return shell_.monitors();
}

Status HeadlessWindow::set_background_color(Rgba color) {
  if (auto recorded = record("set_background_color"); !recorded) return recorded;
  std::lock_guard lock(mutex_);
  state_.background = color;
  return {};
}

Status HeadlessWindow::set_webview_background_color(Rgba color) {
  if (auto recorded = record("set_webview_background_color"); !recorded) return recorded;
  std::lock_guard lock(mutex_);
  state_.webview_background = color;
  return {};
}

void HeadlessWindow::on_event(std::function<void(const WindowEvent&)> handler) {
  std::lock_guard lock(mutex_);
  // Handlers add up and are called in the order they were added, unlike the tray's, where a new
  // one replaces the old.
  handlers_.push_back(std::move(handler));
  state_.handler_count = static_cast<int>(handlers_.size());
}

HeadlessWindow::Snapshot HeadlessWindow::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::vector<std::string> HeadlessWindow::operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

std::vector<EmittedEvent> HeadlessWindow::heard() const {
  std::lock_guard lock(mutex_);
  return heard_;
}

void HeadlessWindow::hear(EmittedEvent event) {
  std::lock_guard lock(mutex_);
  heard_.push_back(std::move(event));
}

void HeadlessWindow::inject_event(WindowEvent event) {
  run_on_main_and_wait(shell_, [this, event] {
    std::vector<std::function<void(const WindowEvent&)>> handlers;
    {
      // The state changes before the handlers run, so one that asks for outer_position after Moved
      // gets the new place. They are called from a copy with the lock released, because they may
      // call this window's methods, which lock the same mutex. Other kinds of event reach the
      // handlers without changing the state.
      std::lock_guard lock(mutex_);
      if (event.kind == WindowEventKind::FocusLost) state_.focused = false;
      if (event.kind == WindowEventKind::FocusGained) state_.focused = true;
      if (event.kind == WindowEventKind::Moved) state_.position = event.position;
      handlers = handlers_;
    }
    for (auto& handler : handlers) handler(event);
  });
}

// ---- HeadlessTray ----

HeadlessTray::HeadlessTray(HeadlessShell& shell, std::string id, std::optional<Image> image)
    : shell_(shell), id_(std::move(id)), icon_(std::move(image)) {}

Status HeadlessTray::set_title(std::optional<std::string> title) {
  std::lock_guard lock(mutex_);
  calls_.push_back("set_title:" + title.value_or("<none>"));
  if (auto error = failure("set_title")) return Error(*error);
  title_ = std::move(title);
  return {};
}

Status HeadlessTray::set_icon(std::optional<Image> image) {
  std::lock_guard lock(mutex_);
  // The log keeps only the dimensions, e.g. "set_icon:32x32"; the pixels are to be had from
  // icon().
  calls_.push_back(image ? "set_icon:" + std::to_string(image->width) + "x" + std::to_string(image->height)
                         : std::string("set_icon:<none>"));
  if (auto error = failure("set_icon")) return Error(*error);
  icon_ = std::move(image);
  return {};
}

Status HeadlessTray::set_menu(std::vector<TrayMenuItem> items) {
  std::lock_guard lock(mutex_);
  calls_.push_back("set_menu");
  if (auto error = failure("set_menu")) return Error(*error);
  menu_ = std::move(items);
  return {};
}

Status HeadlessTray::show_menu() {
  std::lock_guard lock(mutex_);
  calls_.push_back("show_menu");
  if (auto error = failure("show_menu")) return Error(*error);
  // Counts successful calls only, while calls() lists the failed ones as well.
  ++menu_shown_;
  return {};
}

void HeadlessTray::on_menu_event(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(mutex_);
  menu_handler_ = std::move(handler);
}

void HeadlessTray::on_icon_event(std::function<void(const TrayIconEvent&)> handler) {
  std::lock_guard lock(mutex_);
  icon_handler_ = std::move(handler);
}

std::optional<std::string> HeadlessTray::title() const {
  std::lock_guard lock(mutex_);
  return title_;
}

std::optional<Image> HeadlessTray::icon() const {
  std::lock_guard lock(mutex_);
  return icon_;
}

TrayLook HeadlessTray::look() const {
  std::lock_guard lock(mutex_);
  // Worked out afresh from the current icon and title on each call, so it cannot lag behind the
  // setters.
  return tray_look(icon_.has_value(), title_);
}

std::vector<TrayMenuItem> HeadlessTray::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}

int HeadlessTray::menu_shown_count() const {
  std::lock_guard lock(mutex_);
  return menu_shown_;
}

bool HeadlessTray::has_handlers() const {
  std::lock_guard lock(mutex_);
  // True only when both handlers are set.
  return menu_handler_ && icon_handler_;
}

std::vector<std::string> HeadlessTray::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void HeadlessTray::inject_icon_event(TrayIconEvent event) {
  run_on_main_and_wait(shell_, [this, event] {
    std::function<void(const TrayIconEvent&)> handler;
    {
      std::lock_guard lock(mutex_);
      // Copied out so that the handler runs unlocked and can call set_title, set_menu and the like
      // on this tray. With no handler set the event is dropped.
      handler = icon_handler_;
    }
    if (handler) handler(event);
  });
}

void HeadlessTray::inject_menu_event(const std::string& item_id) {
  run_on_main_and_wait(shell_, [this, item_id] {
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = menu_handler_;
    }
    if (handler) handler(item_id);
  });
}

// ---- HeadlessShortcuts ----

Status HeadlessShortcuts::set_handler(std::function<void(const Shortcut&, ShortcutState)> handler) {
  if (auto error = failure("set_handler")) return Error(*error);
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
  return {};
}

Status HeadlessShortcuts::register_shortcut(const Shortcut& shortcut) {
  if (auto error = failure("register")) return Error(*error);
  std::lock_guard lock(mutex_);
  // A duplicate is an error and leaves the list as it was, so registered_ holds each shortcut
  // once, in registration order.
  if (std::find(registered_.begin(), registered_.end(), shortcut) != registered_.end()) {
    return Error("shortcut is already registered");
  }
  registered_.push_back(shortcut);
  return {};
}

Status HeadlessShortcuts::unregister_all() {
  if (auto error = failure("unregister_all")) return Error(*error);
  std::lock_guard lock(mutex_);
  registered_.clear();
  return {};
}

std::vector<Shortcut> HeadlessShortcuts::registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

bool HeadlessShortcuts::has_handler() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(handler_);
}

bool HeadlessShortcuts::press(const Shortcut& shortcut) {
  std::function<void(const Shortcut&, ShortcutState)> handler;
  {
    std::lock_guard lock(mutex_);
    // False means just that the shortcut is not registered; a registered one without a handler
    // still returns true below.
    if (std::find(registered_.begin(), registered_.end(), shortcut) == registered_.end()) return false;
    handler = handler_;
  }
  if (!handler) return true;
  // The wait puts Pressed wholly before Released, and the join below means both calls are over
  // when press returns. As the join blocks the caller, do not call press on the main thread if the
  // handler waits for that thread on release.
  run_on_main_and_wait(shell_, [&] { handler(shortcut, ShortcutState::Pressed); });
  // The service reports the release from a thread of its own.
  std::thread([handler, shortcut] { handler(shortcut, ShortcutState::Released); }).join();
  return true;
}

// ---- HeadlessShell ----

HeadlessShell::HeadlessShell() : monitors_{Monitor{{0, 0}, {1920, 1080}, 1.0}} {
  // Started in the body, when all members exist, because main_loop uses the queue, its mutex and
  // its condition at once.
  main_thread_ = std::thread([this] { main_loop(); });
}

HeadlessShell::HeadlessShell(const AppContext& context) : HeadlessShell() {
  for (const WindowConfig& config : context.windows) {
    WindowConfig hidden = config;
    // These windows start hidden whatever their configuration says, and their pages are added as
    // not shown to match. window_build, in contrast, honours config.visible.
    hidden.visible = false;
    windows_[config.label] = std::make_shared<HeadlessWindow>(*this, hidden);
    add_page(config.label, false);
  }
  if (!context.tray_icon.id.empty()) {
    trays_[context.tray_icon.id] = std::make_shared<HeadlessTray>(*this, context.tray_icon.id, context.tray_image);
  }
}

HeadlessShell::~HeadlessShell() {
  {
    std::lock_guard lock(queue_mutex_);
    // Set under the queue's mutex so that the loop cannot check its condition, miss this change
    // and then sleep through the notification.
    stopping_ = true;
  }
  queue_changed_.notify_all();
  if (main_thread_.joinable()) main_thread_.join();
}

void HeadlessShell::main_loop() {
  current_main_shell = this;
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(queue_mutex_);
      queue_changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Tested on the queue and not on stopping_, so work queued before the shutdown still runs
      // before the destructor's join returns.
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run with the queue unlocked, so other threads can add work meanwhile.
    work();
  }
}

void HeadlessShell::run_on_main(std::function<void()> work) {
  // On the main thread the work runs at once, ahead of whatever is queued. Queueing it would hang
  // a caller there that then waits for it. From other threads the call returns without waiting.
  if (is_main_thread()) {
    work();
    return;
  }
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(work));
  }
  queue_changed_.notify_all();
}

bool HeadlessShell::is_main_thread() const { return current_main_shell == this; }

void HeadlessShell::drain_main() {
  // The queue is first in, first out, so once this empty work has run, everything queued earlier
  // from other threads has run too.
  run_on_main_and_wait(*this, [] {});
}

std::shared_ptr<Window> HeadlessShell::window_get(std::string_view label) { return window(label); }

std::shared_ptr<HeadlessWindow> HeadlessShell::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  // The shared pointer keeps the window alive for its holder even after destroy_window has dropped
  // it from the map.
  return found == windows_.end() ? nullptr : found->second;
}

Result<std::shared_ptr<Window>> HeadlessShell::window_build(const WindowConfig& config) {
  if (auto error = failure("window_build")) return Error(*error);
  // Built before the lock is taken: the window's constructor calls monitors(), which locks the
  // same mutex. If the label turns out to be in use, the new window is discarded and the existing
  // one stays.
  auto window = std::make_shared<HeadlessWindow>(*this, config);
  std::lock_guard lock(mutex_);
  if (windows_.contains(config.label)) {
    return Error("a window with the label `" + config.label + "` already exists");
  }
  windows_[config.label] = window;
  add_page(config.label, config.visible);
  return std::shared_ptr<Window>(window);
}

void HeadlessShell::destroy_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  // An unknown label erases nothing. A window still held elsewhere lives on but gets no more
  // deliveries, as those look it up by label.
  if (auto found = windows_.find(label); found != windows_.end()) windows_.erase(found);
  remove_page(label);
}

std::shared_ptr<TrayIcon> HeadlessShell::tray_get(std::string_view id) { return tray(id); }

std::shared_ptr<HeadlessTray> HeadlessShell::tray(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto found = trays_.find(id);
  return found == trays_.end() ? nullptr : found->second;
}

void HeadlessShell::add_tray(std::string id, std::optional<Image> image) {
  std::lock_guard lock(mutex_);
  // An existing tray with this id is replaced; whoever holds the old one keeps a tray that tray()
  // no longer returns.
  trays_[id] = std::make_shared<HeadlessTray>(*this, id, std::move(image));
}

Result<GlobalShortcutService*> HeadlessShell::global_shortcut() {
  if (auto error = failure("global_shortcut")) return Error(*error);
  // The service is a member of the shell, which keeps ownership, so the pointer is good only as
  // long as the shell.
  return &shortcuts_;
}

void HeadlessShell::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  // Existing windows keep their position and physical size, which were worked out at construction;
  // current_monitor uses the new list from its next call.
  monitors_ = std::move(monitors);
}

std::vector<Monitor> HeadlessShell::monitors() const {
  std::lock_guard lock(mutex_);
  return monitors_;
}

Status HeadlessShell::emit_event_impl(std::string_view event, const std::string& payload_json) {
  if (auto error = failure("emit_event")) return Error(*error);
  EmittedEvent emitted{std::string(event), payload_json,
                       nlohmann::json::parse(payload_json, nullptr, false),
                       std::chrono::steady_clock::now()};
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(emitted));
  }
  changed_.notify_all();
  return {};
}

void HeadlessShell::window_shown(std::string_view label, bool shown) { set_page_shown(label, shown); }

void HeadlessShell::deliver_event_impl(const PageDelivery& delivery) {
  auto page = window(delivery.page);
  // A delivery whose window has gone is dropped. Deliveries land in the window's heard() list,
  // apart from events_, which holds what was emitted.
  if (!page) return;
  page->hear(EmittedEvent{delivery.event, delivery.payload_json, nlohmann::json::parse(delivery.payload_json, nullptr, false),
                          std::chrono::steady_clock::now()});
}

std::vector<EmittedEvent> HeadlessShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<EmittedEvent> HeadlessShell::events_named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<EmittedEvent> named;
  for (const auto& event : events_) {
    if (event.name == name) named.push_back(event);
  }
  return named;
}

void HeadlessShell::clear_events() {
  std::lock_guard lock(mutex_);
  // This also resets the count that wait_for_events goes by.
  events_.clear();
}

bool HeadlessShell::wait_for_events(std::string_view name, std::size_t count,
                                    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    // Counts all events of that name since the last clear_events, not since the call: with two
    // recorded, a count of 3 waits for one more and a count of 2 returns at once. On timeout the
    // result is false.
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(),
                                                  [&](const EmittedEvent& e) { return e.name == name; })) >= count;
  });
}

void HeadlessShell::exit(int status) {
  {
    std::lock_guard lock(mutex_);
    // The first status wins: exit(0) followed by exit(3) leaves 0. The main thread keeps running
    // until the destructor stops it.
    if (!exit_status_) exit_status_ = status;
  }
  changed_.notify_all();
}

void HeadlessShell::ask(Question question, std::function<void(std::size_t answer)> answered) {
  {
    std::lock_guard lock(mutex_);
    // The question stays in questions_ as a record, while its callback waits in open_questions_
    // until it is answered. The call itself does not wait for the answer.
    questions_.push_back(std::move(question));
    open_questions_.push_back(std::move(answered));
  }
  changed_.notify_all();
}

std::vector<Question> HeadlessShell::questions() const {
  std::lock_guard lock(mutex_);
  return questions_;
}

bool HeadlessShell::wait_for_questions(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts every question asked so far, answered ones included, since questions_ never shrinks.
  return changed_.wait_for(lock, timeout, [&] { return questions_.size() >= count; });
}

bool HeadlessShell::answer_question(std::size_t answer) {
  std::function<void(std::size_t)> answered;
  {
    std::lock_guard lock(mutex_);
    if (open_questions_.empty()) return false;
    // The oldest open question is answered first. Its callback leaves the queue under the lock, so
    // it is called at most once, and runs later without the lock, so it may call ask again.
    answered = std::move(open_questions_.front());
    open_questions_.pop_front();
  }
  run_on_main_and_wait(*this, [&] {
    if (answered) answered(answer);
  });
  return true;
}

void HeadlessShell::invoke_from_page(Invocation invocation) {
  // Every headless page is one of the program's own, with no way in but its bridge.
  PageCaller caller{invocation.window_label, true, std::string(kPageOrigin), {}};
  // The caller is filled in first because the move here gives the invocation away, label included.
  take_page_command(caller, std::move(invocation));
}

int HeadlessShell::run_event_loop() {
  std::unique_lock lock(mutex_);
  // Blocks the calling thread until exit is called, or returns at once if it already was. Queued
  // work does not run here but on the shell's own thread.
  changed_.wait(lock, [&] { return exit_status_.has_value(); });
  return *exit_status_;
}

std::optional<int> HeadlessShell::exit_status() const {
  std::lock_guard lock(mutex_);
  return exit_status_;
}

bool HeadlessShell::wait_for_exit(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // False means the time ran out. The status is left in place, so run_event_loop and exit_status
  // still see it.
  return changed_.wait_for(lock, timeout, [&] { return exit_status_.has_value(); });
}

}  // namespace kelvado
