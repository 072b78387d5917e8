// System-wide shortcuts as passive key grabs on the X root window. A grab is made once for
// each combination of NumLock and CapsLock, so the shortcut works whatever their state; key
// repeat is ignored (a press counts once until its release).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <mutex>
#include <vector>

#include <gdk/gdk.h>

#include "shell/global_shortcut.h"

namespace kelvado {

class MainThread;

class X11GlobalShortcuts : public GlobalShortcutService {
 public:
  // Starts listening for the grabbed keys of GDK's X display. Main thread.
  static Result<std::unique_ptr<X11GlobalShortcuts>> create(MainThread& main);
  ~X11GlobalShortcuts() override;

  Status set_handler(std::function<void(const Shortcut&, ShortcutState)> handler) override;
  Status register_shortcut(const Shortcut& shortcut) override;
  Status unregister_all() override;
  std::vector<Shortcut> registered() const override;

 private:
  struct Grab {
    Shortcut shortcut;
    unsigned keycode = 0;
    unsigned modifiers = 0;  // X modifier mask
    bool pressed = false;
  };

  explicit X11GlobalShortcuts(MainThread& main);
  Status grab(const Shortcut& shortcut);
  void ungrab(const Grab& grab);
  unsigned keycode_for(const Shortcut& shortcut) const;
  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent* event, gpointer self);

  MainThread& main_;
  void* display_ = nullptr;  // Display*
  unsigned long root_ = 0;   // Window
  unsigned num_lock_mask_ = 0;
  unsigned super_mask_ = 0;
  unsigned alt_mask_ = 0;

  mutable std::mutex mutex_;
  std::vector<Grab> grabs_;  // registration order
  std::function<void(const Shortcut&, ShortcutState)> handler_;
};

// The text of a shortcut for messages, e.g. "Control+Shift+KeyS".
std::string describe_shortcut(const Shortcut& shortcut);

}  // namespace kelvado
