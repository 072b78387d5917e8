#include "shell/shell.h"

#include <cassert>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/invocation.h"
#include "shell/page_event_queue.h"
#include "shell/page_permissions.h"

namespace kelvado {

struct Shell::Shared {
  // One order for the backend's part of each event and the pages' queue: an event the backend
  // records first is also the one the pages hear first.
  std::mutex emit_mutex;
  PageEventQueue page_events;

  std::mutex handler_mutex;
  std::function<void(Invocation)> invoke_handler;
};

Shell::Shell() : shared_(std::make_unique<Shared>()) {}

Shell::~Shell() = default;

Status Shell::emit_event(std::string_view event, std::string payload_json) {
  if (!nlohmann::json::accept(payload_json)) return Error("The payload of " + std::string(event) + " is not JSON");
  return emit_json_event(event, std::move(payload_json));
}

Status Shell::emit_event(std::string_view event, WrittenJson payload) {
  assert(nlohmann::json::accept(payload.text));
  return emit_json_event(event, std::move(payload.text));
}

Status Shell::emit_json_event(std::string_view event, std::string payload_json) {
  bool ready = false;
  {
    std::lock_guard lock(shared_->emit_mutex);
    if (auto taken = emit_event_impl(event, payload_json); !taken) return taken;
    ready = shared_->page_events.emit(event, std::move(payload_json));
  }
  // An event that no shown page is to hear now (a tick while every window is hidden) leaves
  // the main thread asleep.
  if (ready) deliver_ready_events();
  return {};
}

Status Shell::emit_event_impl(std::string_view, const std::string&) { return {}; }

void Shell::deliver_latest_when_shown(std::string_view event) {
  shared_->page_events.deliver_latest_when_shown(event);
}

void Shell::add_page(std::string label, bool shown) { shared_->page_events.add_page(std::move(label), shown); }

void Shell::remove_page(std::string_view label) { shared_->page_events.remove_page(label); }

void Shell::set_page_shown(std::string_view label, bool shown) {
  if (shared_->page_events.set_shown(label, shown)) deliver_ready_events();
}

void Shell::drop_kept_events(std::string_view label) { shared_->page_events.drop_kept(label); }

void Shell::deliver_ready_events() {
  run_on_main([this] {
    for (const PageDelivery& delivery : shared_->page_events.take_ready()) deliver_event_impl(delivery);
  });
}

void Shell::set_invoke_handler(std::function<void(Invocation)> handler) {
  std::lock_guard lock(shared_->handler_mutex);
  shared_->invoke_handler = std::move(handler);
}

void Shell::take_page_command(const PageCaller& caller, Invocation invocation) {
  // A call without arguments has none to name.
  if (invocation.args.is_null()) invocation.args = nlohmann::json::object();
  if (auto allowed = check_page_call(caller, false, invocation.command, invocation.args.is_object()); !allowed) {
    send_command_reply(invocation, Error(allowed.error()));
    return;
  }
  std::function<void(Invocation)> handler;
  {
    std::lock_guard lock(shared_->handler_mutex);
    handler = shared_->invoke_handler;
  }
  if (!handler) {
    send_command_reply(invocation, Error("Command " + invocation.command + " not found"));
    return;
  }
  handler(std::move(invocation));
}

}  // namespace kelvado
