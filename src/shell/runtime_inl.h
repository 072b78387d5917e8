// Template parts of runtime.h.
#pragma once

#include <exception>
#include <future>

namespace kelvado {

// Lets a plain thread wait for a coroutine: the completion handler moves the task's value or
// exception into a promise whose future blocks the caller.
template <typename T>
T block_on(Runtime& runtime, Task<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(runtime.task_executor(), std::move(task),
                 [&promise](std::exception_ptr error, auto... value) {
                   if (error) {
                     promise.set_exception(error);
                   } else {
                     // A Task<void> completes with the exception pointer alone, so the pack is
                     // empty and set_value() takes nothing.
                     if constexpr (sizeof...(value) == 0) {
                       promise.set_value();
                     } else {
                       promise.set_value(std::move(value)...);
                     }
                   }
                 });
  return future.get();
}

}  // namespace kelvado
