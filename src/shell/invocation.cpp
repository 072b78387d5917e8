/*
 * Turns a reply that arrives through a callback, possibly on another thread, into a return value
 * by blocking on a future.
 */
#include "shell/invocation.h"

#include <future>

namespace kelvado {

std::optional<CommandResult> invoke_and_wait(const std::function<void(Invocation)>& deliver, std::string command,
                                             nlohmann::json args, std::string window_label,
                                             std::chrono::milliseconds timeout) {
  // Shared because std::function needs a copyable callback and a reply after the timeout must
  // still find the promise; the copy held here makes an invocation dropped unanswered end in the
  // timeout, not in a broken promise.
  auto promise = std::make_shared<std::promise<CommandResult>>();
  auto reply = promise->get_future();
  Invocation invocation;
  invocation.command = std::move(command);
  invocation.args = std::move(args);
  invocation.window_label = std::move(window_label);
  invocation.reply = [promise](CommandResult result) { promise->set_value(std::move(result)); };
  deliver(std::move(invocation));
  if (reply.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return reply.get();
}

}  // namespace kelvado
