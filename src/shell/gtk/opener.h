// The shell opener: hands an address to the desktop's handler for it, after checking it here.
#pragma once

#include <string_view>

#include "common/result.h"

namespace kelvado {

// Whether the opener may open `address`: it begins with "mailto:", "tel:", "http://" or
// "https://" (exact case), followed by a word character (a letter or digit of any script, or
// "_") and at least one more character that is not a line feed. Pure; thread-safe.
bool opener_address_allowed(std::string_view address);

// Opens `address` with the desktop's default handler when the check allows it; the refusal or
// the desktop's error text otherwise. Main thread only.
Status open_address(std::string_view address);

}  // namespace kelvado
