// The X clipboard as the tests read it: where the texts of the desktop's own windows (not
// pages) are found, copied as a user copies them.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kelvado::e2e {

// The text on the X clipboard (what a Ctrl+C put there) as UTF-8, or none when no one holds it
// or its holder does not answer within `timeout`.
std::optional<std::string> x_clipboard_text(std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace kelvado::e2e
