// GDK's X11 backend and Xlib, included last in a source file: Xlib defines `Status` as a
// macro, which would otherwise replace the shell's own Status type.
#pragma once

#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XInput2.h>

#undef Status
