// The bench's own look at the X screen, through a connection of its own: which top-level
// windows a process has on the screen, and withdrawing and mapping a window from outside, as
// a window manager's client would see a program hide and show it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace kelvado::bench {

struct ScreenWindow {
  std::uint64_t xid = 0;
  int width = 0;
  int height = 0;
  bool viewable = false;
};

class XScreen {
 public:
  // Opens $DISPLAY; none when it cannot.
  static std::unique_ptr<XScreen> open();
  ~XScreen();

  // The largest client window of process `pid` (by _NET_WM_PID) at least `minimum` pixels
  // wide and high, one on the screen before any other; none when it has none.
  std::optional<ScreenWindow> window_of(pid_t pid, int minimum = 100);
  // Whether `xid` is viewable now.
  bool viewable(std::uint64_t xid);
  // Hides the client window `xid` the way a program hides its own window (withdrawn from the
  // window manager), or maps it again.
  void withdraw(std::uint64_t xid);
  void map(std::uint64_t xid);

 private:
  struct Impl;
  explicit XScreen(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvado::bench
