// "settings_load" and "settings_save": the settings record read from and written to the store
// "settings.json", key by key.
#pragma once

#include "common/result.h"
#include "shell/app_handle.h"
#include "state/app_settings.h"

namespace kelvado {

inline constexpr std::string_view kSettingsStoreName = "settings.json";

// Reads the 24 settings keys from the store, with a default for every key that is missing or
// holds another JSON type; writes nothing. Fails with the store's error text.
Result<AppSettings> read_settings(const AppHandle& app);

// Sets the 24 keys to the stored forms of `settings` and writes the file; true when applied.
// Saves are applied in arrival order: a save whose `sequence` is older than one already applied
// changes nothing and gives false. Fails with the store's error text.
Result<bool> write_settings(const AppHandle& app, const AppSettings& settings, uint64_t sequence);

}  // namespace kelvado
