// The data folder holds the Notion token and the database the entries go to: only a folder of
// the user's own is used, one the program makes is private whatever the umask, and it is found
// without HOME too.
#include "shell/data_folder.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>

#include "lib/run.h"
#include "support/file_flags.h"
#include "support/test_app.h"

namespace kelvado {
namespace {

using testing::kStrangerUid;
using testing::TempDir;

struct Owner {
  uid_t uid;
  mode_t mode;
  bool operator==(const Owner&) const = default;
};

Owner owner_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {static_cast<uid_t>(-1), 0};
  return {info.st_uid, info.st_mode & 07777};
}

// Sets and restores environment variables around a test.
class ScopedEnvironment {
 public:
  ~ScopedEnvironment() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(DataFolderTest, MissingFoldersAreMadePrivateWhateverTheUmask) {
  for (const mode_t mask : {0000, 0022, 0277}) {
    SCOPED_TRACE(mask);
    TempDir root;
    const auto home = root.path().parent_path() / "home";
    const auto dir = home / ".config" / "com.ostrel.kelvado";
    const mode_t before = ::umask(mask);
    auto made = DataFolder::open(dir);
    ::umask(before);
    ASSERT_TRUE(made) << made.error().text;
    for (const auto& folder : {home, home / ".config", dir}) {
      EXPECT_EQ(owner_of(folder), (Owner{::geteuid(), 0700})) << folder;
    }
  }
}

TEST(DataFolderTest, OnlyAFolderOfTheUsersOwnIsUsedAndOnlyThatOneIsTightened) {
  using Path = std::filesystem::path;
  struct Case {
    const char* what;
    // Makes what stands at the data folder's path; false where this machine cannot (not root).
    std::function<bool(const Path& dir, const Path& elsewhere)> make;
    std::string error;  // empty: used, and then the user's own and 0700
  };
  auto folder = [](mode_t mode, uid_t owner = ::geteuid()) {
    return [mode, owner](const Path& dir, const Path&) {
      return ::mkdir(dir.c_str(), 0700) == 0 && ::chmod(dir.c_str(), mode) == 0 &&
             ::chown(dir.c_str(), owner, static_cast<gid_t>(-1)) == 0;
    };
  };
  auto link_to = [](mode_t mode, uid_t owner) {
    return [mode, owner](const Path& dir, const Path& elsewhere) {
      return ::mkdir(elsewhere.c_str(), mode) == 0 && ::chmod(elsewhere.c_str(), mode) == 0 &&
             ::chown(elsewhere.c_str(), owner, static_cast<gid_t>(-1)) == 0 &&
             ::symlink(elsewhere.c_str(), dir.c_str()) == 0;
    };
  };
  const std::string not_yours = "belongs to uid " + std::to_string(kStrangerUid) + ", not to you";
  const Case cases[] = {
      {"private", folder(0700), ""},
      {"open to everyone", folder(0777), ""},
      {"readable by its group", folder(0750), ""},
      // The folder itself is never reached through a link: whoever could put one there could
      // point it at any folder of the user's.
      {"a link to a folder of the user's", link_to(0755, ::geteuid()), "is a symbolic link, which is not followed"},
      // As root the program could change these; someone else's folder is not its to change.
      {"someone else's, private", folder(0700, kStrangerUid), not_yours},
      {"someone else's, open to everyone", folder(0777, kStrangerUid), not_yours},
      {"a link to someone else's folder", link_to(0777, kStrangerUid), "is a symbolic link"},
      // The user's own, but its mode cannot be changed (the immutable flag stops even root).
      {"the user's, open to everyone, unchangeable",
       [](const Path& dir, const Path&) {
         return ::mkdir(dir.c_str(), 0700) == 0 && ::chmod(dir.c_str(), 0777) == 0 &&
                testing::set_immutable(dir, true);
       },
       "can be written by others (mode 0777) and could not be made private (Operation not permitted"},
      {"a file", [](const Path& dir, const Path&) { return static_cast<bool>(std::ofstream(dir) << "x"); },
       "is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    const Path dir = root.path();
    if (!c.make(dir, dir.parent_path() / "elsewhere")) {
      std::cout << "[ SKIPPED  ] \"" << c.what << "\" cannot be made here\n";
      testing::set_immutable(dir, false);
      continue;
    }
    const Owner made = owner_of(dir);
    auto own = DataFolder::open(dir);
    const Owner after = owner_of(dir);
    testing::set_immutable(dir, false);
    if (c.error.empty()) {
      EXPECT_TRUE(own) << own.error().text;
      EXPECT_EQ(after, (Owner{::geteuid(), 0700}));
      continue;
    }
    ASSERT_FALSE(own);
    // One line that names the folder and what is wrong with it.
    const std::string& error = own.error().text;
    EXPECT_TRUE(error.starts_with("the data folder " + dir.string() + " ")) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(after, made) << "a folder that is not used was changed";
  }
}

TEST(DataFolderTest, TheFolderFollowsXdgConfigHomeThenHomeThenThePasswordDatabase) {
  struct passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr) << "the tests' own user has no entry in the password database";
  const std::filesystem::path own_home = entry->pw_dir;
  struct Case {
    std::optional<std::string> config_home;
    std::optional<std::string> home;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"/x/config", "/h", "/x/config/com.ostrel.kelvado"},
      {"relative/config", "/h", "/h/.config/com.ostrel.kelvado"},  // not absolute: not a base folder
      {std::nullopt, "/h", "/h/.config/com.ostrel.kelvado"},
      {std::nullopt, std::nullopt, own_home / ".config" / "com.ostrel.kelvado"},
      {"", "", own_home / ".config" / "com.ostrel.kelvado"},
      {std::nullopt, "relative", own_home / ".config" / "com.ostrel.kelvado"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config_home.value_or("(unset)") + " " + c.home.value_or("(unset)"));
    ScopedEnvironment environment;
    environment.set("XDG_CONFIG_HOME", c.config_home);
    environment.set("HOME", c.home);
    auto dir = default_data_dir("com.ostrel.kelvado");
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, c.expected);
  }
}

// Without HOME, and for a user the password database does not know, no folder is guessed (one in
// a shared place such as /tmp could be made first by anyone): the program says so and ends.
TEST(DataFolderTest, WithoutHomeOrAPasswordEntryTheProgramSaysSoAndEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a password entry";
  ASSERT_EQ(::getpwuid(kStrangerUid), nullptr);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::unsetenv("HOME");
        ::unsetenv("XDG_CONFIG_HOME");
        if (::setresuid(kStrangerUid, kStrangerUid, kStrangerUid) != 0) std::_Exit(2);
        RunConfig config;
        config.assets = nullptr;
        config.make_shell = [](const AppContext&) -> Result<std::shared_ptr<Shell>> { std::_Exit(3); };
        std::exit(run_application(config));
      },
      ::testing::ExitedWithCode(kFatalExitStatus),
      "^no data folder: HOME is not set and the password database has no home folder for uid 54321; set HOME or "
      "XDG_CONFIG_HOME\n$");
}

}  // namespace
}  // namespace kelvado
