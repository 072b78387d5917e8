#include "shell/page_permissions.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace kelvado {

namespace {

// Only what the pages use: listening, unlistening and emitting events (popup), hiding and
// dragging the own window and hearing its moves (popup), the drag region's double-click toggle
// (settings), and the opener (settings). Everything else the grant would allow stays unoffered,
// so no page can reach it.
constexpr std::array<std::string_view, 8> kOfferedOperations = {
    "event.listen",        "event.unlisten",
    "event.emit",          "window.hide",
    "window.start_dragging", "window.internal_toggle_maximize",
    "window.listen_moved", "opener.open_url",
};

constexpr std::array<std::string_view, 3> kGrantedLabels = {"onboarding", "popup", "settings"};

template <typename Range>
bool contains(const Range& range, std::string_view value) {
  return std::find(range.begin(), range.end(), value) != range.end();
}

}  // namespace

std::span<const std::string_view> offered_page_operations() { return kOfferedOperations; }

std::span<const std::string_view> granted_window_labels() { return kGrantedLabels; }

Status check_page_operation(std::string_view window_label, bool from_program_origin,
                            std::string_view operation) {
  if (!contains(kOfferedOperations, operation)) {
    return Error("Operation " + std::string(operation) + " is not available");
  }
  if (!from_program_origin || !contains(kGrantedLabels, window_label)) {
    return Error("Operation " + std::string(operation) + " is not allowed for window " +
                 std::string(window_label));
  }
  return {};
}

Status check_page_command(bool from_program_origin, std::string_view page_origin) {
  if (from_program_origin) return {};
  return Error("Calls from " + std::string(page_origin) + " are not allowed");
}

Status check_page_call(const PageCaller& caller, bool operation, std::string_view name, bool args_are_object) {
  Status granted = operation ? check_page_operation(caller.window_label, caller.from_program_origin, name)
                             : check_page_command(caller.from_program_origin, caller.page_origin);
  if (!granted) return granted;
  if (!caller.through_bridge) return caller.through_bridge;
  if (!args_are_object) return Error("The arguments of " + std::string(name) + " must be an object");
  return {};
}

Result<std::string> make_page_key() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Error(std::string("No random bytes for the page key: ") + std::strerror(errno));
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string key;
  key.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    key += kDigits[byte >> 4];
    key += kDigits[byte & 0xF];
  }
  return key;
}

Status check_page_key(std::string_view key, std::string_view given) {
  // Every byte is looked at, so the time an answer takes tells nothing of how much of a guess
  // was right.
  unsigned char difference = key.size() == given.size() ? 0 : 1;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const unsigned char other = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    difference |= static_cast<unsigned char>(key[i]) ^ other;
  }
  if (!key.empty() && difference == 0) return {};
  return Error("Calls that bypass the page's bridge are not allowed");
}

}  // namespace kelvado
