/*
 * Finds the physical key behind a W3C code value by walking one constant table from the top and
 * copying out the XKB key name and X key code of the matching row. The table is built at compile
 * time and is not written afterwards, so lookups share no changing state and need no set-up.
 */
#include "shell/gtk/key_codes.h"

namespace kelvado {

namespace {

// Both parts view string literals, which last as long as the program, so a key copied out of a row
// stays valid without its row.
struct KeyEntry {
  std::string_view code;
  PhysicalKey key;
};

// X key codes are the Linux input codes plus 8.
constexpr unsigned kX = 8;

// The search stops at the first match, so a second row for the same code would not be reached.
// Each number is written as the Linux input code plus kX, to be compared with the kernel's list:
// "KeyA" is 30 + 8 = 38. Neighbouring keys need not have neighbouring numbers: F10 gives 76 but
// F11 gives 95. An XKB key name holds at most four characters.
constexpr KeyEntry kKeys[] = {
    {"KeyA", {"AC01", 30 + kX}}, {"KeyB", {"AB05", 48 + kX}}, {"KeyC", {"AB03", 46 + kX}},
    {"KeyD", {"AC03", 32 + kX}}, {"KeyE", {"AD03", 18 + kX}}, {"KeyF", {"AC04", 33 + kX}},
    {"KeyG", {"AC05", 34 + kX}}, {"KeyH", {"AC06", 35 + kX}}, {"KeyI", {"AD08", 23 + kX}},
    {"KeyJ", {"AC07", 36 + kX}}, {"KeyK", {"AC08", 37 + kX}}, {"KeyL", {"AC09", 38 + kX}},
    {"KeyM", {"AB07", 50 + kX}}, {"KeyN", {"AB06", 49 + kX}}, {"KeyO", {"AD09", 24 + kX}},
    {"KeyP", {"AD10", 25 + kX}}, {"KeyQ", {"AD01", 16 + kX}}, {"KeyR", {"AD04", 19 + kX}},
    {"KeyS", {"AC02", 31 + kX}}, {"KeyT", {"AD05", 20 + kX}}, {"KeyU", {"AD07", 22 + kX}},
    {"KeyV", {"AB04", 47 + kX}}, {"KeyW", {"AD02", 17 + kX}}, {"KeyX", {"AB02", 45 + kX}},
    {"KeyY", {"AD06", 21 + kX}}, {"KeyZ", {"AB01", 44 + kX}},
    {"Digit1", {"AE01", 2 + kX}}, {"Digit2", {"AE02", 3 + kX}}, {"Digit3", {"AE03", 4 + kX}},
    {"Digit4", {"AE04", 5 + kX}}, {"Digit5", {"AE05", 6 + kX}}, {"Digit6", {"AE06", 7 + kX}},
    {"Digit7", {"AE07", 8 + kX}}, {"Digit8", {"AE08", 9 + kX}}, {"Digit9", {"AE09", 10 + kX}},
    {"Digit0", {"AE10", 11 + kX}},
    {"Minus", {"AE11", 12 + kX}}, {"Equal", {"AE12", 13 + kX}},
    {"BracketLeft", {"AD11", 26 + kX}}, {"BracketRight", {"AD12", 27 + kX}},
    {"Semicolon", {"AC10", 39 + kX}}, {"Quote", {"AC11", 40 + kX}},
    {"Backquote", {"TLDE", 41 + kX}}, {"Backslash", {"BKSL", 43 + kX}},
    {"Comma", {"AB08", 51 + kX}}, {"Period", {"AB09", 52 + kX}}, {"Slash", {"AB10", 53 + kX}},
    {"IntlBackslash", {"LSGT", 86 + kX}},
    {"Escape", {"ESC", 1 + kX}}, {"Backspace", {"BKSP", 14 + kX}}, {"Tab", {"TAB", 15 + kX}},
    {"Enter", {"RTRN", 28 + kX}}, {"Space", {"SPCE", 57 + kX}},
    {"F1", {"FK01", 59 + kX}}, {"F2", {"FK02", 60 + kX}}, {"F3", {"FK03", 61 + kX}},
    {"F4", {"FK04", 62 + kX}}, {"F5", {"FK05", 63 + kX}}, {"F6", {"FK06", 64 + kX}},
    {"F7", {"FK07", 65 + kX}}, {"F8", {"FK08", 66 + kX}}, {"F9", {"FK09", 67 + kX}},
    {"F10", {"FK10", 68 + kX}}, {"F11", {"FK11", 87 + kX}}, {"F12", {"FK12", 88 + kX}},
    {"Insert", {"INS", 110 + kX}}, {"Delete", {"DELE", 111 + kX}},
    {"Home", {"HOME", 102 + kX}}, {"End", {"END", 107 + kX}},
    {"PageUp", {"PGUP", 104 + kX}}, {"PageDown", {"PGDN", 109 + kX}},
    {"ArrowUp", {"UP", 103 + kX}}, {"ArrowDown", {"DOWN", 108 + kX}},
    {"ArrowLeft", {"LEFT", 105 + kX}}, {"ArrowRight", {"RGHT", 106 + kX}},
    {"Numpad0", {"KP0", 82 + kX}}, {"Numpad1", {"KP1", 79 + kX}}, {"Numpad2", {"KP2", 80 + kX}},
    {"Numpad3", {"KP3", 81 + kX}}, {"Numpad4", {"KP4", 75 + kX}}, {"Numpad5", {"KP5", 76 + kX}},
    {"Numpad6", {"KP6", 77 + kX}}, {"Numpad7", {"KP7", 71 + kX}}, {"Numpad8", {"KP8", 72 + kX}},
    {"Numpad9", {"KP9", 73 + kX}},
};

}  // namespace

std::optional<PhysicalKey> physical_key_for_code(std::string_view code) {
  for (const KeyEntry& entry : kKeys) {
    // The match is exact and minds the case: "KeyA" is found, "keya" is not.
    if (entry.code == code) return entry.key;
  }
  // An empty code ends here too, as do the modifier keys, which have no row.
  return std::nullopt;
}

}  // namespace kelvado
