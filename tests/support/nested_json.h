// JSON text nested as deep as a test needs, written out as text: building such a value and
// letting a recursive writer print it is exactly what these tests guard against.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvado::testing {

// `depth` arrays, one inside the other, around `innermost`: "[[[1]]]" for depth 3.
inline std::string nested_arrays(std::size_t depth, std::string_view innermost = "1") {
  std::string text(depth, '[');
  text.append(innermost);
  text.append(depth, ']');
  return text;
}

// `depth` objects, each the member "a" of the one around it: {"a":{"a":1}} for depth 2.
inline std::string nested_objects(std::size_t depth, std::string_view innermost = "1") {
  std::string text;
  text.reserve(depth * 6 + innermost.size());
  for (std::size_t i = 0; i < depth; ++i) text.append("{\"a\":");
  text.append(innermost);
  text.append(depth, '}');
  return text;
}

}  // namespace kelvado::testing
