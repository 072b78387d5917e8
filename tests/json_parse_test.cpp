/*
 * Pins down what the JSON text parser accepts: containers up to 128 levels deep and exactly one
 * value per text. Too much depth and bad syntax have separate messages, so the two can be told
 * apart.
 */
#include "common/json_parse.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "support/nested_json.h"

namespace kelvado {
namespace {

using nlohmann::json;
using testing::nested_arrays;
using testing::nested_objects;

TEST(JsonFileText, NestingBeyondTheLimitIsABrokenFile) {
  const std::string too_deep = "nested deeper than 128 levels";
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: read
  };
  // Objects and arrays count together: 64 of each make 128 and pass. An empty innermost container
  // is a level too, so "a later member over" comes to 1 + 128 + 1 = 130. The text that is never
  // closed must fail on its depth, not on its syntax.
  const Case cases[] = {
      {"arrays at the limit", nested_arrays(128), ""},
      {"objects at the limit", nested_objects(128), ""},
      {"mixed at the limit", nested_objects(64, nested_arrays(64)), ""},
      {"arrays one level over", nested_arrays(129), too_deep},
      {"objects one level over", nested_objects(129), too_deep},
      {"an empty container one level over", nested_arrays(128, "[]"), too_deep},
      {"a later member over", R"({"a":1,"b":)" + nested_arrays(128, "{}") + "}", too_deep},
      // Brackets in a text do not nest, after an escaped quote too; an escaped backslash ends
      // no text.
      {"brackets in a text", R"(["\")" + std::string(200, '[') + R"("])", ""},
      {"brackets after a text", R"(["\\",)" + nested_arrays(128) + "]", too_deep},
      {"a hundred thousand levels", nested_objects(50'000, nested_arrays(50'000)), too_deep},
      {"a hundred thousand levels, never closed", std::string(100'000, '['), too_deep},
      {"not JSON", "{ not json", "not valid JSON"},
      {"nothing", "", "not valid JSON"},
      {"two values", "{} {}", "not valid JSON"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_json_text(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << c.what << ": " << parsed.error();
      // Within the limit, the result must equal what the library's own parser gives.
      EXPECT_EQ(*parsed, json::parse(c.text)) << c.what;
    } else {
      ASSERT_FALSE(parsed) << c.what;
      EXPECT_EQ(parsed.error(), c.error) << c.what;
    }
  }
}

TEST(JsonFileText, ReadsWhatTheStoreWrites) {
  // The byte order mark, the blank after it and the closing newline must not count as content.
  auto parsed = parse_json_text("\xEF\xBB\xBF {\n  \"language\": \"de\",\n  \"popup_x\": -8\n}\n");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, (json{{"language", "de"}, {"popup_x", -8}}));
}

}  // namespace
}  // namespace kelvado
