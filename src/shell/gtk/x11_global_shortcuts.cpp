/*
 * Turns shortcuts into passive key grabs on the X root window, and the key events they bring back
 * into calls of one handler. create reads the modifier masks and then installs an event filter;
 * register_shortcut goes through main_ to grab, which finds the key code, grabs it under four lock
 * states and records it in grabs_. The filter matches root-window key events against that list and
 * reports presses and releases. mutex_ guards grabs_ and handler_, and is held neither across X
 * calls nor while the handler runs.
 */
#include "shell/gtk/x11_global_shortcuts.h"

#include <array>
#include <cstring>
#include <string>

#include "shell/gtk/key_codes.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/x11_headers.h"

namespace kelvado {

namespace {

Display* x_display(void* display) { return static_cast<Display*>(display); }

// The modifier bit (Mod1..Mod5, Shift, Lock, Control) that holds `keysym`, or 0.
unsigned modifier_mask_of(Display* display, KeySym keysym) {
  const KeyCode wanted = XKeysymToKeycode(display, keysym);
  // Code 0 also fills the unused slots of the modifier map, so a search for it would match an
  // empty slot.
  if (wanted == 0) return 0;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (map == nullptr) return 0;
  unsigned mask = 0;
  for (int modifier = 0; modifier < 8 && mask == 0; ++modifier) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      // The map is eight rows of max_keypermod codes in the order Shift, Lock, Control, Mod1 to
      // Mod5, so the row number is the bit number. A key found in row 4 gives 1 << 4 = 16, which
      // is Mod2Mask.
      if (map->modifiermap[modifier * map->max_keypermod + k] == wanted) {
        mask = 1u << modifier;
        break;
      }
    }
  }
  XFreeModifiermap(map);
  return mask;
}

// The X key code whose XKB name is `name` in the server's keymap, or 0.
unsigned keycode_by_xkb_name(Display* display, std::string_view name) {
  // With a mask of 0 this brings the key code range but no map parts; the names are fetched
  // separately below.
  XkbDescPtr keyboard = XkbGetMap(display, 0, XkbUseCoreKbd);
  if (keyboard == nullptr) return 0;
  unsigned found = 0;
  if (XkbGetNames(display, XkbKeyNamesMask, keyboard) == Success && keyboard->names != nullptr &&
      keyboard->names->keys != nullptr) {
    for (int code = keyboard->min_key_code; code <= keyboard->max_key_code && found == 0; ++code) {
      const char* key_name = keyboard->names->keys[code].name;
      // A name of four characters, such as AC01, fills its field with no terminating NUL, so the
      // length must be bounded.
      const std::string_view candidate(key_name, strnlen(key_name, XkbKeyNameLength));
      if (candidate == name) found = static_cast<unsigned>(code);
    }
  }
  XkbFreeKeyboard(keyboard, 0, True);
  return found;
}

}  // namespace

std::string describe_shortcut(const Shortcut& shortcut) {
  std::string text;
  if (shortcut.modifiers & kModifierSuper) text += "Super+";
  if (shortcut.modifiers & kModifierAlt) text += "Alt+";
  if (shortcut.modifiers & kModifierControl) text += "Control+";
  if (shortcut.modifiers & kModifierShift) text += "Shift+";
  return text + shortcut.code;
}

X11GlobalShortcuts::X11GlobalShortcuts(MainThread& main) : main_(main) {}

Result<std::unique_ptr<X11GlobalShortcuts>> X11GlobalShortcuts::create(MainThread& main) {
  GdkDisplay* gdk_display = gdk_display_get_default();
  // On another backend, such as Wayland, there is no Xlib display behind the GdkDisplay to cast
  // to.
  if (gdk_display == nullptr || !GDK_IS_X11_DISPLAY(gdk_display)) {
    return Error("Global shortcuts need an X11 display");
  }
  std::unique_ptr<X11GlobalShortcuts> service(new X11GlobalShortcuts(main));
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
  service->display_ = display;
  service->root_ = DefaultRootWindow(display);
  service->num_lock_mask_ = modifier_mask_of(display, XK_Num_Lock);
  // The usual layout stands in when the modifier map has no such key: Mod2 here, Mod4 for Super
  // and Mod1 for Alt below.
  if (service->num_lock_mask_ == 0) service->num_lock_mask_ = Mod2Mask;
  service->super_mask_ = modifier_mask_of(display, XK_Super_L);
  if (service->super_mask_ == 0) service->super_mask_ = Mod4Mask;
  service->alt_mask_ = modifier_mask_of(display, XK_Alt_L);
  if (service->alt_mask_ == 0) service->alt_mask_ = Mod1Mask;
  // A held key then sends its presses without the release in between, which tells repeats
  // from new presses.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(display, True, &supported);
  // A null window makes the filter see events of all windows, the root's included. It receives the
  // object's raw address, which stays the same when the unique_ptr moves to the caller.
  gdk_window_add_filter(nullptr, &X11GlobalShortcuts::filter, service.get());
  return service;
}

X11GlobalShortcuts::~X11GlobalShortcuts() {
  // Runs at the program's end only; the grabs go with the X connection.
  if (main_.is_current()) gdk_window_remove_filter(nullptr, &X11GlobalShortcuts::filter, this);
}

Status X11GlobalShortcuts::set_handler(std::function<void(const Shortcut&, ShortcutState)> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
  return {};
}

Status X11GlobalShortcuts::register_shortcut(const Shortcut& shortcut) {
  return main_.query<void>([this, shortcut]() -> Status { return grab(shortcut); });
}

Status X11GlobalShortcuts::unregister_all() {
  return main_.query<void>([this]() -> Status {
    std::vector<Grab> grabs;
    {
      // Swapping the list out under the lock empties it at once for the filter and registered(),
      // and leaves the X calls to run without the mutex.
      std::lock_guard lock(mutex_);
      grabs.swap(grabs_);
    }
    for (const Grab& grab : grabs) ungrab(grab);
    return {};
  });
}

std::vector<Shortcut> X11GlobalShortcuts::registered() const {
  std::lock_guard lock(mutex_);
  std::vector<Shortcut> shortcuts;
  for (const Grab& grab : grabs_) shortcuts.push_back(grab.shortcut);
  return shortcuts;
}

unsigned X11GlobalShortcuts::keycode_for(const Shortcut& shortcut) const {
  std::optional<PhysicalKey> key = physical_key_for_code(shortcut.code);
  if (!key) return 0;
  Display* display = x_display(display_);
  // The name lookup follows the server's own keymap, so it comes before the table's fixed code.
  // That code serves only inside the server's key code range, as XGrabKey answers BadValue outside
  // it.
  if (unsigned code = keycode_by_xkb_name(display, key->xkb_name); code != 0) return code;
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(display, &min_code, &max_code);
  if (static_cast<int>(key->evdev_keycode) >= min_code && static_cast<int>(key->evdev_keycode) <= max_code) {
    return key->evdev_keycode;
  }
  return 0;
}

Status X11GlobalShortcuts::grab(const Shortcut& shortcut) {
  const std::string name = describe_shortcut(shortcut);
  {
    std::lock_guard lock(mutex_);
    for (const Grab& held : grabs_) {
      if (held.shortcut == shortcut) return Error("The shortcut " + name + " is already registered");
    }
  }
  Grab grab;
  grab.shortcut = shortcut;
  grab.keycode = keycode_for(shortcut);
  // Key code 0 is AnyKey to XGrabKey: passed on, it would grab the whole keyboard for these
  // modifiers.
  if (grab.keycode == 0) return Error("The key " + shortcut.code + " has no key on this keyboard");
  if (shortcut.modifiers & kModifierSuper) grab.modifiers |= super_mask_;
  if (shortcut.modifiers & kModifierAlt) grab.modifiers |= alt_mask_;
  if (shortcut.modifiers & kModifierControl) grab.modifiers |= ControlMask;
  if (shortcut.modifiers & kModifierShift) grab.modifiers |= ShiftMask;

  // The X server refuses a grab that another client holds with BadAccess, reported
  // asynchronously: GDK's error trap synchronises and hands the error back.
  GdkDisplay* gdk_display = gdk_display_get_default();
  Display* display = x_display(display_);
  // A passive grab matches the modifier state exactly, so each lock state needs its own.
  // Control+Shift is 4 | 1 = 5; with Lock as 2 and NumLock on Mod2 as 16, the grabs are for 5, 7,
  // 21 and 23.
  const std::array<unsigned, 4> locks = {0u, LockMask, num_lock_mask_, LockMask | num_lock_mask_};
  gdk_x11_display_error_trap_push(gdk_display);
  for (unsigned lock_state : locks) {
    // With owner_events False the events are reported against the root window, which is what the
    // filter tests for. The async modes keep the keyboard and pointer running during the grab.
    XGrabKey(display, static_cast<int>(grab.keycode), grab.modifiers | lock_state, root_, False,
             GrabModeAsync, GrabModeAsync);
  }
  const int error = gdk_x11_display_error_trap_pop(gdk_display);
  if (error != 0) {
    ungrab(grab);  // whichever of the four combinations did succeed
    if (error == BadAccess) {
      return Error("The shortcut " + name + " is already taken by another program");
    }
    return Error("The X server refused the shortcut " + name + " (error " + std::to_string(error) + ")");
  }
  // Recorded only after all four grabs succeeded, so a refused shortcut never shows in
  // registered().
  std::lock_guard lock(mutex_);
  grabs_.push_back(grab);
  return {};
}

void X11GlobalShortcuts::ungrab(const Grab& grab) {
  GdkDisplay* gdk_display = gdk_display_get_default();
  Display* display = x_display(display_);
  // These must be the same four combinations that grab uses, or some would stay held.
  const std::array<unsigned, 4> locks = {0u, LockMask, num_lock_mask_, LockMask | num_lock_mask_};
  gdk_x11_display_error_trap_push(gdk_display);
  for (unsigned lock_state : locks) {
    XUngrabKey(display, static_cast<int>(grab.keycode), grab.modifiers | lock_state, root_);
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
}

GdkFilterReturn X11GlobalShortcuts::filter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  auto* service = static_cast<X11GlobalShortcuts*>(self);
  auto* event = static_cast<XEvent*>(xevent);
  if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
  const XKeyEvent& key = event->xkey;
  if (key.window != service->root_) return GDK_FILTER_CONTINUE;
  // Lock and NumLock are left out, so state 21 (Control+Shift with NumLock as 16) masks down to 5
  // and equals the stored modifiers.
  const unsigned relevant = ShiftMask | ControlMask | service->alt_mask_ | service->super_mask_;
  std::optional<Shortcut> fired;
  ShortcutState state = ShortcutState::Pressed;
  std::function<void(const Shortcut&, ShortcutState)> handler;
  {
    std::lock_guard lock(service->mutex_);
    for (Grab& grab : service->grabs_) {
      if (grab.keycode != key.keycode) continue;
      if (event->type == KeyPress) {
        if ((key.state & relevant) != grab.modifiers) continue;
        // Relies on the detectable auto-repeat set in create: otherwise the releases between
        // repeats would clear pressed and each repeat would count as a new press.
        if (grab.pressed) return GDK_FILTER_REMOVE;  // a repeat of the held key
        grab.pressed = true;
        state = ShortcutState::Pressed;
      } else {
        // The modifiers may have been let go first: the release ends whichever press it ends.
        if (!grab.pressed) continue;
        grab.pressed = false;
        state = ShortcutState::Released;
      }
      fired = grab.shortcut;
      // Copied so that the call happens after the lock is gone; the handler can then call
      // registered() or set_handler, which take the same mutex.
      handler = service->handler_;
      break;
    }
  }
  if (!fired) return GDK_FILTER_CONTINUE;
  if (handler) handler(*fired, state);
  return GDK_FILTER_REMOVE;
}

}  // namespace kelvado
