// The embedded web pages and how a page view's request is answered from them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvado {

// One file of the pages as the build stored it.
struct CompressedAsset {
  std::string_view path;    // URL path, begins with "/"
  std::string_view brotli;  // one complete Brotli stream of the file's bytes
};

// One file as it is served.
struct Asset {
  std::string mime_type;
  std::string bytes;  // the file, decompressed
  std::string path;   // the table path that answered, after the fallbacks
};

// The pages' files keyed by URL path. Immutable once built; every method is safe from any thread.
class AssetTable {
 public:
  // Takes the entries, whose bytes must outlive the table (the embedded ones are static).
  // Of two entries with one path the first is kept.
  explicit AssetTable(std::vector<CompressedAsset> entries);

  // Answers a request path (without query or fragment): the path itself, else the path with
  // ".html", else with "/index.html", else the start page "/index.html"; decompressed in full
  // and typed by the extension of the path that answered. None only when not even the start
  // page is there or its stream does not decompress.
  std::optional<Asset> lookup(std::string_view path) const;

  // Every URL path in the table, sorted.
  std::vector<std::string> paths() const;

 private:
  const CompressedAsset* find(std::string_view path) const;

  std::vector<CompressedAsset> entries_;  // sorted by path, unique
};

// The content type given to a file of this path: "text/html", "text/javascript", "text/css" and
// the usual types of images, fonts and data files; "application/octet-stream" otherwise.
std::string_view mime_type_for_path(std::string_view path);

// The table built into the program from the page bundle. Lives for the whole program.
const AssetTable& embedded_asset_table();

}  // namespace kelvado
