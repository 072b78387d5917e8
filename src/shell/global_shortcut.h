// The global-shortcut service: system-wide key combinations delivered to one handler.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"

namespace kelvado {

// Modifier bits of a shortcut.
enum ShortcutModifier : uint32_t {
  kModifierSuper = 1u << 0,
  kModifierAlt = 1u << 1,
  kModifierControl = 1u << 2,
  kModifierShift = 1u << 3,
};

// A key combination: modifier bits and the key as its W3C code name ("KeyK", "Digit1", "F5",
// "Space", "ArrowUp"...).
struct Shortcut {
  uint32_t modifiers = 0;
  std::string code;
  bool operator==(const Shortcut&) const = default;
};

enum class ShortcutState { Pressed, Released };

// Thread-safe; registrations are carried out on the main thread and callers wait for them.
class GlobalShortcutService {
 public:
  virtual ~GlobalShortcutService() = default;
  // Installs the one handler for every registered shortcut (runs on the main thread).
  virtual Status set_handler(std::function<void(const Shortcut&, ShortcutState)> handler) = 0;
  // Registers a shortcut; the error is the system's refusal text.
  virtual Status register_shortcut(const Shortcut& shortcut) = 0;
  virtual Status unregister_all() = 0;
  // What is registered now, in registration order.
  virtual std::vector<Shortcut> registered() const = 0;
};

}  // namespace kelvado
