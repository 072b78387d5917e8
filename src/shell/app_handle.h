// The name of the application handle, for headers that pass it on without reaching into the
// application (shell/app.h, which brings the task runtime with it).
#pragma once

#include <memory>

namespace kelvado {

class App;

// How commands, handlers and tasks hold the application.
using AppHandle = std::shared_ptr<App>;

}  // namespace kelvado
