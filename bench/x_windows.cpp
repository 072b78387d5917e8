/*
 * Finds a process's window by walking the X window tree and comparing each window's _NET_WM_PID
 * with the pid asked for, then lets the caller query, withdraw or map it by its id. One display
 * connection, opened first and closed with the object, serves every call. Windows belong to other
 * programs and can vanish at any moment, so a failed request counts as "not there" and the search
 * goes on.
 */
#include "x_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <functional>
#include <utility>

namespace kelvado::bench {

struct XScreen::Impl {
  Display* display = nullptr;
  Atom pid_atom = None;

  std::optional<long> cardinal(Window window, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // A window without the property still gives Success, but with null data, so both are tested
    // before the value is read.
    if (XGetWindowProperty(display, window, property, 0, 1, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success || data == nullptr) {
      return std::nullopt;
    }
    std::optional<long> value;
    // Xlib hands format 32 items over as C longs, even where a long has 64 bits, so the cast is to
    // long and not to a 32-bit type.
    if (count == 1 && format == 32) value = *reinterpret_cast<long*>(data);
    XFree(data);
    return value;
  }

  // Every window two levels below the root (the window manager's frames and what they hold)
  // and the root's own children.
  void each_window(const std::function<void(Window)>& visit) {
    std::function<void(Window, int)> walk = [&](Window parent, int depth) {
      Window root = None, up = None;
      Window* children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(display, parent, &root, &up, &children, &count) == 0) return;
      for (unsigned int i = 0; i < count; ++i) {
        visit(children[i]);
        // The root is walked at depth 0, so visits reach its children, grandchildren and
        // great-grandchildren and stop there.
        if (depth < 2) walk(children[i], depth + 1);
      }
      if (children != nullptr) XFree(children);
    };
    walk(DefaultRootWindow(display), 0);
  }
};

namespace {

// Windows vanish between listing and asking; that is no error for the bench.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::unique_ptr<XScreen> XScreen::open() {
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(nullptr);
  if (impl->display == nullptr) return nullptr;
  // Xlib's default handler ends the process on a protocol error such as BadWindow. This one is set
  // for the whole process, not just for this display, and leaves the failure to the return values.
  XSetErrorHandler(ignore_errors);
  impl->pid_atom = XInternAtom(impl->display, "_NET_WM_PID", False);
  return std::unique_ptr<XScreen>(new XScreen(std::move(impl)));
}

XScreen::XScreen(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

XScreen::~XScreen() {
  if (impl_->display != nullptr) XCloseDisplay(impl_->display);
}

std::optional<ScreenWindow> XScreen::window_of(pid_t pid, int minimum) {
  std::optional<ScreenWindow> best;
  impl_->each_window([&](Window window) {
    auto owner = impl_->cardinal(window, impl_->pid_atom);
    if (!owner || *owner != pid) return;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(impl_->display, window, &attributes) == 0) return;
    if (attributes.width < minimum || attributes.height < minimum) return;
    // Pairs compare viewability first: a viewable 200x100 window beats a hidden 800x600 one. On a
    // tie the window found earlier stays.
    const ScreenWindow found{window, attributes.width, attributes.height, attributes.map_state == IsViewable};
    // A window on the screen before one that is not, then the larger.
    if (best && std::pair(best->viewable, best->width * best->height) >= std::pair(found.viewable, found.width * found.height)) {
      return;
    }
    best = found;
  });
  return best;
}

bool XScreen::viewable(std::uint64_t xid) {
  XWindowAttributes attributes;
  if (XGetWindowAttributes(impl_->display, static_cast<Window>(xid), &attributes) == 0) return false;
  return attributes.map_state == IsViewable;
}

void XScreen::withdraw(std::uint64_t xid) {
  XWithdrawWindow(impl_->display, static_cast<Window>(xid), DefaultScreen(impl_->display));
  // Xlib buffers requests; without the flush this one could wait in the client until a later call
  // sends it.
  XFlush(impl_->display);
}

void XScreen::map(std::uint64_t xid) {
  XMapWindow(impl_->display, static_cast<Window>(xid));
  XFlush(impl_->display);
}

}  // namespace kelvado::bench
