// The shortcut parsers: a key name and modifier names as stored or sent by the settings page.
// Input: the key name, then after each NUL byte one modifier name.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_target.h"
#include "commands/global_shortcut.h"

const std::vector<const char*>& kelvado_fuzz_dictionary() {
  static const std::vector<const char*> words = {"Ctrl", "Control", "CmdOrCtrl", "Shift", "Alt", "Option", "Cmd",
                                                 "Meta", "Super", "space", "KeyA", "\xc3\x9f", "\xef\xac\x80",
                                                 "\xc4\xb1", "\xff", ","};
  return words;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      parts.emplace_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  if (auto code = kelvado::parse_key_code(parts.front())) FUZZ_CHECK(!code->empty());
  const std::vector<std::string> modifiers(parts.begin() + 1, parts.end());
  const uint32_t bits = kelvado::parse_modifiers(modifiers);
  FUZZ_CHECK(!kelvado::modifiers_text(bits).empty());
  return 0;
}
