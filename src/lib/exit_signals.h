// The signals by which a desktop ends a program (SIGTERM at the end of a session, SIGHUP when
// its terminal closes, SIGINT for Ctrl+C), taken as the tray's Quit so that a running clock is
// stopped and written before the process goes.
#pragma once

#include <memory>

#include "shell/app_handle.h"

namespace kelvado {

class ExitSignalWatch {
 public:
  // From now on, SIGTERM, SIGINT and SIGHUP each request a Quit of `app` (request_quit) instead
  // of ending the process. Call once the application is set up.
  explicit ExitSignalWatch(const AppHandle& app);
  // Stops watching; the signals have their default action again.
  ~ExitSignalWatch();
  ExitSignalWatch(const ExitSignalWatch&) = delete;
  ExitSignalWatch& operator=(const ExitSignalWatch&) = delete;

 private:
  struct Watch;
  std::unique_ptr<Watch> watch_;
};

}  // namespace kelvado
