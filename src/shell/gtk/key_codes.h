// Physical keys named by their W3C UI Events code values, as the X server knows them.
#pragma once

#include <optional>
#include <string_view>

namespace kelvado {

// Where a key sits on the keyboard: its XKB key name (the physical position, e.g. "AC01" for
// the key W3C calls "KeyA") and its X key code under the usual evdev key codes, used when the
// server's keymap has no such name.
struct PhysicalKey {
  std::string_view xkb_name;
  unsigned evdev_keycode = 0;
};

// The key of a W3C code value ("KeyA", "Digit1", "Space", "F5", "ArrowUp"...), or none for a
// code this shell does not know. Pure; thread-safe.
std::optional<PhysicalKey> physical_key_for_code(std::string_view code);

}  // namespace kelvado
