/*
 * Compares what build_app_context returns with fixed expectations for the identity, the windows,
 * the tray entry and the images. The images are also checked against PNG data decoded during the
 * test, from the embedded bytes or from files under kIconsDir. The tests share no state and can
 * run in any order, but those that call read_icon need the icon files on disk.
 */
#include "config/app_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/png_image.h"
#include "page_bundle_paths.h"
#include "shell/assets/asset_table.h"

namespace kelvado {
namespace {

// A file that cannot be opened gives an empty vector rather than an exception, so the failure
// surfaces in the caller's checks. Binary mode keeps the bytes unchanged.
std::vector<unsigned char> read_icon(const std::string& name) {
  std::ifstream in(std::filesystem::path(kIconsDir) / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t big_endian_u32(const std::vector<unsigned char>& bytes, size_t at) {
  // Each byte is widened before its shift, since a plain byte would be promoted to a signed int,
  // which a shift by 24 can overflow. The bytes 0, 0, 0, 22 give 22. The caller makes sure that
  // four bytes exist from `at`.
  return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) |
         (uint32_t{bytes[at + 2]} << 8) | uint32_t{bytes[at + 3]};
}

TEST(AppContext, IdentityAndAssetsPassThrough) {
  const AssetTable table({});
  const AppContext context = build_app_context(&table);
  EXPECT_EQ(context.product_name, "kelvado");
  EXPECT_EQ(context.version, "1.2.3");
  EXPECT_EQ(context.identifier, "com.ostrel.kelvado");
  // Compares addresses: the context must point to the caller's table, and a null table must stay
  // null.
  EXPECT_EQ(context.assets, &table);
  EXPECT_EQ(build_app_context(nullptr).assets, nullptr);
}

TEST(AppContext, ThreeHiddenWindowsInOrderWithTheirAttributes) {
  struct Expected {
    const char* label;
    const char* page;
    const char* title;
    double width, height;
    bool center, resizable, decorations, transparent, always_on_top, skip_taskbar;
  };
  // The order counts, because the loop below pairs windows and expectations by index.
  const Expected expected[] = {
      {"popup", "/popup.html", "kelvado", 420, 470, false, false, false, true, true, true},
      {"settings", "/settings.html", "kelvado Settings", 800, 700, true, true, true, false, false, false},
      {"onboarding", "/onboarding.html", "Welcome to kelvado", 600, 550, true, false, true, false, false, false},
  };
  const AppContext context = build_app_context(nullptr);
  // Ends the test on a wrong count, so the loop cannot index past the last window.
  ASSERT_EQ(context.windows.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const WindowConfig& window = context.windows[i];
    const Expected& want = expected[i];
    SCOPED_TRACE(want.label);
    EXPECT_EQ(window.label, want.label);
    EXPECT_EQ(window.page, want.page);
    EXPECT_EQ(window.title, want.title);
    EXPECT_EQ(window.inner_width, want.width);
    EXPECT_EQ(window.inner_height, want.height);
    EXPECT_EQ(window.center, want.center);
    EXPECT_EQ(window.resizable, want.resizable);
    EXPECT_EQ(window.decorations, want.decorations);
    EXPECT_EQ(window.transparent, want.transparent);
    EXPECT_EQ(window.always_on_top, want.always_on_top);
    EXPECT_EQ(window.skip_taskbar, want.skip_taskbar);
    // The same for all three.
    EXPECT_FALSE(window.visible);
    EXPECT_TRUE(window.shadow);
    EXPECT_TRUE(window.maximizable && window.minimizable && window.closable);
    EXPECT_TRUE(window.focusable);
    EXPECT_TRUE(window.focus);
    EXPECT_FALSE(window.maximized || window.fullscreen);
    EXPECT_FALSE(window.always_below || window.visible_on_all_workspaces || window.content_protected);
    EXPECT_TRUE(window.drag_and_drop);
    EXPECT_FALSE(window.zoom_hotkeys || window.incognito);
    EXPECT_TRUE(window.javascript_enabled);
  }
}

TEST(AppContext, TrayEntryHasNoTitleOrTooltip) {
  const TrayIconEntry tray = build_app_context(nullptr).tray_icon;
  EXPECT_EQ(tray.id, "main-tray");
  EXPECT_EQ(tray.image_file, "icons/tray-icon.png");
  // An empty string would fail here: the title has to be absent, not blank.
  EXPECT_EQ(tray.title, std::nullopt);
  EXPECT_EQ(tray.tooltip, std::nullopt);
  EXPECT_TRUE(tray.icon_as_template);
  EXPECT_TRUE(tray.menu_on_left_click);
}

TEST(AppContext, EmbeddedTrayFileIsTheCommittedPng) {
  const auto png = tray_icon_png();
  const std::vector<unsigned char> embedded(png.begin(), png.end());
  EXPECT_EQ(embedded, read_icon("tray-icon.png"));

  // 8-bit RGBA, not interlaced: the header a tray host expects of a plain icon.
  ASSERT_GT(embedded.size(), 33u);
  // A PNG opens with an 8-byte signature and a 4-byte chunk length, so the first chunk's type is
  // at 12 and its data at 16: width, height, then single-byte fields from 24. With the 4-byte
  // checksum this header ends after 33 bytes, which the size check above guarantees.
  EXPECT_EQ(std::string(embedded.begin() + 12, embedded.begin() + 16), "IHDR");
  EXPECT_EQ(big_endian_u32(embedded, 16), 22u);
  EXPECT_EQ(big_endian_u32(embedded, 20), 22u);
  EXPECT_EQ(embedded[24], 8);  // bit depth
  EXPECT_EQ(embedded[25], 6);  // colour type RGBA
  EXPECT_EQ(embedded[28], 0);  // interlace
}

TEST(AppContext, TrayImageIsTheDecodedPngAndABlackGlyphDrawnByAlpha) {
  const Image tray = build_app_context(nullptr).tray_image;
  ASSERT_EQ(tray.width, 22u);
  ASSERT_EQ(tray.height, 22u);
  // 22 × 22 pixels of 4 bytes each make 1936, so the loop below can read i + 3 for every pixel.
  ASSERT_EQ(tray.rgba.size(), 1936u);

  // What the tracker gets when it decodes the embedded file after a clock ends.
  const auto decoded = image_from_png(tray_icon_png());
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, tray);

  int transparent = 0, opaque = 0, not_black = 0, drawn = 0;
  for (size_t i = 0; i < tray.rgba.size(); i += 4) {
    // Colour is checked whatever the alpha, so a fully transparent pixel must be black too.
    if (tray.rgba[i] != 0 || tray.rgba[i + 1] != 0 || tray.rgba[i + 2] != 0) ++not_black;
    const uint8_t alpha = tray.rgba[i + 3];
    if (alpha == 0) ++transparent;
    if (alpha == 255) ++opaque;
    if (alpha >= 128) ++drawn;
  }
  EXPECT_EQ(not_black, 0);
  // Even the strongest pixel stays below alpha 255, so "drawn" is counted from 128, about half
  // coverage, and more than 40 of the 484 pixels must reach it.
  EXPECT_EQ(opaque, 0);
  EXPECT_GT(transparent, 0);
  EXPECT_GT(drawn, 40) << "the glyph should be visible";
}

TEST(AppContext, DefaultWindowIconIsThe16PixelAppIcon) {
  const Image icon = build_app_context(nullptr).default_window_icon;
  EXPECT_EQ(icon.width, 16u);
  EXPECT_EQ(icon.height, 16u);
  // 16 × 16 pixels × 4 bytes = 1024.
  EXPECT_EQ(icon.rgba.size(), 1024u);
  const auto decoded = image_from_png(read_icon("16x16.png"));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, icon);
}

TEST(AppContext, EveryPackagingIconHasItsSize) {
  // The @2x name gives the size in points at double density, so 128 means 256 pixels here.
  const std::pair<const char*, uint32_t> icons[] = {
      {"16x16.png", 16},   {"32x32.png", 32},           {"48x48.png", 48},    {"64x64.png", 64},
      {"128x128.png", 128}, {"128x128@2x.png", 256}, {"256x256.png", 256},
  };
  for (const auto& [name, size] : icons) {
    const auto decoded = image_from_png(read_icon(name));
    // An icon that cannot be decoded ends the test before its size is read, while a wrong size is
    // reported and the remaining icons are still checked.
    ASSERT_TRUE(decoded) << name << ": " << decoded.error();
    EXPECT_EQ(decoded->width, size) << name;
    EXPECT_EQ(decoded->height, size) << name;
  }
}

}  // namespace
}  // namespace kelvado
