/*
 * Works out what the tray draws from plain values alone: a face with its tooltip, and a glyph
 * recoloured by tinted_template in a colour such as tray_foreground_of returns.
 */
#include "shell/tray_look.h"

#include <algorithm>

namespace kelvado {

TrayLook tray_look(bool has_image, const std::optional<std::string>& title) {
  TrayLook look;
  const bool titled = title && !title->empty();
  if (titled) look.tooltip = *title;
  if (has_image) {
    look.face = TrayFace::Image;
  } else if (!titled) {
    look.face = TrayFace::Blank;
  } else {
    look.face = title->starts_with(kTrayPausePrefix) ? TrayFace::Paused : TrayFace::Running;
  }
  return look;
}

Image tinted_template(const Image& image, Rgba foreground) {
  Image tinted = image;
  // Pixels are four bytes, alpha last; testing pixel + 3 skips an incomplete one at the end.
  for (std::size_t pixel = 0; pixel + 3 < tinted.rgba.size(); pixel += 4) {
    tinted.rgba[pixel] = foreground.red;
    tinted.rgba[pixel + 1] = foreground.green;
    tinted.rgba[pixel + 2] = foreground.blue;
  }
  return tinted;
}

std::optional<Rgba> tray_foreground_of(std::span<const unsigned long> colors) {
  if (colors.size() < 3) return std::nullopt;
  // 16 bits a channel; a value beyond them (a manager that wrote more) counts as full.
  auto channel = [](unsigned long value) { return static_cast<uint8_t>(std::min<unsigned long>(value, 65535) >> 8); };
  // Keeps the high byte: 32768 gives 128. Unlimited, 70000 would shift to 273 and wrap to 17.
  return Rgba{channel(colors[0]), channel(colors[1]), channel(colors[2]), 255};
}

}  // namespace kelvado
