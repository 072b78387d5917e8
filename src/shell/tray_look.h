// What the tray icon shows for the image and title it was given. A desktop tray that draws no
// title (the XEmbed tray of X11) would show a run of the clock, which clears the image and
// keeps the time in the title, as an empty slot; the tray shows such a title itself instead.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/geometry.h"

namespace kelvado {

// A title that begins with this mark (U+23F8 DOUBLE VERTICAL BAR and one blank) belongs to a
// paused clock.
inline constexpr std::string_view kTrayPausePrefix = "\xE2\x8F\xB8 ";

enum class TrayFace {
  Image,    // the image that was set
  Running,  // no image, a title: the running mark
  Paused,   // no image, a title with the pause prefix: the paused mark
  Blank,    // no image, no title: a transparent picture that keeps the icon's place
};

struct TrayLook {
  TrayFace face = TrayFace::Blank;
  std::optional<std::string> tooltip;  // the title; none for no title or the empty one
  bool operator==(const TrayLook&) const = default;
};

// The look of an icon that has an image (or none) and `title` (none and the empty text alike
// are no title). Pure.
TrayLook tray_look(bool has_image, const std::optional<std::string>& title);

// A template image is a glyph drawn by its alpha alone: the tray draws it in its own foreground
// colour, so that it shows on a dark panel as on a light one. `image` with every pixel's colour
// replaced by `foreground` (its alpha ignored), each pixel's alpha kept. Pure.
Image tinted_template(const Image& image, Rgba foreground);

// The foreground colour in the value of a tray manager's _NET_SYSTEM_TRAY_COLORS (the 32-bit
// items as Xlib gives them: red, green and blue of the foreground, then of the error, warning
// and success colours, each 0 to 65535), opaque; none when it holds fewer than three items.
// Pure.
std::optional<Rgba> tray_foreground_of(std::span<const unsigned long> colors);

}  // namespace kelvado
