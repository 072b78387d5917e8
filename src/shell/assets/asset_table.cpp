/*
 * Serves compressed pages from a sorted table: a request path is resolved by binary search through
 * a chain of fallbacks, then the entry found is decompressed into a fresh string and typed by its
 * own extension. The table holds only views of the compressed bytes, and since nothing changes it
 * after construction, lookups need no lock.
 */
#include "shell/assets/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "shell/assets/embedded_assets.h"

namespace kelvado {

namespace {

constexpr std::string_view kStartPage = "/index.html";

// The whole of one Brotli stream, or none when it is corrupt, truncated or followed by more bytes.
std::optional<std::string> decompress(std::string_view stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  std::string plain;
  std::array<uint8_t, 16 * 1024> chunk;
  size_t available_in = stream.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(stream.data());
  // The input position carries over from round to round while the output chunk starts afresh. What
  // a round produced is the chunk's size less the room left: with 384 of 16384 bytes free, 16000
  // are appended.
  for (;;) {
    size_t available_out = chunk.size();
    uint8_t* next_out = chunk.data();
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    plain.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Success means only that the stream ended; leftover input shows that the entry is not
        // exactly one stream.
        if (available_in != 0) return std::nullopt;
        return plain;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the stream ends before its last block
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

std::string_view extension_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/v1.2/page" has no extension, while
  // "/app.min.js" gives "js".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // Folds ASCII letters only, so the result does not depend on the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

AssetTable::AssetTable(std::vector<CompressedAsset> entries) : entries_(std::move(entries)) {
  // The sort must be stable for the first of two equal paths to stay first, and `find` relies on
  // the order.
  std::ranges::stable_sort(entries_, {}, &CompressedAsset::path);
  const auto duplicates = std::ranges::unique(entries_, {}, &CompressedAsset::path);
  entries_.erase(duplicates.begin(), duplicates.end());
}

const CompressedAsset* AssetTable::find(std::string_view path) const {
  const auto it = std::ranges::lower_bound(entries_, path, {}, &CompressedAsset::path);
  // The search yields the first path not less than the one sought: "/b" among "/a" and "/c" lands
  // on "/c", hence the equality test.
  return it != entries_.end() && it->path == path ? &*it : nullptr;
}

std::optional<Asset> AssetTable::lookup(std::string_view path) const {
  const CompressedAsset* entry = find(path);
  // "/help" is tried as "/help.html", then "/help/index.html", then the start page. The joined
  // strings may be temporary because `find` returns a pointer into `entries_`.
  if (!entry) entry = find(std::string(path) + ".html");
  if (!entry) entry = find(std::string(path) + "/index.html");
  if (!entry) entry = find(kStartPage);
  if (!entry) return std::nullopt;

  auto bytes = decompress(entry->brotli);
  if (!bytes) return std::nullopt;
  // Typed by the entry's path, since a request such as "/help" has no extension and would get the
  // binary default.
  return Asset{std::string(mime_type_for_path(entry->path)), std::move(*bytes),
               std::string(entry->path)};
}

std::vector<std::string> AssetTable::paths() const {
  std::vector<std::string> paths;
  paths.reserve(entries_.size());
  for (const auto& entry : entries_) paths.emplace_back(entry.path);
  return paths;
}

std::string_view mime_type_for_path(std::string_view path) {
  // Module scripts run only when served as JavaScript, so .js and .mjs must never fall through.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain"},
      {"wasm", "application/wasm"},
  }};
  const std::string_view extension = extension_of(path);
  for (const auto& [known, type] : kTypes) {
    if (equals_ignoring_case(extension, known)) return type;
  }
  return "application/octet-stream";
}

const AssetTable& embedded_asset_table() {
  // Built once, on first use, even when several threads arrive together; only the views are
  // copied, not the compressed bytes.
  static const AssetTable table = [] {
    const auto entries = embedded_asset_entries();
    return AssetTable(std::vector<CompressedAsset>(entries.begin(), entries.end()));
  }();
  return table;
}

}  // namespace kelvado
