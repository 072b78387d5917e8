#include "shell/gtk/environment_change.h"

#include <glib.h>

namespace kelvado {

void EnvironmentChange::set(const char* name, const char* value) {
  const char* before = g_getenv(name);
  saved_.push_back({name, before != nullptr ? std::optional<std::string>(before) : std::nullopt});
  g_setenv(name, value, TRUE);
}

EnvironmentChange::~EnvironmentChange() {
  // Latest first, so a name set twice ends as it was before the first.
  for (auto saved = saved_.rbegin(); saved != saved_.rend(); ++saved) {
    if (saved->before) {
      g_setenv(saved->name, saved->before->c_str(), TRUE);
    } else {
      g_unsetenv(saved->name);
    }
  }
}

}  // namespace kelvado
