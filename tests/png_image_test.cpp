/*
 * Checks image_from_png by round trip: encode() has libpng write known pixels to a PNG in memory,
 * and the decoded size and RGBA bytes must match what went in, with alpha 255 added where the
 * source had none. Broken files come from cutting a valid one short or from header_only(), which
 * builds the header chunk by hand with put_u32() and crc32_of(). Those must end in an error with a
 * common prefix.
 */
#include "common/png_image.h"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvado {
namespace {

// Encodes pixels of the given simplified-API format with libpng's own writer.
std::vector<unsigned char> encode(uint32_t width, uint32_t height, uint32_t format,
                                  const std::vector<uint8_t>& pixels) {
  // libpng's simplified API needs the version set and the remaining fields zeroed before the first
  // call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  png_alloc_size_t size = 0;
  // The first call only measures, the second writes into a buffer of that size. A row stride of 0
  // means rows without padding, so `pixels` must hold width × height × channels bytes; nothing
  // here checks that.
  EXPECT_NE(png_image_write_get_memory_size(image, size, 0, pixels.data(), 0, nullptr), 0);
  std::vector<unsigned char> png(size);
  EXPECT_NE(png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr), 0);
  png.resize(size);
  return png;
}

// The CRC-32 that PNG puts after each chunk, bit by bit. With a wrong one the decoder could reject
// the header before it looks at the claimed size.
uint32_t crc32_of(const unsigned char* data, size_t size) {
  uint32_t crc = 0xffffffffu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // applied without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// PNG integers are big-endian: 13 becomes 00 00 00 0d.
void put_u32(std::vector<unsigned char>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

// A PNG signature and a well-formed IHDR chunk claiming the given size, and nothing after it.
std::vector<unsigned char> header_only(uint32_t width, uint32_t height) {
  std::vector<unsigned char> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<unsigned char> chunk{'I', 'H', 'D', 'R'};
  put_u32(chunk, width);
  put_u32(chunk, height);
  // Bit depth 8, colour type 6 (RGBA), then the standard compression and filter methods and no
  // interlacing.
  chunk.insert(chunk.end(), {8, 6, 0, 0, 0});
  // The length counts only the data, 4 + 4 + 5 = 13 bytes, while the CRC below also covers the
  // four letters of the type.
  put_u32(png, 13);
  png.insert(png.end(), chunk.begin(), chunk.end());
  put_u32(png, crc32_of(chunk.data(), chunk.size()));
  return png;
}

TEST(PngImage, RgbaPixelsComeBackExactlyWithStraightAlpha) {
  std::vector<uint8_t> pixels;
  // The first pixel is (0, 255, 0, 0): premultiplied, its green would be lost. The last, i = 14,
  // is (238, 129, 196, 252), so no value wraps in the casts.
  for (int i = 0; i < 5 * 3; ++i) {
    // Colours under every alpha from clear to opaque: premultiplying or gamma would change them.
    pixels.insert(pixels.end(), {static_cast<uint8_t>(17 * i), static_cast<uint8_t>(255 - 9 * i),
                                 static_cast<uint8_t>(i * i), static_cast<uint8_t>(i * 18)});
  }
  const auto decoded = image_from_png(encode(5, 3, PNG_FORMAT_RGBA, pixels));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, 5u);
  EXPECT_EQ(decoded->height, 3u);
  EXPECT_EQ(decoded->rgba, pixels);
}

TEST(PngImage, ImagesWithoutAlphaBecomeOpaqueRgba) {
  const std::vector<uint8_t> grey{0, 128, 255, 7};
  const auto from_grey = image_from_png(encode(2, 2, PNG_FORMAT_GRAY, grey));
  ASSERT_TRUE(from_grey) << from_grey.error();
  EXPECT_EQ(from_grey->rgba,
            (std::vector<uint8_t>{0, 0, 0, 255, 128, 128, 128, 255, 255, 255, 255, 255, 7, 7, 7, 255}));

  const std::vector<uint8_t> rgb{10, 20, 30, 40, 50, 60};
  const auto from_rgb = image_from_png(encode(2, 1, PNG_FORMAT_RGB, rgb));
  ASSERT_TRUE(from_rgb) << from_rgb.error();
  EXPECT_EQ(from_rgb->rgba, (std::vector<uint8_t>{10, 20, 30, 255, 40, 50, 60, 255}));
}

TEST(PngImage, BrokenInputIsAnErrorNotACrash) {
  // 4 × 4 pixels of 4 bytes make the 64.
  const auto valid = encode(4, 4, PNG_FORMAT_RGBA, std::vector<uint8_t>(64, 200));
  const std::vector<unsigned char> truncated(valid.begin(), valid.begin() + valid.size() / 2);
  const std::string garbage = "GIF89a definitely not a png";
  const std::vector<std::vector<unsigned char>> cases{
      {},
      std::vector<unsigned char>(garbage.begin(), garbage.end()),
      truncated,
      header_only(4, 4),            // no image data at all
      header_only(100000, 100000),  // would need 40 GB of pixels
      header_only(0, 4),
  };
  for (const auto& input : cases) {
    const auto decoded = image_from_png(input);
    ASSERT_FALSE(decoded) << "input of " << input.size() << " bytes decoded";
    // Only the prefix is compared, as the reason after it differs from case to case; empty input
    // has a fixed text of its own, checked last.
    EXPECT_TRUE(decoded.error().starts_with("invalid PNG image: ")) << decoded.error();
  }
  EXPECT_EQ(image_from_png({}).error(), "invalid PNG image: no data");
}

}  // namespace
}  // namespace kelvado
