// PNG files into RGBA pixels.
#pragma once

#include <span>

#include "common/result.h"
#include "common/geometry.h"

namespace kelvado {

// Decodes a whole PNG file held in memory into 8-bit RGBA pixels, rows top to bottom; every
// colour type and bit depth is converted. The bytes are only read. Safe from any thread.
// Errors: "invalid PNG image: <reason>".
Result<Image> image_from_png(std::span<const unsigned char> png);

}  // namespace kelvado
