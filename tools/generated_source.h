// Helpers shared by the build-time generators that turn files into C++ sources.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace kelvado::generator {

// The whole content of a file, or none when it cannot be read.
inline std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Appends `bytes` as the body of a C++ unsigned char array initialiser, 20 values a line.
inline void append_byte_array(std::ostringstream& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out << "\n   ";
    const auto value = static_cast<unsigned char>(bytes[i]);
    out << " 0x" << kHex[value >> 4] << kHex[value & 0xf] << ',';
  }
  out << '\n';
}

// `text` as a C++ string literal; every byte outside a plain set is written as an octal escape,
// which unlike a hex escape cannot swallow the characters after it.
inline std::string string_literal(std::string_view text) {
  std::string literal = "\"";
  for (const char c : text) {
    const auto value = static_cast<unsigned char>(c);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("/._-@~+ ").find(c) != std::string_view::npos;
    if (plain) {
      literal += c;
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", value);
      literal += escape;
    }
  }
  return literal + "\"";
}

// Writes `content` to `file` unless it already holds exactly that, so that an unchanged
// generated source keeps its time stamp and nothing that depends on it is rebuilt. The new
// content goes to a temporary file first and replaces the old one in one rename.
inline bool write_if_changed(const std::filesystem::path& file, const std::string& content) {
  if (const auto current = read_file(file); current && *current == content) return true;
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  const std::filesystem::path temporary = file.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << content;
    out.flush();
    if (!out) return false;
  }
  std::filesystem::rename(temporary, file, error);
  return !error;
}

}  // namespace kelvado::generator
