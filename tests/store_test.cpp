#include "shell/store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "common/json_parse.h"
#include "common/timings.h"
#include "shell/runtime.h"
#include "support/eventually.h"
#include "support/file_flags.h"
#include "support/nested_json.h"
#include "support/test_app.h"

namespace kelvado {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class StoreTest : public ::testing::Test {
 protected:
  Runtime runtime{2};
  TempDir dir;
  std::filesystem::path file() const { return dir.path() / "settings.json"; }
};

TEST_F(StoreTest, DelayedWriteGathersQuickChangesIntoOneWrite) {
  using Clock = std::chrono::steady_clock;
  auto store = *Store::open(file(), runtime.executor());
  const auto changed_at = Clock::now();
  store->set("a", 1);
  store->set("b", "two");
  store->set("c", nullptr);
  const bool changed_within_delay = Clock::now() - changed_at < timings::kStoreAutoSaveDelay;
  // Not before the delay: a file seen at all was seen no sooner than that after the first change.
  std::optional<Clock::duration> first_seen;
  ASSERT_TRUE(testing::eventually([&] {
    const bool written = std::filesystem::exists(file());
    if (written) first_seen = Clock::now() - changed_at;
    return written;
  })) << "the delayed write never came";
  EXPECT_GE(*first_seen, timings::kStoreAutoSaveDelay);
  // Each write replaces the file by a new one (temporary file, rename): the same file later on
  // means no write followed. Changes made within the delay all went into the first write; on a
  // machine so slow that the three sets took longer, they may have taken two.
  struct stat first {};
  ASSERT_EQ(::stat(file().c_str(), &first), 0);
  const std::string first_contents = read_file(file());
  const std::string all_three = "{\n  \"a\": 1,\n  \"b\": \"two\",\n  \"c\": null\n}";
  if (changed_within_delay) {
    EXPECT_EQ(first_contents, all_three);
  }
  ASSERT_TRUE(testing::eventually([&] { return read_file(file()) == all_three; }));
  std::this_thread::sleep_for(2 * timings::kStoreAutoSaveDelay);  // a second write would be done by now
  struct stat later {};
  ASSERT_EQ(::stat(file().c_str(), &later), 0);
  if (changed_within_delay) {
    EXPECT_TRUE(later.st_ino == first.st_ino && later.st_mtim.tv_sec == first.st_mtim.tv_sec &&
                later.st_mtim.tv_nsec == first.st_mtim.tv_nsec)
        << "one write, not three";
  }

  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(StoreTest, ReopenReadsWhatWasSavedAndGetGivesACopy) {
  {
    auto store = *Store::open(file(), runtime.executor());
    store->set("popup_x", -800);
    ASSERT_TRUE(store->save());
    auto copy = store->get("popup_x");
    *copy = 5;
    EXPECT_EQ(store->get("popup_x"), nlohmann::json(-800));
  }
  auto again = *Store::open(file(), runtime.executor());
  EXPECT_EQ(again->get("popup_x"), nlohmann::json(-800));
  EXPECT_EQ(again->get("missing"), std::nullopt);
}

TEST_F(StoreTest, AnInterruptedWriteLeavesTheOldFileIntact) {
  auto store = *Store::open(file(), runtime.executor());
  store->set("token", "old");
  ASSERT_TRUE(store->save());
  const std::string before = read_file(file());
  set_store_write_interruption_for_testing(true);
  store->set("token", "new");
  auto saved = store->save();
  set_store_write_interruption_for_testing(false);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("settings.json"), std::string::npos);
  EXPECT_EQ(read_file(file()), before);
  int entries = 0;
  for (auto& entry : std::filesystem::directory_iterator(dir.path())) entries += entry.is_regular_file();
  EXPECT_EQ(entries, 1) << "the temporary file is left behind";
  // The next write goes through with the newest contents.
  ASSERT_TRUE(store->save());
  EXPECT_NE(read_file(file()).find("\"new\""), std::string::npos);
}

TEST_F(StoreTest, AReadOnlyFileIsNotReplaced) {
  auto store = *Store::open(file(), runtime.executor());
  store->set("token", "old");
  ASSERT_TRUE(store->save());
  const std::string before = read_file(file());
  // A rename would silently replace a file the user made read-only; the store refuses.
  ::chmod(file().c_str(), 0400);
  store->set("token", "new");
  auto saved = store->save();
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("Permission denied"), std::string::npos) << saved.error();
  EXPECT_EQ(read_file(file()), before);
}

// The settings are read into a value as they are opened, a data file (the queue's) only checked
// and kept as text: a broken file of either kind is kept aside alike.
TEST_F(StoreTest, InvalidFilesAreKeptAsideWithoutReplacingEarlierOnes) {
  for (const std::string name : {"settings.json", "pending_writes.json"}) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    const auto path = dir.path() / name;
    // Names an earlier start may already have taken, this second and the next.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    for (auto seconds : {now, now + 1}) {
      std::ofstream(dir.path() / (name + ".corrupt-" + std::to_string(seconds))) << "earlier";
    }
    // Nested deeper than any file of the program: a copy or a save of it would exhaust the stack.
    const std::string deep = R"({"theme": "ocean", "deep": )" + testing::nested_arrays(100'000) + "}";
    const std::vector<std::string> contents = {"{ not json", "[1, 2]", "  ", "\xEF\xBB\xBF 7", deep,
                                               R"({"theme": "ocean"} {})"};
    for (const std::string& text : contents) {
      std::ofstream(path) << text;
      ::chmod(path.c_str(), 0644);
      ::testing::internal::CaptureStderr();
      auto store = Store::open(path, runtime.executor());
      EXPECT_NE(::testing::internal::GetCapturedStderr().find("kept it as " + name + ".corrupt-"), std::string::npos);
      ASSERT_TRUE(store) << store.error();
      EXPECT_EQ((*store)->get("theme"), std::nullopt);
      EXPECT_EQ(*(*store)->take_text(), "{}");
      EXPECT_FALSE(std::filesystem::exists(path));
      EXPECT_TRUE((*store)->save());
    }
    std::multiset<std::string> kept;
    for (auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (!entry.path().filename().string().starts_with(name + ".corrupt-")) continue;
      kept.insert(read_file(entry.path()));
      // It may hold the token, whatever mode the file had.
      struct stat info {};
      ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
      if (read_file(entry.path()) != "earlier") {
        EXPECT_EQ(info.st_mode & 07777, 0600u) << entry.path();
      }
    }
    std::multiset<std::string> expected(contents.begin(), contents.end());
    expected.insert({"earlier", "earlier"});
    EXPECT_EQ(kept, expected);
  }
}

// Far larger than any file the program writes, as a broken disk or a hostile write could leave
// one: a sparse 100 GiB file takes no room on the disk, but reading it whole would take 100 GiB
// of memory at every start. The limit is the file's kind's; nothing over it is read.
TEST_F(StoreTest, AFileOverTheLimitOfItsKindIsSetAsideUnread) {
  // A settings object of exactly `size` bytes.
  auto settings_of_size = [](std::uintmax_t size) {
    std::string text = R"({"theme": "ocean", "pad": ")";
    text.append(size - text.size() - 2, 'x');
    return text + "\"}";
  };
  struct Case {
    const char* name;
    std::uintmax_t size;
    bool sparse;  // else a settings object of that size
    bool kept;
  };
  constexpr std::uintmax_t kHundredGibibytes = std::uintmax_t{100} << 30;
  const Case cases[] = {
      {"settings.json", kSettingsFileSizeLimit, false, true},
      {"settings.json", kSettingsFileSizeLimit + 1, false, false},
      {"pending_writes.json", kSettingsFileSizeLimit + 1, false, true},  // its own limit is larger
      {"settings.json", kHundredGibibytes, true, false},
      {"pending_writes.json", kDataFileSizeLimit + 1, true, false},
      {"pending_writes.json", kHundredGibibytes, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.size) + " bytes");
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    const auto path = dir.path() / c.name;
    if (c.sparse) {
      ASSERT_TRUE(testing::make_sparse_file(path, c.size, R"({"theme": "ocean", "pad": ")"));
    } else {
      std::ofstream(path) << settings_of_size(c.size);
    }
    ASSERT_EQ(std::filesystem::file_size(path), c.size);
    ::testing::internal::CaptureStderr();
    auto store = Store::open(path, runtime.executor());
    const std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(store) << store.error();
    if (c.kept) {
      EXPECT_EQ((*store)->get("theme"), nlohmann::json("ocean"));
      EXPECT_EQ(errors, "");
      continue;
    }
    EXPECT_EQ((*store)->get("theme"), std::nullopt);
    const std::string limit = std::to_string(store_size_limit(c.name) >> 20) + " MiB";
    EXPECT_NE(errors.find(std::string(c.name) + " was larger than " + limit + " (" + std::to_string(c.size) +
                          " bytes); kept it as " + c.name + ".corrupt-"),
              std::string::npos)
        << errors;
    EXPECT_FALSE(std::filesystem::exists(path));
    // The user's file is kept whole under its new name.
    std::vector<std::filesystem::path> aside;
    for (auto& entry : std::filesystem::directory_iterator(dir.path())) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(std::filesystem::file_size(aside[0]), c.size);
    EXPECT_TRUE((*store)->save());
  }
}

TEST_F(StoreTest, AFileNestedUpToTheLimitIsKeptAndWrittenBackUnchanged) {
  const std::string text = R"({"deep": )" + testing::nested_objects(kJsonNestingLimit - 1) + "}";
  std::filesystem::create_directories(dir.path());
  std::ofstream(file()) << text;
  {
    auto store = *Store::open(file(), runtime.executor());
    ASSERT_TRUE(store->get("deep"));
    store->set("theme", "ocean");
    ASSERT_TRUE(store->save());
  }
  auto again = *Store::open(file(), runtime.executor());
  EXPECT_EQ(again->get("deep"), nlohmann::json::parse(text)["deep"]);
  EXPECT_EQ(again->get("theme"), nlohmann::json("ocean"));
}

// What is no file at the settings' place is set aside unread (a FIFO would block a read for
// ever); at a data file's place it stays, and the store does not open.
TEST_F(StoreTest, WhatLiesAtThePathDecidesWhetherItOpens) {
  struct Case {
    const char* what;
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    bool set_aside;
    std::string error;  // empty: opens as an empty store
  };
  const Case cases[] = {
      {"an empty file", "settings.json", [](const auto& path) { std::ofstream{path}; }, false, ""},
      {"a folder", "settings.json", [](const auto& path) { std::filesystem::create_directory(path); }, true, ""},
      {"a FIFO", "settings.json", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, true, ""},
      {"a link", "settings.json", [](const auto& path) { std::filesystem::create_symlink("/etc/hostname", path); },
       true, ""},
      {"a folder at a data file's place", "pending_writes.json",
       [](const auto& path) { std::filesystem::create_directory(path); }, false,
       "failed to open store pending_writes.json: it was a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    const auto path = dir.path() / c.name;
    c.make(path);
    ::testing::internal::CaptureStderr();
    auto store = Store::open(path, runtime.executor());
    (void)::testing::internal::GetCapturedStderr();
    if (!c.error.empty()) {
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error(), c.error);
      EXPECT_TRUE(std::filesystem::is_directory(path));
      continue;
    }
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ((*store)->get("theme"), std::nullopt);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    EXPECT_EQ((*store)->set_aside_file().has_value(), c.set_aside);
    if (c.set_aside) {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir.path() / (*store)->set_aside_file()->kept_as)));
    }
    (*store)->set("theme", "ocean");
    EXPECT_TRUE((*store)->save());
  }
}

TEST_F(StoreTest, OpeningRemovesWhatInterruptedWritesLeftAndMakesTheFolderPrivate) {
  std::filesystem::create_directories(dir.path());
  ::chmod(dir.path().c_str(), 0755);
  std::ofstream(file()) << R"({"theme": "ocean"})";
  const std::vector<std::string> leftovers = {".settings.json.a1B2c3", ".settings.json.ZZZZZZ"};
  // Not temporary files of this store: another store's, the user's own, a different shape.
  const std::vector<std::string> others = {".other.json.a1B2c3", "settings.json.bak", ".settings.json.a1B2c",
                                           ".settings.json.a1B2c3d", ".settings.json.a1-2c3"};
  for (const auto& name : leftovers) std::ofstream(dir.path() / name) << R"({"notion_api_token": "secret"})";
  for (const auto& name : others) std::ofstream(dir.path() / name) << "keep";

  auto store = Store::open(file(), runtime.executor());
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ((*store)->get("theme"), nlohmann::json("ocean"));
  for (const auto& name : leftovers) EXPECT_FALSE(std::filesystem::exists(dir.path() / name)) << name;
  for (const auto& name : others) EXPECT_TRUE(std::filesystem::exists(dir.path() / name)) << name;
  struct stat info {};
  ASSERT_EQ(::stat(dir.path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(StoreTest, FlushWritesOnlyWhatHasNotReachedTheFile) {
  StoreRegistry registry(dir.path(), runtime.executor());
  auto store = *registry.open("settings.json");
  store->set("popup_x", 12);
  registry.flush_all();  // well before the delayed write
  EXPECT_EQ(nlohmann::json::parse(read_file(file())), (nlohmann::json{{"popup_x", 12}}));
  // Nothing new: no write (the file the user replaced meanwhile stays as it is).
  std::ofstream(file()) << "{}";
  ASSERT_TRUE(store->flush());
  EXPECT_EQ(read_file(file()), "{}");
  // A write that failed is tried again by the next flush.
  set_store_write_interruption_for_testing(true);
  store->set("popup_x", 13);
  EXPECT_FALSE(store->save());
  set_store_write_interruption_for_testing(false);
  ASSERT_TRUE(store->flush());
  EXPECT_EQ(nlohmann::json::parse(read_file(file())), (nlohmann::json{{"popup_x", 13}}));
}

TEST_F(StoreTest, OpenFailsWhenTheDataFolderCannotBeMade) {
  std::filesystem::create_directories(dir.path().parent_path());
  std::ofstream(dir.path()) << "a file where the folder should be";
  auto store = Store::open(file(), runtime.executor());
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().find("settings.json"), std::string::npos);
}

// Someone else could have put any settings there: nothing in their folder is read or moved.
TEST_F(StoreTest, OpenFailsInAFolderThatIsNotTheUsersOwn) {
  std::filesystem::create_directories(dir.path());
  std::ofstream(file()) << R"({"theme": "ocean")";  // broken: a store that read it would set it aside
  if (::chown(dir.path().c_str(), testing::kStrangerUid, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "needs root to give a folder to someone else";
  }
  auto store = Store::open(file(), runtime.executor());
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().find("belongs to uid"), std::string::npos) << store.error();
  EXPECT_EQ(read_file(file()), R"({"theme": "ocean")");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(StoreTest, AnOlderBatchNeverOverwritesANewerOne) {
  auto store = *Store::open(file(), runtime.executor());
  EXPECT_TRUE(store->set_batch(2, {{"theme", "ocean"}}));
  EXPECT_FALSE(store->set_batch(1, {{"theme", "forest"}}));
  EXPECT_EQ(store->get("theme"), nlohmann::json("ocean"));
}

TEST_F(StoreTest, TextReplacesTheWholeStoreInTheOrderOfBatchesAndIsWrittenAsGiven) {
  auto store = *Store::open(file(), runtime.executor());
  EXPECT_TRUE(store->set_batch(1, {{"theme", "ocean"}, {"popup_x", 13}}));
  const std::string text = "{\n  \"theme\": \"forest\"\n}";
  EXPECT_TRUE(store->set_text(2, text));
  EXPECT_FALSE(store->set_text(1, "{}"));
  EXPECT_FALSE(store->set_batch(1, {{"theme", "desert"}}));
  ASSERT_TRUE(store->save());
  EXPECT_EQ(read_file(file()), text);
  EXPECT_EQ(store->get("theme"), nlohmann::json("forest"));
  EXPECT_EQ(store->get("popup_x"), std::nullopt) << "the text took the place of every key";

  // A change of one key keeps the rest of the text's contents.
  store->set("popup_x", 5);
  ASSERT_TRUE(store->save());
  EXPECT_EQ(nlohmann::json::parse(read_file(file())), (nlohmann::json{{"popup_x", 5}, {"theme", "forest"}}));
  EXPECT_TRUE(store->set_text(3, "{}"));
  EXPECT_EQ(store->get("theme"), std::nullopt);
}

TEST_F(StoreTest, TakeMovesAValueOutAndLeavesTheFileToTheNextWrite) {
  std::filesystem::create_directories(dir.path());
  std::ofstream(file()) << R"({"pending": [1, 2], "theme": "ocean"})";
  auto store = *Store::open(file(), runtime.executor());
  EXPECT_EQ(store->take("pending"), (nlohmann::json{1, 2}));
  EXPECT_EQ(store->take("pending"), std::nullopt);
  EXPECT_EQ(store->get("theme"), nlohmann::json("ocean"));
  ASSERT_TRUE(store->flush());
  EXPECT_EQ(nlohmann::json::parse(read_file(file()))["pending"], (nlohmann::json{1, 2})) << "no write yet";
  ASSERT_TRUE(store->save());
  EXPECT_EQ(nlohmann::json::parse(read_file(file())), (nlohmann::json{{"theme", "ocean"}}));
}

// A data file's text comes out as the file holds it (a byte order mark and blanks included),
// the settings' as their value written out; either store is empty afterwards until a write.
TEST_F(StoreTest, TakeTextGivesTheWholeContentsAndLeavesTheStoreEmpty) {
  struct Case {
    std::string name;
    std::string text;
    std::string taken;
  };
  const std::string text = "\xEF\xBB\xBF {\"b\": [1,2], \"a\": \"x\"}\n";
  const Case cases[] = {
      {"pending_writes.json", text, text},
      {"settings.json", text, "{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    2\n  ]\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(dir.path());
    const auto path = dir.path() / c.name;
    std::ofstream(path) << c.text;
    auto store = *Store::open(path, runtime.executor());
    EXPECT_EQ(store->get("a"), nlohmann::json("x"));
    EXPECT_EQ(*store->take_text(), c.taken);
    EXPECT_EQ(store->get("a"), std::nullopt);
    EXPECT_EQ(*store->take_text(), "{}");
    ASSERT_TRUE(store->flush());
    EXPECT_EQ(read_file(path), c.text) << "no write yet";
  }
}

TEST_F(StoreTest, RegistryKeepsOneStorePerFileName) {
  StoreRegistry registry(dir.path(), runtime.executor());
  auto first = *registry.open("settings.json");
  auto second = *registry.open("settings.json");
  EXPECT_EQ(first, second);
  EXPECT_NE(first, *registry.open("other.json"));
}

}  // namespace
}  // namespace kelvado
