/*
 * Checks how JSON values become text and how typed values are read back out of them, by comparing
 * against exact strings. Numbers and strings are tested as single values and again inside
 * containers, since the writers must apply the same rules at each level. The reader tests expect
 * either a value or an error text, and those errors share their wording with the describe
 * functions, which are tested separately. Tables of cases hold the edge values, and no test
 * depends on state left by another.
 */
#include "common/json_text.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json_read.h"

namespace kelvado {
namespace {

using nlohmann::json;

std::string float_text(double number) {
  std::string out;
  append_json_float(out, number);
  return out;
}

TEST(JsonFloatText, ShortestExactFormInPlainOrScientificNotation) {
  struct Case {
    double number;
    const char* text;
  };
  // The rows pin both switches of notation: 0.00001 is still plain while 0.000001 becomes 1e-6,
  // and 1e15 is still plain while 1e16 becomes 1e+16. Whole numbers in plain form keep ".0", so
  // that they read back as floating point and not as integers. Zero keeps its sign, and 0.1 + 0.2
  // needs all 17 digits to stay distinct from 0.3.
  const Case cases[] = {
      {5.0, "5.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {12.25, "12.25"},
      {12.5, "12.5"},
      {3600.0, "3600.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.00001234, "0.00001234"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e15, "1000000000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {1e16, "1e+16"},
      {1.25e16, "1.25e+16"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(float_text(c.number), c.text) << c.text;
  }
}

TEST(JsonFloatText, NotFiniteIsNull) {
  EXPECT_EQ(float_text(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(float_text(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(float_text(-std::numeric_limits<double>::infinity()), "null");
  // JSON has no notation for these numbers, so the writer must put null in their place inside
  // containers too, or the whole array would be unreadable.
  EXPECT_EQ(json_to_compact(json::array({1.5, std::nan(""), HUGE_VAL})), "[1.5,null,null]");
}

TEST(JsonFloatText, ReadsBackAsTheSameDouble) {
  // The fewest digits must still name the exact value: parse every text back.
  std::vector<double> numbers = {2.0 / 3.0, 1e-300, 9007199254740993.0, 4.35, 1e21, 6.02214076e23};
  // Steps through about thirty magnitudes from 1e-9 to below 1e18, which crosses both switches of
  // notation; the small extra factor gives the numbers long digit strings.
  for (double x = 1e-9; x < 1e18; x *= 7.3) numbers.push_back(x * 1.000000001);
  for (double number : numbers) {
    const std::string text = float_text(number);
    // Compared exactly, with no tolerance, so a single lost bit fails. The literal
    // 9007199254740993.0 is already rounded to 9007199254740992 when compiled, and the round trip
    // is measured against that double.
    EXPECT_EQ(json::parse(text).get<double>(), number) << text;
  }
}

TEST(JsonStringText, EscapesOnlyQuoteBackslashAndControlCharacters) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"\b\t\f\r", R"("\b\t\f\r")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"del\x7f", "\"del\x7f\""},
      {"/slash", "\"/slash\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // Bytes that are not UTF-8 become U+FFFD instead of making the writer fail.
      {"bad\xFF\xC3", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_to_compact(json(c.text)), c.written) << c.written;
  }
}

TEST(JsonCompactText, KeysInByteOrderAndNoBlanks) {
  json value = json::parse(R"({"b":1,"a":[true,false,null],"B":{"z":-3,"y":"t"},"_":{},"e":[]})");
  // The largest unsigned 64-bit value has to come out digit for digit; a detour through double
  // would round it to 18446744073709551616.
  value["big"] = std::numeric_limits<std::uint64_t>::max();
  value["f"] = 2.0;
  // Byte order puts "B" (0x42) before "_" (0x5F) before "a" (0x61), whatever the order of
  // insertion, and nested objects are sorted the same way.
  EXPECT_EQ(json_to_compact(value),
            R"({"B":{"y":"t","z":-3},"_":{},"a":[true,false,null],"b":1,"big":18446744073709551615,)"
            R"("e":[],"f":2.0})");
  EXPECT_EQ(json_to_compact(json("x")), "\"x\"");
  EXPECT_EQ(json_to_compact(json()), "null");
}

TEST(JsonPrettyText, TwoBlankIndentationAndColonBlank) {
  const json value = json::parse(R"({"parent":{"database_id":"d1"},"list":[1,{"a":2.5}],"e":[],"o":{}})");
  EXPECT_EQ(json_to_pretty(value),
            "{\n"
            "  \"e\": [],\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"a\": 2.5\n"
            "    }\n"
            "  ],\n"
            "  \"o\": {},\n"
            "  \"parent\": {\n"
            "    \"database_id\": \"d1\"\n"
            "  }\n"
            "}");
  // Empty containers stay on one line at the top level just as "e" and "o" do above, and no line
  // break follows the last character.
  EXPECT_EQ(json_to_pretty(json::object()), "{}");
  EXPECT_EQ(json_to_pretty(json::array()), "[]");
  EXPECT_EQ(json_to_pretty(json(3.0)), "3.0");
  EXPECT_EQ(json_to_pretty(json("a\"b")), R"("a\"b")");
}

// A value nested a hundred thousand levels deep, built without the parser's help.
json nested_value(std::size_t depth) {
  json value = 1;
  for (std::size_t i = 0; i < depth; ++i) {
    // Even steps wrap in an array and odd ones in an object, from the inside out: a depth of 2
    // gives {"a":[1]}.
    json outer = i % 2 == 0 ? json::array() : json::object();
    if (outer.is_array()) {
      // Moved, not copied: a copy would duplicate the whole inner tree at each level, so the work
      // would grow with the square of the depth.
      outer.push_back(std::move(value));
    } else {
      outer["a"] = std::move(value);
    }
    value = std::move(outer);
  }
  return value;
}

// The pretty form takes the same walk (its indentation grows with the depth, so the compact
// form shows it).
TEST(JsonCompactText, AnyDepthIsWrittenWithoutExhaustingTheStack) {
  const std::size_t depth = 100'000;
  std::string expected;
  // Openings run from the outermost level (depth - 1) down to 0 and closings run back up,
  // mirroring nested_value. Testing i before the decrement ends the loop at 0 without an unsigned
  // wrap-around.
  for (std::size_t i = depth; i-- > 0;) expected.append(i % 2 == 0 ? "[" : "{\"a\":");
  expected.push_back('1');
  for (std::size_t i = 0; i < depth; ++i) expected.push_back(i % 2 == 0 ? ']' : '}');
  EXPECT_EQ(json_to_compact(nested_value(depth)), expected);
}

TEST(DebugOptionalText, NoneOrSomeWithEscapedLiteral) {
  struct Case {
    std::optional<std::string> text;
    std::string written;
  };
  const Case cases[] = {
      {std::nullopt, "None"},
      {"", R"(Some(""))"},
      {"Status", R"(Some("Status"))"},
      {"say \"hi\" \\ there", R"(Some("say \"hi\" \\ there"))"},
      {"a\nb\rc\td", R"(Some("a\nb\rc\td"))"},
      {std::string("n\0ul", 4), R"(Some("n\0ul"))"},
      {"\x01\x1b\x7f", R"(Some("\u{1}\u{1b}\u{7f}"))"},
      {"it's", R"(Some("it's"))"},
      {"Erledigt \xE2\x9C\x85 caf\xC3\xA9", "Some(\"Erledigt \xE2\x9C\x85 caf\xC3\xA9\")"},
      {"zero\xE2\x80\x8Bwidth\xC2\xA0nb", R"(Some("zero\u{200b}width\u{a0}nb"))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(debug_optional_text(c.text), c.written) << c.written;
  }
}

TEST(ReadingErrorTexts, NameTheValueFoundAndWhatWasExpected) {
  struct Case {
    json found;
    std::string text;
  };
  // Scalars show their value, but null, sequences and maps are named by kind alone. The stored
  // kind decides the wording, so 5.0 is a floating point and not an integer.
  const Case cases[] = {
      {json(5), "invalid type: integer `5`, expected a string"},
      {json(-7), "invalid type: integer `-7`, expected a string"},
      {json(1.5), "invalid type: floating point `1.5`, expected a string"},
      {json(5.0), "invalid type: floating point `5.0`, expected a string"},
      {json(true), "invalid type: boolean `true`, expected a string"},
      {json(false), "invalid type: boolean `false`, expected a string"},
      {json(nullptr), "invalid type: null, expected a string"},
      {json("x \"y\""), R"(invalid type: string "x \"y\"", expected a string)"},
      {json::array({1}), "invalid type: sequence, expected a string"},
      {json::object(), "invalid type: map, expected a string"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe_json_mismatch(c.found, "a string"), c.text);
  }
  // Here the kind is right but the number does not fit, hence "invalid value" instead of "invalid
  // type".
  EXPECT_EQ(describe_invalid_value(json(3000000000), "i32"),
            "invalid value: integer `3000000000`, expected i32");
  EXPECT_EQ(describe_missing_field("title"), "missing field `title`");
  EXPECT_EQ(describe_invalid_length(1, "struct NotionTask with 2 elements"),
            "invalid length 1, expected struct NotionTask with 2 elements");
}

TEST(JsonValueReaders, I32AcceptsOnlyIntegersInRange) {
  struct Case {
    json value;
    std::optional<std::int32_t> number;
    std::string error;
  };
  // Both limits are tested from each side, with signed and unsigned storage above the upper one. A
  // whole number such as 2.0 is still refused, because the stored kind counts and not the value.
  const Case cases[] = {
      {json(0), 0, ""},
      {json(-5), -5, ""},
      {json(2147483647), 2147483647, ""},
      {json(-2147483648LL), -2147483648, ""},
      {json(2147483648LL), std::nullopt, "invalid value: integer `2147483648`, expected i32"},
      {json(-2147483649LL), std::nullopt, "invalid value: integer `-2147483649`, expected i32"},
      {json(3000000000ULL), std::nullopt, "invalid value: integer `3000000000`, expected i32"},
      {json(1.5), std::nullopt, "invalid type: floating point `1.5`, expected i32"},
      {json(2.0), std::nullopt, "invalid type: floating point `2.0`, expected i32"},
      {json("5"), std::nullopt, R"(invalid type: string "5", expected i32)"},
      {json(nullptr), std::nullopt, "invalid type: null, expected i32"},
  };
  for (const Case& c : cases) {
    const auto read = read_i32_value(c.value);
    // Tests whether a number is expected, not whether it is nonzero, so the row for 0 takes the
    // success branch.
    if (c.number) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, *c.number);
    } else {
      ASSERT_FALSE(read.has_value()) << c.error;
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(JsonValueReaders, TextsFlagsAndLists) {
  EXPECT_EQ(read_string_value(json("a")).value(), "a");
  EXPECT_EQ(read_string_value(json(nullptr)).error(), "invalid type: null, expected a string");
  EXPECT_EQ(read_optional_string_value(json(nullptr)).value(), std::nullopt);
  // Optional readers turn null into nullopt, but other wrong kinds fail with the same text as the
  // required reader.
  EXPECT_EQ(read_optional_string_value(json(1)).error(), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_bool_value(json("true")).error(), R"(invalid type: string "true", expected a boolean)");
  EXPECT_EQ(read_optional_bool_value(json(nullptr)).value(), std::nullopt);
  EXPECT_EQ(read_optional_bool_value(json(false)).value(), std::optional<bool>(false));
  EXPECT_EQ(read_string_list_value(json::parse(R"(["a","b"])")).value(),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_string_list_value(json("a")).error(), R"(invalid type: string "a", expected a sequence)");
  // One bad element fails the whole list, and the error describes that element rather than the
  // list.
  EXPECT_EQ(read_string_list_value(json::parse(R"(["a",2])")).error(),
            "invalid type: integer `2`, expected a string");
}

}  // namespace
}  // namespace kelvado
