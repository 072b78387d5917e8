// The names of the task runtime's types, for headers that declare tasks and executors without
// running or awaiting one: Asio's awaitable costs some 100,000 lines in every source that
// includes it. A source that writes, awaits or spawns a task includes shell/runtime.h, which
// checks that these names are Asio's own.
#pragma once

namespace asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace asio

namespace kelvado {

// A coroutine that runs on the runtime.
template <typename T = void>
using Task = asio::awaitable<T, asio::any_io_executor>;

// Asio gives a task's frame its own operator new and delete: std::aligned_alloc and std::free
// (ASIO_HAS_STD_ALIGNED_ALLOC, stated once for the whole build), a matching pair. GCC 12 takes any
// operator delete for the partner of operator new only: where it inlines the frame's allocation
// into a task and leaves the frame's delete on the task's unwinding path a call, it reports
// -Wmismatched-new-delete on that task although the pair matches (AddressSanitizer, which checks
// every pair at run time, finds none). A task where it does so is put between these two.
#define KELVADO_TASK_FRAME_PAIR_MATCHES_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define KELVADO_TASK_FRAME_PAIR_MATCHES_END _Pragma("GCC diagnostic pop")

}  // namespace kelvado
