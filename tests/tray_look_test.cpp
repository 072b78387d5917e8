// What the tray icon shows for its image and title: the choice every tray makes, and the
// headless tray through a clock run.
#include "shell/tray_look.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelvado {
namespace {

TEST(TrayLook, ImageWinsAndATitleWithoutImageShowsTheClocksMark) {
  const std::string pause(kTrayPausePrefix);
  struct Case {
    bool has_image;
    std::optional<std::string> title;
    TrayLook look;
  };
  const Case cases[] = {
      // Idle: the image, no tooltip; the stop's empty title is no title.
      {true, std::nullopt, {TrayFace::Image, std::nullopt}},
      {true, "", {TrayFace::Image, std::nullopt}},
      // A title beside an image is still its tooltip.
      {true, "00:00:05", {TrayFace::Image, "00:00:05"}},
      // No image and no title: the transparent picture that keeps the slot.
      {false, std::nullopt, {TrayFace::Blank, std::nullopt}},
      {false, "", {TrayFace::Blank, std::nullopt}},
      // A run: the mark and the title as the tooltip, with or without seconds.
      {false, "00:00:05", {TrayFace::Running, "00:00:05"}},
      {false, "01:02", {TrayFace::Running, "01:02"}},
      {false, pause + "01:02:05", {TrayFace::Paused, pause + "01:02:05"}},
      {false, pause + "01:02", {TrayFace::Paused, pause + "01:02"}},
      // The mark alone, without its blank, is not the pause prefix.
      {false, "\xE2\x8F\xB8", {TrayFace::Running, "\xE2\x8F\xB8"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tray_look(c.has_image, c.title), c.look) << c.has_image << " " << c.title.value_or("<none>");
  }
}

// A template glyph takes the tray's colour and keeps its shape: only the alpha says where it is.
TEST(TrayLook, ATemplateImageIsDrawnInTheTraysForegroundByItsAlphaAlone) {
  const Image glyph{2, 2, {0, 0, 0, 0, 0, 0, 0, 128, 0, 0, 0, 255, 9, 9, 9, 40}};
  const Image light = tinted_template(glyph, Rgba{238, 238, 236, 17});
  EXPECT_EQ(light, (Image{2, 2, {238, 238, 236, 0, 238, 238, 236, 128, 238, 238, 236, 255, 238, 238, 236, 40}}));
  EXPECT_EQ(tinted_template(Image{}, Rgba{255, 255, 255, 255}), Image{});
}

TEST(TrayLook, TheForegroundIsTheFirstOfTheColoursATrayManagerPublishes) {
  struct Case {
    std::vector<unsigned long> colors;
    std::optional<Rgba> foreground;
  };
  const Case cases[] = {
      // Foreground, error, warning and success, 16 bits a channel: the first three count.
      {{0xeeee, 0xeeee, 0xecec, 0xcccc, 0, 0, 0xf5f5, 0x7979, 0, 0x4e4e, 0x9a9a, 0x0606}, Rgba{0xee, 0xee, 0xec, 255}},
      {{0, 0, 0}, Rgba{0, 0, 0, 255}},
      {{65535, 256, 255}, Rgba{255, 1, 0, 255}},
      // A value beyond 16 bits counts as full; fewer than three items publish nothing.
      {{0x1ffff, 0, 0}, Rgba{255, 0, 0, 255}},
      {{0xffff, 0xffff}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(tray_foreground_of(c.colors), c.foreground) << c.colors.size();
}

}  // namespace
}  // namespace kelvado
