// The tick task of a clock run and the delayed tray clear that follows it.
#include <asio/this_coro.hpp>

#include <utility>

#include "common/timings.h"
#include "config/app_context.h"
#include "shell/runtime.h"
#include "tracker/clock_text.h"
#include "tracker/tracker_clock.h"
#include "tracker/tray_image.h"
#include "shell/app.h"

namespace kelvado {
namespace {

constexpr std::string_view kTrayId = "main-tray";
using timings::kTickPeriod;

}  // namespace

Task<void> run_tick_loop(AppHandle app, std::shared_ptr<TrackerLock> tracker, uint64_t run_id,
                         std::shared_ptr<ClockDisplay> display, std::shared_ptr<std::atomic<bool>> stop_flag,
                         OneShotReceiver stop_receiver) {
  Interval interval(co_await asio::this_coro::executor, kTickPeriod);
  // The title this loop last gave the tray: one that has not changed (without seconds it changes
  // once a minute) is not sent to the desktop again.
  std::optional<std::string> shown_title;
  // The first tick is due at once; the run's stop signal (sent, or its sender dropped) ends the
  // wait for the next one.
  while (co_await tick_unless_stopped(interval, stop_receiver)) {
    std::optional<std::string> title;
    {
      auto access = co_await tracker->lock();
      TimeTracker::Clock& record = access.clock();
      // A tick that finds the tracker Idle, or already serving a newer run, ends this run.
      if (record.run_id == run_id && record.status != TimerStatus::Idle) {
        const bool paused = record.status == TimerStatus::Paused;
        if (!paused && record.start_instant) record.elapsed_seconds = seconds_since(*record.start_instant);
        const double elapsed = record.elapsed_seconds;
        TimerTick tick{elapsed, clock_text(elapsed), true, paused};
        title = tray_title_text(tick.formatted_time, record.show_seconds_in_menu_bar, paused);
        (void)app->emit_event(kTimerTickEvent, serialize_timer_tick(tick));
      }
    }
    if (!title || stop_flag->load()) break;

    if (title == shown_title) continue;
    auto in_order = co_await display->order.lock();
    if (display->runs_started.load() == run_id && !stop_flag->load()) {
      if (auto tray = app->shell().tray_get(kTrayId); tray && tray->set_title(*title)) shown_title = std::move(title);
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

Task<void> clear_tray_title_later(std::shared_ptr<TrayIcon> tray, std::shared_ptr<ClockDisplay> display,
                                  uint64_t run_id) {
  co_await sleep_for(timings::kTrayTitleClearDelay);
  auto in_order = co_await display->order.lock();
  if (display->runs_started.load() == run_id) (void)tray->set_title(std::string());
}

}  // namespace kelvado
