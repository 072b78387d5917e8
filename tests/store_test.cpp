#include "shell/store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "shell/runtime.h"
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
  auto store = *Store::open(file(), runtime.executor());
  store->set("a", 1);
  store->set("b", "two");
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(std::filesystem::exists(file()));  // not before the delay
  store->set("c", nullptr);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(std::filesystem::exists(file()));
  const auto first = std::filesystem::last_write_time(file());
  EXPECT_EQ(read_file(file()), "{\n  \"a\": 1,\n  \"b\": \"two\",\n  \"c\": null\n}");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(std::filesystem::last_write_time(file()), first);  // one write, not three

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

TEST_F(StoreTest, AnInvalidFileIsKeptAsideAndTheStoreStartsEmpty) {
  std::filesystem::create_directories(dir.path());
  for (const char* contents : {"{ not json", "[1, 2]"}) {
    std::ofstream(file()) << contents;
    auto store = Store::open(file(), runtime.executor());
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ((*store)->get("theme"), std::nullopt);
    bool kept = false;
    for (auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().filename().string().starts_with("settings.json.corrupt-")) {
        kept = read_file(entry.path()) == contents;
        std::filesystem::remove(entry.path());
      }
    }
    EXPECT_TRUE(kept) << contents;
  }
}

TEST_F(StoreTest, OpenFailsWhenTheDataFolderCannotBeMade) {
  std::filesystem::create_directories(dir.path().parent_path());
  std::ofstream(dir.path()) << "a file where the folder should be";
  auto store = Store::open(file(), runtime.executor());
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().find("settings.json"), std::string::npos);
}

TEST_F(StoreTest, AnOlderBatchNeverOverwritesANewerOne) {
  auto store = *Store::open(file(), runtime.executor());
  EXPECT_TRUE(store->set_batch(2, {{"theme", "ocean"}}));
  EXPECT_FALSE(store->set_batch(1, {{"theme", "forest"}}));
  EXPECT_EQ(store->get("theme"), nlohmann::json("ocean"));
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
