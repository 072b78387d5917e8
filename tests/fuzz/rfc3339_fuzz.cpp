// RFC 3339 reading: never a fault; what reads, formats to text that reads back to the same instant.
#include <string_view>

#include "common/rfc3339.h"
#include "fuzz_check.h"
#include "fuzz_target.h"

const std::vector<const char*>& kelvado_fuzz_dictionary() {
  static const std::vector<const char*> words = {"T", "Z", "+", "-", ":", ".", "60", "23:59:59", "1677-09-21",
                                                 "2262-04-11", "+14:45", "-23:59", "0000", "9999", "02-29"};
  return words;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto instant = kelvado::parse_rfc3339(text)) {
    const std::string written = kelvado::format_rfc3339(*instant);
    const auto again = kelvado::parse_rfc3339(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *instant);
  }
  return 0;
}
