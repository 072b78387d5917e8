/*
 * Returns one fixed policy; its adjacent literals join into a single string, hence the space
 * ending each earlier piece.
 */
#include "shell/assets/content_security_policy.h"

namespace kelvado {

std::string_view content_security_policy() {
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data:; font-src 'self' data:; connect-src 'self'; object-src 'none'; "
         "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace kelvado
