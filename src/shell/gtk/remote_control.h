// A control socket for end-to-end tests and benchmarks: a driver outside the process asks the
// running desktop shell about its windows and tray and runs script in its pages. Not part of
// the shipped program.
//
// Protocol: one JSON object per line each way. Requests carry "id" and "op"; every answer
// carries the same "id" with "ok" true and "value", or "ok" false and "error".
//   {"op":"eval","label":L,"script":S}      S is the body of an async function run in the page
//   {"op":"windows"}                         every window: label, visible, mapped, title, xid,
//                                            position, size (outer), inner (physical), uri
//   {"op":"tray"}                            embedded, area, menu_visible, menu_items, title,
//                                            tooltip, face (image, running, paused, blank)
//   {"op":"emit","event":E,"payload":P}      the core's emit to every page
//   {"op":"build_window","label":L,"page":P} a window outside the program's three
//   {"op":"load_unchecked","label":L,"address":A}  a page of another origin, for refusal tests
//   {"op":"shortcuts"}                       the registered shortcuts
#pragma once

#include <memory>
#include <string>

#include "common/result.h"

namespace kelvado {

class GtkShell;

class RemoteControl {
 public:
  // Listens on the Unix socket `path` (replaced when it exists). Main thread; answers there.
  static Result<std::unique_ptr<RemoteControl>> start(std::shared_ptr<GtkShell> shell, const std::string& path);
  ~RemoteControl();

 private:
  struct Impl;
  explicit RemoteControl(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvado
