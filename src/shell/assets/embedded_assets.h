// The page bundle's files as the build generated them (asset_table_gen).
#pragma once

#include <span>

#include "shell/assets/asset_table.h"

namespace kelvado {

// The generated entries, sorted by path; static storage.
std::span<const CompressedAsset> embedded_asset_entries();

}  // namespace kelvado
