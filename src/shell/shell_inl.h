// Template parts of shell.h.
#pragma once

#include <future>
#include <type_traits>

namespace kelvado {

// Carries the work's result from the main thread back to the blocked caller through a promise and
// its future.
template <typename F>
auto run_on_main_and_wait(Shell& shell, F&& work) -> decltype(work()) {
  using R = decltype(work());
  if (shell.is_main_thread()) return work();
  // Shared because run_on_main takes a std::function, whose callable must be copyable, and a
  // promise only moves.
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  shell.run_on_main([promise, work = std::forward<F>(work)]() mutable {
    if constexpr (std::is_void_v<R>) {
      work();
      promise->set_value();
    } else {
      promise->set_value(work());
    }
  });
  return future.get();
}

}  // namespace kelvado
