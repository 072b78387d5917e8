// The command dispatcher: matches an invoked name against the program's commands and starts
// the command's task; the task reads its arguments, runs the body and sends the one reply.
#pragma once

#include <array>
#include <string_view>

#include "shell/app_handle.h"

namespace kelvado {

struct Invocation;

// The program's 24 command names.
inline constexpr std::array<std::string_view, 24> kCommandNames = {
    "timer_start",          "timer_stop",
    "timer_pause",          "timer_resume",
    "timer_get_state",      "timer_update_show_seconds",
    "settings_load",        "settings_save",
    "notion_test_connection", "notion_update_token",
    "notion_fetch_users",   "notion_fetch_databases",
    "notion_fetch_properties", "notion_fetch_related_database_id",
    "notion_fetch_recent_tasks", "notion_search_tasks",
    "notion_fetch_history", "toggle_popup",
    "open_settings_window", "open_onboarding_window",
    "close_window",         "save_popup_position",
    "update_global_shortcut", "notices_load",
};

// Starts the task of the command named exactly (case-sensitive, whole name) as the invocation's
// command, taking the invocation over, and returns true; returns false, touching nothing, when
// no command of that name can run. Never waits and never replies itself. Thread-safe.
bool dispatch_command(const AppHandle& app, Invocation& invocation);

}  // namespace kelvado
