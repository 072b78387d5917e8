// The timer commands: "timer_start", "timer_stop", "timer_pause", "timer_resume",
// "timer_get_state" and "timer_update_show_seconds".
#include <utility>

#include "commands/command_entry.h"
#include "common/json_text.h"
#include "common/output.h"
#include "commands/command_args.h"
#include "shell/runtime.h"
#include "tracker/time_tracker.h"
#include "app/app_state.h"

namespace kelvado {
namespace {

// Moves a read argument into `out`; the reading error otherwise.
template <typename T>
Status take(Result<T> read, T& out) {
  // On a failed read `out` keeps what it held, so a caller has to look at the status before it
  // relies on the field.
  if (!read) return Error(read.error());
  out = std::move(*read);
  return {};
}

// The page's arguments of "timer_start", in reading order; the first that cannot be read ends
// the reading with its error.
Result<StartSettings> read_start_settings(const Invocation& invocation) {
  StartSettings settings;
  // Read into an optional first, since the field it ends up in is given a plain value and an
  // absent argument has to be told apart from false.
  std::optional<bool> show_seconds;
  Status read = take(arg_optional_task(invocation, "task"), settings.task);
  // From here on each read runs only while `read` still holds success, so the first failure skips
  // the rest and its error is the one returned below. If "defaultTitle" cannot be read, for
  // example, "databaseId" and what follows are not looked at. A new argument must keep the `if
  // (read)` guard, or a later success would overwrite an earlier error.
  if (read) read = take(arg_optional_string(invocation, "description"), settings.description);
  if (read) read = take(arg_string(invocation, "defaultTitle"), settings.default_title);
  if (read) read = take(arg_string(invocation, "databaseId"), settings.mapping.database_id);
  if (read) read = take(arg_optional_string(invocation, "startTimeProp"), settings.mapping.start_time_prop);
  if (read) read = take(arg_optional_string(invocation, "taskProp"), settings.mapping.task_prop);
  if (read) read = take(arg_optional_string(invocation, "personProp"), settings.mapping.person_prop);
  if (read) read = take(arg_optional_string(invocation, "personId"), settings.mapping.person_id);
  if (read) read = take(arg_optional_string(invocation, "statusProp"), settings.mapping.status_prop);
  if (read) read = take(arg_optional_string(invocation, "statusPropType"), settings.mapping.status_prop_type);
  if (read) read = take(arg_optional_string(invocation, "statusRunning"), settings.mapping.status_running);
  if (read) read = take(arg_optional_string(invocation, "statusStopped"), settings.mapping.status_stopped);
  if (read) read = take(arg_optional_bool(invocation, "showSecondsInMenuBar"), show_seconds);
  if (!read) return Error(read.error());
  // An absent argument counts as true; an explicit false stays false.
  settings.show_seconds_in_menu_bar = show_seconds.value_or(true);
  return settings;
}

KELVADO_TASK_FRAME_PAIR_MATCHES_BEGIN
Task<CommandResult> timer_start(AppHandle app, const Invocation& invocation) {
  // The state is looked up before the arguments, so when both would fail the caller gets the
  // state's error.
  auto state = arg_state(app, invocation);
  if (!state) co_return Error(state.error());
  auto settings = read_start_settings(invocation);
  if (!settings) co_return Error(settings.error());

  // Printed before the start call because that call moves the settings away; their strings must
  // not be read after it.
  print_line("[timer_start] Called! db=" + settings->mapping.database_id +
             ", person_id=" + debug_optional_text(settings->mapping.person_id) +
             ", status_prop=" + debug_optional_text(settings->mapping.status_prop) +
             ", status_running=" + debug_optional_text(settings->mapping.status_running) +
             ", status_stopped=" + debug_optional_text(settings->mapping.status_stopped));
  // Everything needed from `invocation` has been copied into `settings` by now, and nothing reads
  // it after this await.
  auto started = co_await TimeTracker::start((*state)->time_tracker, app, std::move(*settings),
                                             (*state)->notion_service);
  if (!started) co_return Error(started.error());
  co_return std::string("null");
}
KELVADO_TASK_FRAME_PAIR_MATCHES_END

Task<CommandResult> timer_stop(AppHandle app, const Invocation& invocation) {
  auto state = arg_state(app, invocation);
  if (!state) co_return Error(state.error());
  // Two levels: the outer result says whether the argument could be read, the inner optional
  // whether there is a value. Only a failed read ends the command; an empty optional is handed on
  // to the tracker.
  auto end_time_prop = arg_optional_string(invocation, "endTimeProp");
  if (!end_time_prop) co_return Error(end_time_prop.error());
  auto stopped = co_await TimeTracker::stop((*state)->time_tracker, app, (*state)->notion_service,
                                            std::move(*end_time_prop));
  if (!stopped) co_return Error(stopped.error());
  // Answers with the timer state that the stop call gave back, where start, pause and resume
  // answer a bare JSON null.
  co_return serialize_timer_state(*stopped);
}

// Runs in the same order as `timer_stop`, but drops the tracker's success value: a page that wants
// the state afterwards asks through "timer_get_state".
Task<CommandResult> timer_pause(AppHandle app, const Invocation& invocation) {
  auto state = arg_state(app, invocation);
  if (!state) co_return Error(state.error());
  auto end_time_prop = arg_optional_string(invocation, "endTimeProp");
  if (!end_time_prop) co_return Error(end_time_prop.error());
  auto paused = co_await TimeTracker::pause((*state)->time_tracker, app, (*state)->notion_service,
                                            std::move(*end_time_prop));
  if (!paused) co_return Error(paused.error());
  co_return std::string("null");
}

Task<CommandResult> timer_resume(AppHandle app, const Invocation& invocation) {
  auto state = arg_state(app, invocation);
  if (!state) co_return Error(state.error());
  // Resuming takes the end-time property too, and passes it on just as stopping and pausing do.
  auto end_time_prop = arg_optional_string(invocation, "endTimeProp");
  if (!end_time_prop) co_return Error(end_time_prop.error());
  auto resumed = co_await TimeTracker::resume((*state)->time_tracker, app, (*state)->notion_service,
                                              std::move(*end_time_prop));
  if (!resumed) co_return Error(resumed.error());
  co_return std::string("null");
}

Task<CommandResult> timer_get_state(AppHandle app, const Invocation& invocation) {
  auto state = arg_state(app, invocation);
  if (!state) co_return Error(state.error());
  // The tracker's answer is serialized without a failure check, so the state lookup above is the
  // one source of an error answer here.
  co_return serialize_timer_state(co_await TimeTracker::get_state((*state)->time_tracker));
}

Task<CommandResult> timer_update_show_seconds(AppHandle app, const Invocation& invocation) {
  auto state = arg_state(app, invocation);
  if (!state) co_return Error(state.error());
  // Required here, whereas "timer_start" lets its own show-seconds argument be absent and falls
  // back to true.
  auto show_seconds = arg_bool(invocation, "showSeconds");
  if (!show_seconds) co_return Error(show_seconds.error());
  co_await TimeTracker::set_show_seconds((*state)->time_tracker, *show_seconds);
  co_return std::string("null");
}

// Pairs the name of a command with its handler; a handler missing from this table is not part of
// what `timer_command_entries` hands out.
constexpr CommandEntry kEntries[] = {
    {"timer_start", &timer_start},
    {"timer_stop", &timer_stop},
    {"timer_pause", &timer_pause},
    {"timer_resume", &timer_resume},
    {"timer_get_state", &timer_get_state},
    {"timer_update_show_seconds", &timer_update_show_seconds},
};

}  // namespace

// The span views a constant array with static storage, so it stays valid for the whole run and the
// caller owns nothing.
std::span<const CommandEntry> timer_command_entries() { return kEntries; }

}  // namespace kelvado
