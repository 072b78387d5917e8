#include "shell/gtk/page_permissions.h"

#include <algorithm>
#include <array>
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

}  // namespace kelvado
