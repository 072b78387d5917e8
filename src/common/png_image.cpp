#include "common/png_image.h"

#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kelvado {

namespace {

// Refuse images whose pixels would need more than 64 MiB: the program only decodes its own
// small icons, and a forged header must not make it allocate gigabytes.
constexpr std::uint64_t kMaxPixels = 16u * 1024u * 1024u;

std::unexpected<std::string> failure(const png_image& image, const char* fallback) {
  const char* reason = image.message[0] != '\0' ? image.message : fallback;
  return Error(std::string("invalid PNG image: ") + reason);
}

}  // namespace

Result<Image> image_from_png(std::span<const unsigned char> png) {
  if (png.empty()) return Error("invalid PNG image: no data");

  // libpng's simplified interface reports errors through the struct instead of longjmp, which
  // keeps the decoder free of setjmp around C++ objects.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
    Result<Image> error = failure(image, "unreadable header");
    png_image_free(&image);
    return error;
  }
  if (image.width == 0 || image.height == 0 ||
      static_cast<std::uint64_t>(image.width) * image.height > kMaxPixels) {
    png_image_free(&image);
    return Error("invalid PNG image: " + std::to_string(image.width) + " x " +
                 std::to_string(image.height) + " pixels is out of range");
  }

  image.format = PNG_FORMAT_RGBA;
  Image decoded;
  decoded.width = image.width;
  decoded.height = image.height;
  decoded.rgba.resize(PNG_IMAGE_SIZE(image));
  // finish_read releases libpng's state on success and on failure alike.
  if (png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr) == 0) {
    Result<Image> error = failure(image, "corrupt image data");
    png_image_free(&image);
    return error;
  }
  return decoded;
}

}  // namespace kelvado
