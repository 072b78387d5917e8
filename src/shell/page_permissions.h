// The grant that decides which of the shell's built-in operations a page may call. Own commands
// of the program are outside it and pass unchecked to the dispatcher; built-in operations are
// offered only where the pages use them, and only to the program's own windows. And the page
// key, by which a call of a window's top-frame bridge is told from one sent by any other frame.
// Every shell checks its pages' calls with these, through check_page_call.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kelvado {

// The program's origin: its pages are served under this scheme and host.
inline constexpr std::string_view kPageScheme = "kelvado";
inline constexpr std::string_view kPageOrigin = "kelvado://localhost";

// The built-in operations the shell offers to its pages (names as the page bridge sends them).
std::span<const std::string_view> offered_page_operations();

// The window labels the grant names: the three windows of the program.
std::span<const std::string_view> granted_window_labels();

// Whether a page in the window `window_label`, of the program's own origin when
// `from_program_origin`, may call `operation`: success, or the refusal text. Pure; thread-safe.
Status check_page_operation(std::string_view window_label, bool from_program_origin,
                            std::string_view operation);

// Whether a page may invoke the program's own commands at all: only from the program's origin.
Status check_page_command(bool from_program_origin, std::string_view page_origin);

// Who made a page's call, as the checks see it.
struct PageCaller {
  std::string window_label;
  bool from_program_origin = false;
  std::string page_origin;  // as a refusal names it
  // Whether the call came through the window's own bridge (check_page_key), success where the
  // shell's pages have no other way in.
  Status through_bridge;
};

// Whether `caller` may make the call named `name`: a built-in operation when `operation`, else
// one of the program's own commands, its arguments an object when `args_are_object`. Checks
// the origin and the grant, then the bridge, then the arguments' form, each with its own
// refusal, and gives the first. Pure; thread-safe.
Status check_page_call(const PageCaller& caller, bool operation, std::string_view name, bool args_are_object);

// A new page key: 32 bytes from the kernel's random source as 64 hex digits, or the error when
// that source gives none. Thread-safe.
Result<std::string> make_page_key();

// Whether a call that carries `given` comes from the bridge that holds `key`: success, or the
// refusal text. The comparison takes as long wherever the texts differ. Pure; thread-safe.
Status check_page_key(std::string_view key, std::string_view given);

}  // namespace kelvado
