#include "shell/gtk/no_gl_probes.h"

#include <glib.h>

namespace kelvado {

namespace {

std::optional<std::string> current(const char* name) {
  if (const char* value = g_getenv(name)) return std::string(value);
  return std::nullopt;
}

void restore(const char* name, const std::optional<std::string>& before) {
  if (before) {
    g_setenv(name, before->c_str(), TRUE);
  } else {
    g_unsetenv(name);
  }
}

}  // namespace

NoGlProbes::NoGlProbes()
    : gdk_gl_{"GDK_GL", current("GDK_GL")}, egl_vendors_{"__EGL_VENDOR_LIBRARY_DIRS", current("__EGL_VENDOR_LIBRARY_DIRS")} {
  g_setenv(gdk_gl_.name, "disable", TRUE);
  // No vendor library to be found: libglvnd's EGL gives up without loading Mesa.
  g_setenv(egl_vendors_.name, "/dev/null", TRUE);
}

NoGlProbes::~NoGlProbes() {
  restore(gdk_gl_.name, gdk_gl_.before);
  restore(egl_vendors_.name, egl_vendors_.before);
}

}  // namespace kelvado
