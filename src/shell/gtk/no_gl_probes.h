// Start-up of the program's own process without GL. It draws nothing with GL: the page views
// composite nothing and their pages come as images from the web process. Yet opening the
// display (GDK's GLX probe) and making a web context (WebKit's EGL probe) would load Mesa with
// its software rasteriser and LLVM, some 12 MiB of memory of its own and 55 MiB resident.
#pragma once

#include "shell/gtk/environment_change.h"

namespace kelvado {

// While one lives, both probes find no GL: open the display and make the web context within
// it. The environment is put back as it was when it ends, so no web process or launched
// program sees the change; end it before the first page load. Main thread.
class NoGlProbes {
 public:
  NoGlProbes();

 private:
  EnvironmentChange change_;
};

}  // namespace kelvado
