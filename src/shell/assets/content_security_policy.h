// The content-security policy under which the pages run.
#pragma once

#include <string_view>

namespace kelvado {

// The value of the Content-Security-Policy header the shell attaches to every response of the
// program's origin: scripts, styles, images, fonts and connections only from that origin (the
// pages have no inline scripts and need no eval), no plugins, no framing, no form posts and no
// <base> rewrites. Inline styles stay allowed: the popup's document and the run time's style
// bindings set them.
std::string_view content_security_policy();

}  // namespace kelvado
