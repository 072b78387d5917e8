#include "shell/gtk/no_gl_probes.h"

namespace kelvado {

NoGlProbes::NoGlProbes() {
  change_.set("GDK_GL", "disable");
  // No vendor library to be found: libglvnd's EGL gives up without loading Mesa.
  change_.set("__EGL_VENDOR_LIBRARY_DIRS", "/dev/null");
}

}  // namespace kelvado
