// The data folder: where it is, and whether it is the user's own. It holds the Notion token and
// the database the entries go to, so a folder that someone else owns or may write to would let
// them swap both between two starts: such a folder is neither read nor written.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace kelvado {

// The data folder of `identifier`: $XDG_CONFIG_HOME/<identifier> when XDG_CONFIG_HOME is an
// absolute path, else <home>/.config/<identifier>, with the home folder from HOME when that is
// an absolute path, else from the password database. Fails, with a line saying so, when
// neither gives one. Thread-safe.
Result<std::filesystem::path> default_data_dir(const std::string& identifier);

// Makes `dir` a folder of the user's own that no one else can write to: creates it and every
// missing parent mode 0700 (whatever the umask), and tightens a folder of the user's own that
// is not 0700. Fails, with one line naming the folder and what is wrong, when it cannot be made,
// is not a folder, belongs to someone else (left as it is), or stays writable by its group or
// others. Thread-safe.
Status make_own_data_folder(const std::filesystem::path& dir);

}  // namespace kelvado
