// The icons built into the program, produced at build time from config/icons/.
#pragma once

#include <cstdint>
#include <span>

namespace kelvado {

// Raw 8-bit RGBA pixels of one built-in icon, rows top to bottom.
struct EmbeddedPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const unsigned char> rgba;  // width * height * 4 bytes, static storage
};

// The file "icons/tray-icon.png" exactly as committed; static storage.
std::span<const unsigned char> embedded_tray_icon_file();

// The decoded pixels of "icons/tray-icon.png" (22 x 22); static storage.
EmbeddedPixels embedded_tray_icon_pixels();

// The decoded pixels of "icons/16x16.png", the default window icon; static storage.
EmbeddedPixels embedded_window_icon_pixels();

}  // namespace kelvado
