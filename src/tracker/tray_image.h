// The image that the tray icon "main-tray" gets back when a clock run ends.
#pragma once

#include <optional>
#include <span>

#include "common/geometry.h"

namespace kelvado {

// The built-in tray PNG decoded, or nothing when it does not decode.
std::optional<Image> builtin_tray_image(std::span<const unsigned char> png);

// The image a stop sets: the decoded PNG, or one opaque white pixel when it does not decode.
Image stop_tray_image(std::span<const unsigned char> png);

}  // namespace kelvado
