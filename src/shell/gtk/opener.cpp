/*
 * Tests an address against a few prefixes and the two characters after them, then has GIO start
 * the desktop's default handler for it. The launch runs the test itself, so a refused address does
 * not reach the desktop.
 */
#include "shell/gtk/opener.h"

#include <array>
#include <string>

#include <gio/gio.h>

namespace kelvado {

namespace {

constexpr std::array<std::string_view, 4> kOpenablePrefixes = {"mailto:", "tel:", "http://",
                                                               "https://"};

// A word character as a Unicode-aware pattern engine counts it: letters, marks, decimal and
// letter numbers, connector punctuation (the underscore among them) and the two joiners.
bool is_word_character(gunichar c) {
  // Unicode counts the joiners as format characters, which the switch below would turn down.
  if (c == 0x200C || c == 0x200D) return true;
  switch (g_unichar_type(c)) {
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_OTHER_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_CONNECT_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool opener_address_allowed(std::string_view address) {
  // This must come first: the GLib calls below read a character without checking its bytes.
  if (!g_utf8_validate(address.data(), static_cast<gssize>(address.size()), nullptr)) return false;
  for (std::string_view prefix : kOpenablePrefixes) {
    if (!address.starts_with(prefix)) continue;
    std::string_view rest = address.substr(prefix.size());
    if (rest.empty()) return false;
    gunichar first = g_utf8_get_char(rest.data());
    if (!is_word_character(first)) return false;
    const char* next = g_utf8_next_char(rest.data());
    auto offset = static_cast<std::size_t>(next - rest.data());
    // The offset is the first character's length in bytes. "tel:12" gives 1 of 2 bytes and passes;
    // "tel:é" gives 2 of 2 and fails, having no second character.
    return offset < rest.size() && rest[offset] != '\n';
  }
  return false;
}

Status open_address(std::string_view address) {
  if (!opener_address_allowed(address)) {
    return Error("Not allowed to open " + std::string(address));
  }
  // GLib wants a terminating zero, which a view need not have.
  std::string uri(address);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error != nullptr ? error->message : "Failed to open " + uri;
    g_clear_error(&error);
    return Error(text);
  }
  return {};
}

}  // namespace kelvado
