/*
 * Decodes PNG bytes into an image; the stop variant builds on the optional one and replaces its
 * empty result.
 */
#include "tracker/tray_image.h"

#include "common/png_image.h"

namespace kelvado {

std::optional<Image> builtin_tray_image(std::span<const unsigned char> png) {
  auto decoded = image_from_png(png);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

Image stop_tray_image(std::span<const unsigned char> png) {
  if (auto decoded = builtin_tray_image(png)) return std::move(*decoded);
  // One pixel of four channel bytes, matching the 1x1 size.
  return Image{1, 1, {255, 255, 255, 255}};
}

}  // namespace kelvado
