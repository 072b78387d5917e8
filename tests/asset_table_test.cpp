/*
 * Checks which file a table of brotli streams returns for a requested path, first on small made-up
 * tables and then on the one embedded in the program. The embedded table is compared byte for byte
 * with the bundle folder on disk. Its pages are then split into tags by a small regex scanner, and
 * the imports of their scripts are followed from file to file. An unknown path is answered with
 * the start page, so a successful look-up alone does not prove that a file exists; the returned
 * path does. The last test splits the policy string into directives.
 */
#include "shell/assets/asset_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
// libstdc++ 12's regex compiler moves std::function members that GCC (at -O1, the sanitizer
// build) takes for uninitialized: its -Wmaybe-uninitialized warnings point into <regex> itself,
// whose templates this file instantiates. Nothing in this file is concerned.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "page_bundle_paths.h"
#include "shell/assets/content_security_policy.h"

namespace kelvado {
namespace {

// Compresses in one call into a buffer of the largest size the encoder may need. The variable size
// goes in as the room available and comes back as the bytes written, so the string is cut to it
// afterwards; without the cut, zero bytes would trail the stream.
std::string brotli(const std::string& plain) {
  size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const uint8_t*>(plain.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A table made in the test: the plain contents, their streams (kept alive here) and the table.
using Files = std::map<std::string, std::string>;

// The streams live in a std::map because its nodes stay where they are as later files are added,
// so an entry made early in the loop can still refer to its stream when the table is built.
struct Fixture {
  Files plain;
  std::map<std::string, std::string> streams;
  std::optional<AssetTable> table;

  // The loop walks the member, since the parameter has been moved from by then. A std::map yields
  // its paths in ascending order, so tables made here receive sorted entries; the test with two
  // equal paths passes an unsorted list directly.
  explicit Fixture(Files files) : plain(std::move(files)) {
    std::vector<CompressedAsset> entries;
    for (const auto& [path, bytes] : plain) {
      streams[path] = brotli(bytes);
      entries.push_back({path, streams[path]});
    }
    // The table is optional so that it can be built here, after the streams it is made from exist,
    // and not in the initializer list.
    table.emplace(std::move(entries));
  }
};

// The files are chosen so that the rules compete. "/docs" has no file of that name and no
// "/docs.html", so it reaches "/docs/index.html", and the neighbour "/docs.txt" must not be taken
// for it. "/docs/" with its slash matches none of these and ends on the start page.
TEST(AssetTable, ServesByPathThenHtmlThenIndexThenTheStartPage) {
  Fixture fixture(Files{{"/index.html", "<p>start</p>"},
                   {"/popup.html", "<p>popup</p>"},
                   {"/docs/index.html", "<p>docs</p>"},
                   {"/docs.txt", "plain"},
                   {"/assets/page-AbC_12-x.js", "export {};"},
                   {"/assets/page-AbC_12-x.css", "body{}"},
                   {"/img/logo.svg", "<svg/>"},
                   {"/img/photo.PNG", "png"},
                   {"/data.json", "{}"},
                   {"/fonts/ui.woff2", "font"},
                   {"/archive.v2/readme", "no extension"},
                   {"/blob.bin", "bytes"}});
  struct Case {
    const char* request;
    const char* served;
    const char* type;
  };
  // Paths are compared with their case, so "/POPUP.HTML" is unknown, yet the type ignores the case
  // of the extension: "/img/photo.PNG" is image/png. The dot in "/archive.v2/readme" belongs to a
  // folder, so that file counts as having no extension and gets the general binary type.
  const Case cases[] = {
      {"/popup.html", "/popup.html", "text/html"},
      {"/popup", "/popup.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs.txt", "/docs.txt", "text/plain"},
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/missing.js", "/index.html", "text/html"},
      {"/docs/", "/index.html", "text/html"},
      {"/POPUP.HTML", "/index.html", "text/html"},
      {"/../popup.html", "/index.html", "text/html"},
      {"/assets/page-AbC_12-x.js", "/assets/page-AbC_12-x.js", "text/javascript"},
      {"/assets/page-AbC_12-x.css", "/assets/page-AbC_12-x.css", "text/css"},
      {"/img/logo.svg", "/img/logo.svg", "image/svg+xml"},
      {"/img/photo.PNG", "/img/photo.PNG", "image/png"},
      {"/data.json", "/data.json", "application/json"},
      {"/fonts/ui.woff2", "/fonts/ui.woff2", "font/woff2"},
      {"/archive.v2/readme", "/archive.v2/readme", "application/octet-stream"},
      {"/blob.bin", "/blob.bin", "application/octet-stream"},
  };
  // The trace names the request in a failure message, as the assertions below are the same for
  // each row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const auto asset = fixture.table->lookup(c.request);
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->path, c.served);
    EXPECT_EQ(asset->mime_type, c.type);
    EXPECT_EQ(asset->bytes, fixture.plain.at(c.served));
  }
}

// The fallback needs "/index.html" in the table. Without it an unknown path gives an empty
// optional, while the step from "/popup" to "/popup.html" still works.
TEST(AssetTable, WithoutAStartPageUnknownPathsFindNothing) {
  Fixture fixture(Files{{"/popup.html", "popup"}});
  EXPECT_FALSE(fixture.table->lookup("/"));
  EXPECT_FALSE(fixture.table->lookup("/nothing"));
  ASSERT_TRUE(fixture.table->lookup("/popup"));
  EXPECT_EQ(AssetTable({}).lookup("/index.html"), std::nullopt);
}

TEST(AssetTable, LargeFilesDecompressInFull) {
  std::string large;
  // Adds lines until the text reaches 307,200 bytes. The multiplication scatters the numbers (0,
  // 7919, 5831 and so on), so the text is not one short run repeated, and they repeat only after
  // 10,007 lines. The product stays far inside the range of int for the roughly 31,000 lines
  // needed.
  for (int i = 0; large.size() < 300 * 1024; ++i) large += "line " + std::to_string(i * 7919 % 10007) + "\n";
  Fixture fixture(Files{{"/index.html", large}, {"/empty.css", ""}});
  EXPECT_EQ(fixture.table->lookup("/index.html")->bytes, large);
  // An empty file must be found with empty bytes, which differs from not being found. The path is
  // compared too, because a look-up that missed would return the start page.
  const auto empty = fixture.table->lookup("/empty.css");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes, "");
  EXPECT_EQ(empty->path, "/empty.css");
}

// Each damaged stream is stored as the start page itself, so there is no other page the look-up
// could fall back to and the result has to be empty.
TEST(AssetTable, DamagedStreamsAreNotServed) {
  const std::string plain(5000, 'x');
  const std::string good = brotli(plain);
  // The three faults differ: a stream that stops two bytes early, a complete stream followed by
  // five more bytes, and bytes that were not made by the encoder. The second decodes to the full
  // text, so it is refused only if the decoder's end is compared with the end of the input.
  const std::string truncated = good.substr(0, good.size() - 2);
  const std::string trailing = good + "extra";
  const std::string garbage = "\xff\xff\xff\xff not brotli";
  for (const std::string* stream : {&truncated, &trailing, &garbage}) {
    const AssetTable table({{"/index.html", *stream}});
    EXPECT_FALSE(table.lookup("/index.html")) << "a damaged stream of " << stream->size() << " bytes";
  }
}

TEST(AssetTable, KeepsTheFirstOfTwoEntriesWithOnePath) {
  const std::string first = brotli("first"), second = brotli("second"), other = brotli("other");
  // "/b.html" is given first so that paths() shows sorting and not merely the order of entry, and
  // the doubled path must be listed once. The contents differ, so the look-up tells which of the
  // two was kept.
  const AssetTable table({{"/b.html", other}, {"/a.html", first}, {"/a.html", second}});
  EXPECT_EQ(table.paths(), (std::vector<std::string>{"/a.html", "/b.html"}));
  EXPECT_EQ(table.lookup("/a")->bytes, "first");
}

// ---- The embedded page bundle ----------------------------------------------------------------

std::map<std::string, std::string> files_of_bundle() {
  // Keys take the form of request paths, such as "/assets/x.js" for the file assets/x.js below the
  // root, with forward slashes on every platform. Files are read in binary mode so that the bytes
  // can be compared exactly.
  std::map<std::string, std::string> files;
  const std::filesystem::path root = kPageBundleDir;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // Appended rather than "/" + path: GCC 12 reads that as an overlapping copy (-Wrestrict).
    std::string url_path = "/";
    url_path += entry.path().lexically_relative(root).generic_string();
    files[url_path] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failure
// the caller goes on with an empty string. An unknown path yields the start page's bytes here, so
// this does not show that the path itself is in the table.
std::string served(std::string_view path) {
  const auto asset = embedded_asset_table().lookup(path);
  EXPECT_TRUE(asset) << path;
  return asset ? asset->bytes : std::string();
}

TEST(EmbeddedAssetTable, HoldsEveryBuiltFileExactly) {
  const auto files = files_of_bundle();
  std::vector<std::string> built;
  for (const auto& [path, bytes] : files) built.push_back(path);
  // Compares the whole lists, so a file missing from the table and a file only in the table both
  // fail. The map gives the built paths in ascending order, which paths() must match.
  EXPECT_EQ(embedded_asset_table().paths(), built);
  for (const auto& [path, bytes] : files) {
    const auto asset = embedded_asset_table().lookup(path);
    ASSERT_TRUE(asset) << path;
    EXPECT_EQ(asset->path, path);
    EXPECT_EQ(asset->bytes, bytes) << path;
  }
}

TEST(EmbeddedAssetTable, EveryUnknownPathEndsOnTheStartPageWhichMovesOnToThePopup) {
  for (const char* path : {"/", "", "/index.html", "/index", "/nothing/here", "/assets/"}) {
    const auto asset = embedded_asset_table().lookup(path);
    ASSERT_TRUE(asset) << path;
    EXPECT_EQ(asset->path, "/index.html") << path;
    EXPECT_EQ(asset->mime_type, "text/html");
  }
  for (const char* page : {"popup", "settings", "onboarding"}) {
    // Asked without the extension; the path check tells the page itself from the start page.
    const auto asset = embedded_asset_table().lookup(std::string("/") + page);
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->path, std::string("/") + page + ".html");
  }
}

// One tag of a document: its name, its attributes (no value: none) and where it starts.
struct Tag {
  std::string name;
  // An attribute written without a value, such as crossorigin, maps to an empty optional, while
  // one written with empty quotes maps to an empty string.
  std::map<std::string, std::optional<std::string>> attributes;
  // Positions in the document: offset is that of the opening bracket and end is one past the
  // closing one. If one tag's end equals the next tag's offset, there is no text between them.
  size_t offset = 0;
  size_t end = 0;

  // Gives an empty string for an absent attribute, one without a value and one with an empty
  // value; has() tells the first from the others.
  std::string attribute(const std::string& key) const {
    const auto it = attributes.find(key);
    return it != attributes.end() && it->second ? *it->second : std::string();
  }
  bool has(const std::string& key) const { return attributes.contains(key); }
};

// Scans with patterns and is no full HTML parser: only values in double quotes are understood. A
// closing tag is an entry of its own with the slash in its name, as in "/head". The tag <link
// rel="stylesheet" crossorigin> gives the name link, rel with a value and crossorigin without one.
std::vector<Tag> tags_of(const std::string& html) {
  static const std::regex tag_pattern(R"re(<(/?[A-Za-z!][A-Za-z0-9]*)((?:\s+[^\s=>/]+(?:\s*=\s*"[^"]*")?)*)\s*/?>)re");
  static const std::regex attribute_pattern(R"re(([^\s=>/]+)(?:\s*=\s*"([^"]*)")?)re");
  std::vector<Tag> tags;
  for (std::sregex_iterator it(html.begin(), html.end(), tag_pattern), end; it != end; ++it) {
    Tag tag;
    tag.name = (*it)[1];
    std::transform(tag.name.begin(), tag.name.end(), tag.name.begin(), ::tolower);
    tag.offset = static_cast<size_t>(it->position());
    tag.end = tag.offset + static_cast<size_t>(it->length());
    // A named copy, because the regex iterators below keep pointing into the string; a temporary
    // would be gone after the first step.
    const std::string attributes = (*it)[2];
    for (std::sregex_iterator a(attributes.begin(), attributes.end(), attribute_pattern), none;
         a != none; ++a) {
      tag.attributes[(*a)[1]] = (*a)[2].matched ? std::optional<std::string>((*a)[2]) : std::nullopt;
    }
    tags.push_back(std::move(tag));
  }
  return tags;
}

// The module files a script imports statically ("./x.js" next to it), as "/assets/x.js".
std::vector<std::string> static_imports(const std::string& script) {
  // Fits both import"./x.js" and from"./x.js", with or without a space. A dynamic import("./x.js")
  // has a parenthesis before the quote and is left out.
  static const std::regex import_pattern(R"re((?:\bimport|\bfrom)\s*"\./([^"]+\.js)")re");
  std::vector<std::string> imports;
  for (std::sregex_iterator it(script.begin(), script.end(), import_pattern), end; it != end; ++it) {
    imports.push_back("/assets/" + std::string((*it)[1]));
  }
  return imports;
}

// Walks the imports with a list of pending files. If the entry imports a and b, and a imports b,
// the result is a and b; the entry is absent unless some module imports it back.
std::set<std::string> import_closure(const std::string& entry) {
  std::set<std::string> seen;
  std::vector<std::string> pending = static_imports(served(entry));
  while (!pending.empty()) {
    const std::string next = pending.back();
    pending.pop_back();
    // A file already seen is not read again, which also ends the walk when modules import each
    // other.
    if (!seen.insert(next).second) continue;
    for (auto& more : static_imports(served(next))) pending.push_back(more);
  }
  return seen;
}

// The whole path must match: "/assets/popup-AbC_12-x.js" has the stem popup and the eight
// characters AbC_12-x. Stem and extension go into the pattern unescaped, so they must be plain
// words.
bool is_built_asset(const std::string& path, const std::string& stem, const std::string& extension) {
  const std::regex pattern("/assets/" + stem + "-[A-Za-z0-9_-]{8}\\." + extension);
  return std::regex_match(path, pattern);
}

TEST(EmbeddedAssetTable, DocumentsHaveTheSharedStructure) {
  struct Document {
    const char* path;
    const char* title;
    const char* entry_stem;
    bool uses_shared_module;
  };
  const Document documents[] = {
      {"/index.html", "kelvado", "main", false},
      {"/popup.html", "kelvado", "popup", true},
      {"/settings.html", "kelvado Settings", "settings", true},
      {"/onboarding.html", "Welcome to kelvado", "onboarding", true},
  };
  for (const Document& document : documents) {
    SCOPED_TRACE(document.path);
    const std::string html = served(document.path);
    ASSERT_TRUE(html.starts_with("<!DOCTYPE html>"));
    const std::vector<Tag> tags = tags_of(html);

    // <html lang="en"> <head> charset, viewport, title, entry script, preloads, style sheets </head>
    auto it = std::find_if(tags.begin(), tags.end(), [](const Tag& t) { return t.name == "html"; });
    // From here one iterator moves through the tags in document order, so an extra, missing or
    // moved tag fails at the step where it stands. Names are asserted before attributes are read,
    // as later steps make sense only from the right tag.
    ASSERT_NE(it, tags.end());
    EXPECT_EQ(it->attribute("lang"), "en");
    ASSERT_EQ((++it)->name, "head");
    ++it;
    ASSERT_EQ(it->name, "meta");
    EXPECT_EQ(it->attribute("charset"), "UTF-8");
    ++it;
    ASSERT_EQ(it->name, "meta");
    EXPECT_EQ(it->attribute("name"), "viewport");
    EXPECT_EQ(it->attribute("content"), "width=device-width, initial-scale=1.0");
    ++it;
    ASSERT_EQ(it->name, "title");
    // Text is not among the tags, so the title is cut out of the document between the end of its
    // opening tag and the next closing one.
    const size_t title_end = html.find("</title>", it->end);
    EXPECT_EQ(html.substr(it->end, title_end - it->end), document.title);
    ++it;
    ASSERT_EQ((it++)->name, "/title");

    ASSERT_EQ(it->name, "script");
    EXPECT_EQ(it->attribute("type"), "module");
    // The attribute must be present and bare. The order matters: at() throws for a missing key,
    // and has() is asked first.
    EXPECT_TRUE(it->has("crossorigin") && !it->attributes.at("crossorigin"));
    const std::string entry = it->attribute("src");
    EXPECT_TRUE(is_built_asset(entry, document.entry_stem, "js")) << entry;
    ASSERT_EQ((++it)->name, "/script");
    EXPECT_EQ(it->offset, std::prev(it)->end) << "the entry script must have no inline text";
    ++it;

    std::vector<std::string> preloads, sheets;
    // Takes the run of preload links and stops at the first other tag. A preload placed after a
    // style sheet is therefore taken by neither loop and fails the check for "/head".
    for (; it != tags.end() && it->name == "link" && it->attribute("rel") == "modulepreload"; ++it) {
      EXPECT_TRUE(it->has("crossorigin") && !it->attributes.at("crossorigin"));
      preloads.push_back(it->attribute("href"));
    }
    for (; it != tags.end() && it->name == "link" && it->attribute("rel") == "stylesheet"; ++it) {
      EXPECT_TRUE(it->has("crossorigin") && !it->attributes.at("crossorigin"));
      sheets.push_back(it->attribute("href"));
    }
    ASSERT_NE(it, tags.end());
    EXPECT_EQ(it->name, "/head");

    // The preloads name exactly what the entry script imports, directly or not; the
    // module-preload helper comes first and every page but the start page uses the shared module.
    EXPECT_EQ(std::set<std::string>(preloads.begin(), preloads.end()), import_closure(entry));
    ASSERT_FALSE(preloads.empty());
    EXPECT_TRUE(is_built_asset(preloads.front(), "app", "js")) << preloads.front();
    EXPECT_EQ(std::ranges::any_of(preloads, [](const std::string& p) { return is_built_asset(p, "localization", "js"); }),
              document.uses_shared_module);
    for (const auto& preload : preloads) {
      EXPECT_EQ(embedded_asset_table().lookup(preload)->mime_type, "text/javascript") << preload;
    }

    // The base style sheet first, the page's own last.
    ASSERT_FALSE(sheets.empty());
    EXPECT_TRUE(is_built_asset(sheets.front(), "app", "css")) << sheets.front();
    if (document.uses_shared_module) {
      ASSERT_EQ(sheets.size(), 2u);
      EXPECT_TRUE(is_built_asset(sheets.back(), document.entry_stem, "css")) << sheets.back();
    }
    for (const auto& sheet : sheets) {
      EXPECT_EQ(embedded_asset_table().lookup(sheet)->mime_type, "text/css") << sheet;
    }

    // <body> holds the empty mount point; only the popup's body is transparent.
    ++it;
    ASSERT_EQ(it->name, "body");
    if (std::string(document.path) == "/popup.html") {
      EXPECT_EQ(it->attribute("style"), "background: transparent;");
    } else {
      EXPECT_FALSE(it->has("style"));
    }
    ASSERT_EQ((++it)->name, "div");
    EXPECT_EQ(it->attribute("id"), "app");
    EXPECT_EQ(it->attributes.size(), 1u);
    ASSERT_EQ((++it)->name, "/div");
    EXPECT_EQ(it->offset, std::prev(it)->end) << "#app must be empty";
    EXPECT_EQ((++it)->name, "/body");
  }
}

TEST(EmbeddedAssetTable, StartPageImportsThePreloadHelperAndGoesToThePopup) {
  const std::string html = served("/index.html");
  const auto tags = tags_of(html);
  const auto script = std::find_if(tags.begin(), tags.end(), [](const Tag& t) { return t.name == "script"; });
  ASSERT_NE(script, tags.end());
  const std::string entry = served(script->attribute("src"));
  const auto imports = static_imports(entry);
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_TRUE(is_built_asset(imports.front(), "app", "js"));
  // Looks for the exact text of the built script, so a different quote or a space around the
  // equals sign would fail as well.
  EXPECT_NE(entry.find("location.href=\"/popup.html\""), std::string::npos) << entry;
  EXPECT_TRUE(static_imports(served(imports.front())).empty()) << "the preload helper imports nothing";
}

// The pages run under the content-security policy: nothing may need inline script or eval, and
// every file a document names must come from the program's own origin.
TEST(EmbeddedAssetTable, PagesNeedNothingThePolicyForbids) {
  // A space must come before "on", so onclick= after a space matches while content= does not.
  static const std::regex inline_handler(R"(\son[a-z]+\s*=)", std::regex::icase);
  static const std::regex evaluation(R"(\beval\s*\(|\bnew\s+Function\s*\(|javascript:)");
  for (const auto& path : embedded_asset_table().paths()) {
    SCOPED_TRACE(path);
    const auto asset = embedded_asset_table().lookup(path);
    ASSERT_TRUE(asset);
    if (asset->mime_type == "text/javascript") {
      EXPECT_FALSE(std::regex_search(asset->bytes, evaluation));
    }
    if (asset->mime_type != "text/html") continue;
    EXPECT_FALSE(std::regex_search(asset->bytes, inline_handler));
    EXPECT_EQ(asset->bytes.find("javascript:"), std::string::npos);
    const auto tags = tags_of(asset->bytes);
    for (size_t i = 0; i < tags.size(); ++i) {
      const Tag& tag = tags[i];
      if (tag.name == "script") {
        EXPECT_TRUE(tag.attribute("src").starts_with("/assets/")) << "an inline script";
        ASSERT_LT(i + 1, tags.size());
        EXPECT_EQ(tags[i + 1].offset, tag.end) << "a script with inline text";
      }
      for (const char* key : {"src", "href"}) {
        if (!tag.has(key)) continue;
        const std::string url = tag.attribute(key);
        // An address that starts with two slashes names another host under the page's own scheme,
        // so it is refused although it starts with a slash.
        EXPECT_TRUE(url.starts_with("/") && !url.starts_with("//")) << url;
        // The returned path is compared because a file that is not in the table would come back as
        // the start page.
        EXPECT_EQ(embedded_asset_table().lookup(url)->path, url) << url << " is not in the table";
      }
    }
  }
}

TEST(ContentSecurityPolicy, AdmitsOnlyTheProgramsOwnOrigin) {
  std::map<std::string, std::set<std::string>> directives;
  std::string policy(content_security_policy());
  size_t start = 0;
  // Splits at semicolons and then at spaces: "object-src 'none'" becomes the name object-src with
  // one source. The last directive may lack its semicolon. A name without sources leaves no entry
  // in the map.
  while (start < policy.size()) {
    size_t end = policy.find(';', start);
    if (end == std::string::npos) end = policy.size();
    std::istringstream words(policy.substr(start, end - start));
    std::string name, source;
    words >> name;
    ASSERT_FALSE(directives.contains(name)) << "twice: " << name;
    while (words >> source) directives[name].insert(source);
    start = end + 1;
  }
  const std::set<std::string> self{"'self'"};
  // A directive missing from the policy yields an empty set here, which differs from the expected
  // one and so fails.
  EXPECT_EQ(directives["default-src"], self);
  EXPECT_EQ(directives["script-src"], self) << "no inline script, no eval";
  EXPECT_EQ(directives["connect-src"], self);
  EXPECT_EQ(directives["object-src"], std::set<std::string>{"'none'"});
  EXPECT_EQ(directives["base-uri"], std::set<std::string>{"'none'"});
  EXPECT_EQ(directives["frame-ancestors"], std::set<std::string>{"'none'"});
  // Covers the directives not named above too: each source must be one of the listed few, and
  // inline code is admitted for styles alone.
  for (const auto& [name, sources] : directives) {
    for (const auto& source : sources) {
      EXPECT_TRUE(source == "'self'" || source == "'none'" || source == "data:" ||
                  (name == "style-src" && source == "'unsafe-inline'"))
          << name << " admits " << source;
    }
  }
}

}  // namespace
}  // namespace kelvado
