// The PNG decoder: any bytes give an image of consistent size or an error, never a fault.
#include <span>

#include "common/png_image.h"
#include "fuzz_check.h"
#include "fuzz_target.h"

const std::vector<const char*>& kelvado_fuzz_dictionary() {
  static const std::vector<const char*> words = {"\x89PNG\r\n\x1a\n", "IHDR", "IDAT", "IEND", "PLTE", "tRNS",
                                                 "pHYs", "gAMA", "\xff\xff\xff\xff"};
  return words;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto image = kelvado::image_from_png(std::span<const unsigned char>(data, size));
  if (image) {
    FUZZ_CHECK(image->rgba.size() == static_cast<size_t>(image->width) * image->height * 4);
  }
  return 0;
}
