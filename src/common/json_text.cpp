#include "common/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/utf8.h"

namespace kelvado {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

void append_hex(std::string& out, std::uint32_t value, int min_digits) {
  char buffer[16];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
  (void)ec;
  for (int pad = min_digits - static_cast<int>(end - buffer); pad > 0; --pad) out.push_back('0');
  out.append(buffer, end);
}

// Characters that the debug form writes as \u{..} because they would not show: control and
// format characters, separators other than the plain blank, private use, non-characters and
// the common combining marks.
bool prints_in_debug_form(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range hidden[] = {
      {0x0000, 0x001F}, {0x007F, 0x00A0}, {0x00AD, 0x00AD}, {0x0300, 0x036F},
      {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F},
      {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F},
      {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000}, {0xD800, 0xF8FF},
      {0xFDD0, 0xFDEF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  if ((c & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF of every plane
  for (const Range& range : hidden) {
    if (c >= range.first && c <= range.last) return false;
  }
  return true;
}

// Writes a finite, non-zero double from its shortest exact digits: plain notation for decimal
// exponents -5..15, scientific otherwise ("1e+16", "1.5e-7").
void append_finite_float(std::string& out, double number) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  (void)ec;
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  if (!text.empty() && text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  // The significant digits without the point (a double has at most 17), and the exponent
  // ("e+16", "e-07"), read in place.
  char digit_buffer[32];
  std::size_t digit_count = 0;
  for (char c : text.substr(0, e)) {
    if (c != '.') digit_buffer[digit_count++] = c;
  }
  const std::string_view digits(digit_buffer, digit_count);
  std::string_view exponent_text = text.substr(e + 1);
  const bool below_one = exponent_text.front() == '-';
  exponent_text.remove_prefix(1);  // the sign, always written
  int magnitude = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), magnitude);
  const int exponent = below_one ? -magnitude : magnitude;
  const int count = static_cast<int>(digit_count);
  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits);
    } else if (count <= exponent + 1) {
      out.append(digits);
      out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
      out.append(".0");
    } else {
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    }
    return;
  }
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(below_one ? '-' : '+');
  char exponent_digits[8];
  const auto written = std::to_chars(exponent_digits, exponent_digits + sizeof exponent_digits, magnitude);
  out.append(exponent_digits, written.ptr);
}

void append_number_or_literal(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out.append("null");
      break;
    case nlohmann::json::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      break;
    case nlohmann::json::value_t::number_integer:
      out.append(std::to_string(value.get<std::int64_t>()));
      break;
    case nlohmann::json::value_t::number_unsigned:
      out.append(std::to_string(value.get<std::uint64_t>()));
      break;
    case nlohmann::json::value_t::number_float:
      append_json_float(out, value.get<double>());
      break;
    case nlohmann::json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::binary: {
      // Not produced by this program; written as the array of its bytes, as a reader would see it.
      out.push_back('[');
      bool first = true;
      for (std::uint8_t b : value.get_binary()) {
        if (!first) out.push_back(',');
        first = false;
        out.append(std::to_string(b));
      }
      out.push_back(']');
      break;
    }
    default:
      break;
  }
}

// Writes `root` compact or pretty. The walk keeps its open containers in a list of its own
// rather than on the call stack: a value nested a hundred thousand levels deep (a data file
// could hold one) is written like any other instead of exhausting the thread's stack.
void append_json(std::string& out, const nlohmann::json& root, bool pretty) {
  struct Open {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
  };
  std::vector<Open> open;
  const auto newline_indent = [&] {
    if (pretty) append_json_pretty_break(out, static_cast<int>(open.size()));
  };
  const nlohmann::json* value = &root;
  while (value != nullptr) {
    if (value->is_structured() && !value->empty()) {
      out.push_back(value->is_object() ? '{' : '[');
      open.push_back({value, value->cbegin()});
    } else if (value->is_object()) {
      out.append("{}");
    } else if (value->is_array()) {
      out.append("[]");
    } else {
      append_number_or_literal(out, *value);
    }
    // The next value to write: the next member of the innermost container not yet finished,
    // after closing those that are.
    value = nullptr;
    while (value == nullptr && !open.empty()) {
      Open& innermost = open.back();
      if (innermost.next == innermost.container->cend()) {
        const bool object = innermost.container->is_object();
        open.pop_back();
        newline_indent();
        out.push_back(object ? '}' : ']');
        continue;
      }
      if (innermost.next != innermost.container->cbegin()) out.push_back(',');
      newline_indent();
      if (innermost.container->is_object()) {
        append_json_string(out, innermost.next.key());
        out.append(pretty ? ": " : ":");
      }
      value = &*innermost.next;
      ++innermost.next;
    }
  }
}

}  // namespace

std::size_t json_string_length(std::string_view text) {
  // Written out and measured: the escapes stay those of append_json_string alone.
  thread_local std::string written;
  written.clear();
  append_json_string(written, text);
  return written.size();
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t at = 0;
  while (at < text.size()) {
    // A run of characters that stand as they are goes in at once.
    std::size_t plain = at;
    while (plain < text.size()) {
      const unsigned char p = static_cast<unsigned char>(text[plain]);
      if (p < 0x20 || p >= 0x80 || p == '"' || p == '\\') break;
      ++plain;
    }
    if (plain > at) {
      out.append(text.substr(at, plain - at));
      at = plain;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      const DecodedChar decoded = decode_utf8(text, at);
      if (decoded.valid) {
        out.append(text.substr(at, decoded.length));
      } else {
        out.append(replacement_character);
      }
      at += decoded.length;
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          append_hex(out, c, 2);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++at;
  }
  out.push_back('"');
}

void append_json_float(std::string& out, double number) {
  if (!std::isfinite(number)) {
    out.append("null");
  } else if (number == 0.0) {
    out.append(std::signbit(number) ? "-0.0" : "0.0");
  } else {
    append_finite_float(out, number);
  }
}

void append_json_compact(std::string& out, const nlohmann::json& value) { append_json(out, value, false); }

std::string json_to_compact(const nlohmann::json& value) {
  std::string out;
  append_json_compact(out, value);
  return out;
}

std::string json_to_pretty(const nlohmann::json& value) {
  std::string out;
  append_json(out, value, true);
  return out;
}

JsonObjectWriter::JsonObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }

JsonObjectWriter::JsonObjectWriter(std::string& out, Pretty pretty) : out_(out), depth_(pretty.depth) {
  out_.push_back('{');
}

std::string& JsonObjectWriter::member(std::string_view name) {
  if (!first_) out_.push_back(',');
  first_ = false;
  if (depth_ >= 0) append_json_pretty_break(out_, depth_ + 1);
  append_json_string(out_, name);
  out_.append(depth_ >= 0 ? ": " : ":");
  return out_;
}

void JsonObjectWriter::text(std::string_view name, std::string_view value) {
  append_json_string(member(name), value);
}

void JsonObjectWriter::optional_text(std::string_view name, const std::optional<std::string>& value) {
  if (value) {
    text(name, *value);
  } else {
    null(name);
  }
}

void JsonObjectWriter::boolean(std::string_view name, bool value) {
  member(name).append(value ? "true" : "false");
}

void JsonObjectWriter::float64(std::string_view name, double value) {
  append_json_float(member(name), value);
}

void JsonObjectWriter::text_list(std::string_view name, const std::vector<std::string>& values) {
  std::string& out = member(name);
  out.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, values[i]);
  }
  out.push_back(']');
}

void JsonObjectWriter::null(std::string_view name) { member(name).append("null"); }

void JsonObjectWriter::finish() {
  if (depth_ >= 0 && !first_) append_json_pretty_break(out_, depth_);
  out_.push_back('}');
}

void append_json_pretty_break(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

std::string debug_text(std::string_view text) {
  std::string out = "\"";
  std::size_t at = 0;
  while (at < text.size()) {
    const DecodedChar decoded = decode_utf8(text, at);
    const char32_t c = decoded.code_point;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\0': out.append("\\0"); break;
      default:
        if (!decoded.valid) {
          out.append(replacement_character);
        } else if (prints_in_debug_form(c)) {
          out.append(text.substr(at, decoded.length));
        } else {
          out.append("\\u{");
          append_hex(out, static_cast<std::uint32_t>(c), 1);
          out.push_back('}');
        }
    }
    at += decoded.length;
  }
  out.push_back('"');
  return out;
}

std::string debug_optional_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + debug_text(*text) + ")";
}

std::string describe_json_value(const nlohmann::json& found) {
  switch (found.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return "null";
    case nlohmann::json::value_t::boolean:
      return found.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + std::to_string(found.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(found.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float: {
      const double number = found.get<double>();
      std::string text;
      if (std::isnan(number)) {
        text = "NaN";
      } else if (std::isinf(number)) {
        text = number < 0 ? "-inf" : "inf";
      } else {
        append_json_float(text, number);
      }
      return "floating point `" + text + "`";
    }
    case nlohmann::json::value_t::string:
      return "string " + debug_text(found.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::binary:
      return "byte array";
  }
  return "null";
}

std::string describe_json_mismatch(const nlohmann::json& found, std::string_view expected) {
  return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

std::string describe_invalid_value(const nlohmann::json& found, std::string_view expected) {
  return "invalid value: " + describe_json_value(found) + ", expected " + std::string(expected);
}

std::string describe_missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

std::string describe_invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

}  // namespace kelvado
