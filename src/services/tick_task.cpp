// The tick task of a clock run and the delayed tray clear that follows it.
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>

#include "config/app_context.h"
#include "services/clock_text.h"
#include "services/notion_writes.h"
#include "services/time_tracker.h"
#include "services/tray_image.h"

namespace kelvado {
namespace {

constexpr std::string_view kTrayId = "main-tray";
constexpr auto kTickPeriod = std::chrono::seconds(1);

// The tick task's wait for its next tick, which the run's stop signal cuts short. The task and
// the watcher of the signal share one strand, so the timer is never touched from two threads
// and a stop that comes between two waits is seen before the next one begins.
struct TickWait {
  explicit TickWait(asio::any_io_executor executor) : timer(std::move(executor)) {}
  asio::steady_timer timer;
  std::atomic<bool> stopped{false};
};

// Waits for the stop signal (sent, or its sender dropped) and wakes the tick task.
Task<void> watch_stop_signal(OneShotReceiver stop_receiver, std::shared_ptr<TickWait> wait) {
  (void)co_await stop_receiver.wait();
  wait->stopped = true;
  wait->timer.cancel();
}

}  // namespace

Task<void> TimeTracker::run_tick_loop(AppHandle app, std::shared_ptr<TrackerLock> tracker, uint64_t run_id,
                                      std::shared_ptr<Display> display, std::shared_ptr<std::atomic<bool>> stop_flag,
                                      OneShotReceiver stop_receiver) {
  const auto executor = co_await asio::this_coro::executor;
  auto wait = std::make_shared<TickWait>(executor);
  spawn_detached(executor, watch_stop_signal(std::move(stop_receiver), wait));
  // The first tick is due at once. A tick that falls due while the task is held up is not
  // skipped: late ticks follow one another until the schedule has caught up.
  auto next_tick = std::chrono::steady_clock::now();
  while (true) {
    if (wait->stopped) break;
    wait->timer.expires_at(next_tick);
    (void)co_await wait->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (wait->stopped) break;  // the run's stop, or its signal dropped
    next_tick += kTickPeriod;

    std::optional<std::string> title;
    {
      auto access = co_await tracker->lock();
      TimeTracker& record = *access;
      // A tick that finds the tracker Idle, or already serving a newer run, ends this run.
      if (record.run_id == run_id && record.status != TimerStatus::Idle) {
        const bool paused = record.status == TimerStatus::Paused;
        if (!paused && record.start_instant) record.elapsed_seconds = seconds_since(*record.start_instant);
        const double elapsed = record.elapsed_seconds;
        title = tray_title_text(elapsed, record.show_seconds_in_menu_bar, paused);
        (void)app->emit_event("timer-tick", serialize_timer_tick(TimerTick{elapsed, clock_text(elapsed), true, paused}));
      }
    }
    if (!title || stop_flag->load()) break;

    auto in_order = co_await display->order.lock();
    if (display->runs_started.load() == run_id && !stop_flag->load()) {
      if (auto tray = app->shell().tray_get(kTrayId)) (void)tray->set_title(std::move(*title));
    }
  }

  auto in_order = co_await display->order.lock();
  if (display->runs_started.load() != run_id) co_return;  // a newer run owns the tray
  auto tray = app->shell().tray_get(kTrayId);
  if (!tray) co_return;
  (void)tray->set_title(std::string());
  if (auto image = builtin_tray_image(tray_icon_png())) (void)tray->set_icon(std::move(*image));
  app->spawn(clear_tray_title_later(std::move(tray), std::move(display), run_id));
}

Task<void> TimeTracker::clear_tray_title_later(std::shared_ptr<TrayIcon> tray, std::shared_ptr<Display> display,
                                               uint64_t run_id) {
  co_await sleep_for(std::chrono::milliseconds(100));
  auto in_order = co_await display->order.lock();
  if (display->runs_started.load() == run_id) (void)tray->set_title(std::string());
}

}  // namespace kelvado
