// The pictures the tray icon draws itself: the running and paused marks of a clock and the
// transparent picture that keeps the icon's place.
#pragma once

#include <gtk/gtk.h>

#include "shell/tray_look.h"

namespace kelvado {

// The picture of `face` (Running, Paused or Blank), `size` x `size` pixels; a new reference,
// or null for the Image face or a size below one. Any thread (draws no widget).
GdkPixbuf* tray_face_picture(TrayFace face, int size);

}  // namespace kelvado
