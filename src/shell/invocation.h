// A command invoked by a page: its name, arguments, calling window and reply channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "shell/command_result.h"

namespace kelvado {

struct Invocation {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  std::string window_label;
  uint64_t sequence = 0;  // arrival order, assigned by the application
  // Takes exactly one reply; may be called from any thread.
  std::function<void(CommandResult)> reply;
};

// Sends the one reply of an invocation.
inline void send_command_reply(Invocation& invocation, CommandResult result) {
  if (auto reply = std::exchange(invocation.reply, nullptr)) reply(std::move(result));
}

// Hands an invocation of `command` from a page of `window_label` to `deliver` and waits for its
// reply: none when no reply came within `timeout`. For tests and tools driving an application
// from outside; never call on the thread that would have to answer.
std::optional<CommandResult> invoke_and_wait(const std::function<void(Invocation)>& deliver, std::string command,
                                             nlohmann::json args, std::string window_label,
                                             std::chrono::milliseconds timeout);

}  // namespace kelvado
