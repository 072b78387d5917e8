// What the tray icon shows for its image and title: the choice every tray makes, and the
// headless tray through a clock run.
#include "shell/tray_look.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

}  // namespace
}  // namespace kelvado
