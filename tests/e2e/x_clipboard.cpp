/*
 * Asks the current holder of the CLIPBOARD selection for its text over a short-lived X connection
 * of its own. The holder writes its answer into a property on a throwaway window and announces it
 * with a SelectionNotify event, on which the loop reads the property. Without a display, holder,
 * usable answer or time left, the result is none.
 */
#include "x_clipboard.h"

#include <poll.h>

#include <X11/Xlib.h>

namespace kelvado::e2e {

std::optional<std::string> x_clipboard_text(std::chrono::milliseconds timeout) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom target = XInternAtom(display, "KELVADO_E2E_CLIPBOARD", False);
  std::optional<std::string> text;
  if (XGetSelectionOwner(display, clipboard) != None) {
    XConvertSelection(display, clipboard, utf8, target, window, CurrentTime);
    XFlush(display);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
      XEvent event;
      // Looked for before polling: an event Xlib has already read no longer makes the socket
      // readable.
      if (XCheckTypedWindowEvent(display, window, SelectionNotify, &event)) {
        answered = true;
        // None means that the holder refused the conversion, so waiting longer is pointless.
        if (event.xselection.property == None) break;
        Atom type = None;
        int format = 0;
        unsigned long items = 0, left = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window, target, 0, 1 << 24, True, AnyPropertyType, &type, &format, &items,
                               &left, &data) == Success &&
            data != nullptr) {
          text = std::string(reinterpret_cast<char*>(data), items);
        }
        if (data != nullptr) XFree(data);
      } else {
        // The holder answers through the X server: poll its connection.
        pollfd ready{ConnectionNumber(display), POLLIN, 0};
        (void)poll(&ready, 1, 50);
      }
    }
  }
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  return text;
}

}  // namespace kelvado::e2e
