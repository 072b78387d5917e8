#include "commands/global_shortcut.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "commands/settings_commands.h"
#include "common/output.h"
#include "shell/app_local.h"
#include "commands/command_args.h"
#include "shell/app.h"
#include "shell/invocation.h"
#include "shell/runtime.h"
#include "shell/store.h"
#include "state/app_settings.h"
#include "commands/popup_toggle.h"

namespace kelvado {
namespace {

// The key names after upper-casing, and the code names they stand for.
const std::map<std::string, std::string, std::less<>>& key_codes() {
  static const auto* table = [] {
    auto* codes = new std::map<std::string, std::string, std::less<>>;
    for (char digit = '0'; digit <= '9'; ++digit) (*codes)[std::string(1, digit)] = std::string("Digit") + digit;
    for (char letter = 'A'; letter <= 'Z'; ++letter) (*codes)[std::string(1, letter)] = std::string("Key") + letter;
    const std::pair<const char*, const char*> named[] = {
        {",", "Comma"},          {"-", "Minus"},           {".", "Period"},       {"/", "Slash"},
        {";", "Semicolon"},      {"=", "Equal"},           {"[", "BracketLeft"},  {"\\", "Backslash"},
        {"]", "BracketRight"},   {"`", "Backquote"},       {"TAB", "Tab"},        {"COMMA", "Comma"},
        {"SLASH", "Slash"},      {"MINUS", "Minus"},       {"EQUAL", "Equal"},    {"SPACE", "Space"},
        {"ENTER", "Enter"},      {"PERIOD", "Period"},     {"SEMICOLON", "Semicolon"},
        {"BACKSLASH", "Backslash"}, {"BACKQUOTE", "Backquote"}, {"BRACKETLEFT", "BracketLeft"},
        {"BRACKETRIGHT", "BracketRight"},
    };
    for (const auto& [name, code] : named) (*codes)[name] = code;
    return codes;
  }();
  return *table;
}

// The characters outside ASCII whose Unicode upper case is made of ASCII letters only; every
// other character outside ASCII stays outside it and so can never name a key.
std::optional<std::string_view> ascii_upper_case_of(char32_t character) {
  switch (character) {
    case 0x00DF: return "SS";   // sharp s
    case 0x0131: return "I";    // dotless i
    case 0x017F: return "S";    // long s
    case 0xFB00: return "FF";
    case 0xFB01: return "FI";
    case 0xFB02: return "FL";
    case 0xFB03: return "FFI";
    case 0xFB04: return "FFL";
    case 0xFB05: return "ST";
    case 0xFB06: return "ST";
    default: return std::nullopt;
  }
}

// The name upper-cased, or none when it holds a character that cannot become ASCII (or is not
// UTF-8 at all): such a name matches no key.
std::optional<std::string> ascii_upper_case(std::string_view name) {
  std::string upper;
  for (std::size_t i = 0; i < name.size();) {
    const auto lead = static_cast<unsigned char>(name[i]);
    if (lead < 0x80) {
      upper += static_cast<char>(lead >= 'a' && lead <= 'z' ? lead - 'a' + 'A' : lead);
      ++i;
      continue;
    }
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || i + length > name.size()) return std::nullopt;
    char32_t character = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(name[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      character = (character << 6) | (next & 0x3F);
    }
    constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (character < kSmallest[length]) return std::nullopt;  // an overlong form is no UTF-8
    auto ascii = ascii_upper_case_of(character);
    if (!ascii) return std::nullopt;
    upper += *ascii;
    i += length;
  }
  return upper;
}

// A list of names as the diagnostic line shows it: ["CmdOrCtrl", "Shift"], each name quoted
// with its quotes, backslashes and control characters escaped.
std::string name_list_text(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += '"';
    for (const char c : names[i]) {
      const auto byte = static_cast<unsigned char>(c);
      switch (c) {
        case '"': text += "\\\""; break;
        case '\\': text += "\\\\"; break;
        case '\n': text += "\\n"; break;
        case '\r': text += "\\r"; break;
        case '\t': text += "\\t"; break;
        case '\0': text += "\\0"; break;
        default:
          if (byte < 0x20 || byte == 0x7F) {
            char escaped[16];
            std::snprintf(escaped, sizeof escaped, "\\u{%x}", byte);
            text += escaped;
          } else {
            text += c;
          }
      }
    }
    text += '"';
  }
  return text + "]";
}

// The order of "update_global_shortcut" calls: the newest applied invocation. Only the main
// thread reads or writes it.
struct ShortcutUpdateOrder {
  uint64_t newest_applied = 0;
};

}  // namespace

std::optional<std::string> parse_key_code(std::string_view name) {
  auto upper = ascii_upper_case(name);
  if (!upper) return std::nullopt;
  const auto& codes = key_codes();
  auto found = codes.find(*upper);
  if (found == codes.end()) return std::nullopt;
  return found->second;
}

uint32_t parse_modifiers(const std::vector<std::string>& names) {
  uint32_t modifiers = 0;
  for (const std::string& name : names) {
    if (name == "Cmd" || name == "Meta" || name == "Super") {
      modifiers |= kModifierSuper;
    } else if (name == "Alt" || name == "Option") {
      modifiers |= kModifierAlt;
    } else if (name == "Ctrl" || name == "Control" || name == "CmdOrCtrl") {
      modifiers |= kModifierControl;
    } else if (name == "Shift") {
      modifiers |= kModifierShift;
    }
  }
  return modifiers;
}

std::string modifiers_text(uint32_t modifiers) {
  std::string text;
  const std::pair<uint32_t, const char*> names[] = {
      {kModifierSuper, "SUPER"}, {kModifierAlt, "ALT"}, {kModifierControl, "CONTROL"}, {kModifierShift, "SHIFT"}};
  for (const auto& [bit, name] : names) {
    if ((modifiers & bit) == 0) continue;
    if (!text.empty()) text += " | ";
    text += name;
  }
  return text.empty() ? "NONE" : text;
}

Status setup_global_shortcut(const AppHandle& app) {
  auto store = app->store_open(kSettingsStoreName);
  if (!store) return Error(store.error());

  std::optional<Shortcut> shortcut;
  if (auto stored = (*store)->get("start_tracking_shortcut")) {
    if (auto config = shortcut_config_from_value(*stored)) {
      if (auto code = parse_key_code(config->key)) shortcut = Shortcut{parse_modifiers(config->modifiers), *code};
    }
  }

  auto service = app->shell().global_shortcut();
  if (!service) return Error(service.error());
  std::weak_ptr<App> weak = app;  // the service belongs to the application: hold it weakly
  if (auto installed = (*service)->set_handler([weak](const Shortcut& pressed, ShortcutState state) {
        if (auto app = weak.lock()) on_global_shortcut(app, pressed, state);
      });
      !installed) {
    return installed;
  }
  // A combination held by another program leaves the program without a shortcut, not unstarted.
  if (shortcut) (void)(*service)->register_shortcut(*shortcut);
  return {};
}

void on_global_shortcut(const AppHandle& app, const Shortcut& shortcut, ShortcutState state) {
  // Releases come from a thread of the service's own; only presses toggle.
  if (state == ShortcutState::Pressed) toggle_popup_window(app);
}

Task<CommandResult> update_global_shortcut(AppHandle app, const Invocation& invocation) {
  auto key = arg_string(invocation, "key");
  if (!key) co_return Error(key.error());
  auto modifier_names = arg_string_list(invocation, "modifiers");
  if (!modifier_names) co_return Error(modifier_names.error());

  print_line("[shortcut] update_global_shortcut called: key=" + *key + ", modifiers=" + name_list_text(*modifier_names));

  auto service = app->shell().global_shortcut();
  if (!service) co_return Error(service.error());
  auto order = app_local<ShortcutUpdateOrder>(app);
  const uint64_t sequence = invocation.sequence;

  // Unregistering and registering run as one step on the main thread, so two updates never
  // interleave; an update invoked before one already applied changes nothing, so the last
  // invoked update decides what stays registered.
  CommandResult result = run_on_main_and_wait(app->shell(), [&]() -> CommandResult {
    const bool superseded = sequence != 0 && sequence < order->newest_applied;
    if (!superseded) {
      order->newest_applied = std::max(order->newest_applied, sequence);
      (void)(*service)->unregister_all();
    }
    auto code = parse_key_code(*key);
    if (!code) {
      print_line("[shortcut] Failed to parse key code: " + *key);
      return Error("Unknown key: " + *key);
    }
    if (superseded) return std::string("null");
    const uint32_t modifiers = parse_modifiers(*modifier_names);
    print_line("[shortcut] Registering shortcut: " + *code + " with mods " + modifiers_text(modifiers));
    if (auto registered = (*service)->register_shortcut(Shortcut{modifiers, *code}); !registered) {
      print_line("[shortcut] Failed to register: " + registered.error());
      return Error(registered.error());
    }
    print_line("[shortcut] Successfully registered");
    return std::string("null");
  });
  co_return result;
}

}  // namespace kelvado
