// The page side of the bridge (bridge.js), embedded when the program is built.
#pragma once

#include <string_view>

namespace kelvado {

// The script's text: a function expression that the shell calls with the page's settings.
std::string_view page_bridge_source();

}  // namespace kelvado
