// A data folder that someone else could swap, link or share: the program refuses it, or writes
// only into its own, and no file outside the data folder changes. The "someone else" is played
// by folders of the test's own made writable by others (or given to a stranger, as root).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "lib/headless_application.h"
#include "lib/run.h"
#include "tracker/writes/write_log.h"
#include "shell/data_folder.h"
#include "state/app_settings.h"
#include "support/eventually.h"
#include "support/fake_notion_server.h"
#include "support/file_flags.h"
#include "support/files.h"
#include "support/folder_state.h"
#include "support/test_app.h"

namespace kelvado {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::file_text;
using testing::folder_state;
using testing::kStrangerUid;


mode_t mode_of(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// A fresh folder of the test's own (private, under the tests' temporary folder).
class Root {
 public:
  Root() {
    std::string pattern = (fs::temp_directory_path() / "kelvado-attack-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
  }
  ~Root() {
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(dir_, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
      testing::set_immutable(it->path(), false);
    }
    fs::remove_all(dir_, ignored);
  }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

// Another program's folder of the user's, which the program must never touch.
fs::path make_victim(const fs::path& at) {
  fs::create_directories(at);
  std::ofstream(at / "settings.json") << "another program's settings";
  ::chmod((at / "settings.json").c_str(), 0644);
  ::chmod(at.c_str(), 0755);
  return at;
}

struct Started {
  int status;
  std::string error;
};

// The program started on `dir` as `run` would, and ended at once when it started.
Started start_on(const fs::path& dir, std::function<void(const FolderRefusal&, const std::string&)> shown = {}) {
  RunConfig config;
  config.data_dir = dir;
  config.assets = nullptr;
  config.worker_threads = 2;
  config.show_folder_refusal = std::move(shown);
  config.make_shell = [](const AppContext& context) -> Result<std::shared_ptr<Shell>> {
    return std::shared_ptr<Shell>(std::make_shared<HeadlessShell>(context));
  };
  config.on_started = [](const AppHandle& app) { app->shell().exit(0); };
  ::testing::internal::CaptureStderr();
  const int status = run_application(config);
  return {status, ::testing::internal::GetCapturedStderr()};
}

TEST(FolderAttackTest, EveryFolderAboveTheDataFolderIsCheckedAsSshDoes) {
  struct Case {
    const char* what;
    // Makes the folders above the data folder (`shared` holds it, `top` holds `shared`).
    std::function<bool(const fs::path& top, const fs::path& shared)> make;
    std::optional<bool> link_protection;
    std::string error;  // empty: the folder is used
  };
  auto mode = [](const fs::path& at, mode_t m) { return ::chmod(at.c_str(), m) == 0; };
  const Case cases[] = {
      {"private folders", [](const fs::path&, const fs::path&) { return true; }, std::nullopt, ""},
      {"a folder above readable by all", [&](const fs::path&, const fs::path& s) { return mode(s, 0755); },
       std::nullopt, ""},
      {"a folder above writable by all", [&](const fs::path&, const fs::path& s) { return mode(s, 0777); },
       std::nullopt, "which can be written by others (mode 0777)"},
      {"a folder above writable by its group", [&](const fs::path&, const fs::path& s) { return mode(s, 0770); },
       std::nullopt, "which can be written by others (mode 0770)"},
      {"two folders above, writable by all", [&](const fs::path& t, const fs::path&) { return mode(t, 0777); },
       std::nullopt, "which can be written by others (mode 0777)"},
      {"a sticky shared folder, link protection off",
       [&](const fs::path&, const fs::path& s) { return mode(s, 01777); }, false,
       "the kernel's link protection is off (/proc/sys/fs/protected_symlinks is 0)"},
      {"a sticky shared folder, link protection on",
       [&](const fs::path&, const fs::path& s) { return mode(s, 01777); }, true, ""},
      {"a folder above owned by a stranger",
       [](const fs::path&, const fs::path& s) { return ::chown(s.c_str(), kStrangerUid, -1) == 0; }, std::nullopt,
       "which belongs to uid " + std::to_string(kStrangerUid) + " (neither you nor root)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Root root;
    const fs::path top = root.path() / "top";
    const fs::path shared = top / "shared";
    const fs::path dir = shared / "com.ostrel.kelvado";
    fs::create_directories(shared);
    if (!c.make(top, shared)) {
      std::cout << "[ SKIPPED  ] \"" << c.what << "\" cannot be made here\n";
      continue;
    }
    set_link_protection_for_testing(c.link_protection);
    auto opened = DataFolder::open(dir);
    set_link_protection_for_testing(std::nullopt);
    if (c.error.empty()) {
      EXPECT_TRUE(opened) << opened.error().text;
      EXPECT_EQ(mode_of(dir), 0700u);
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().text.find(c.error), std::string::npos) << opened.error().text;
    EXPECT_TRUE(opened.error().text.starts_with("the data folder " + dir.string() + " lies in ")) << opened.error().text;
    EXPECT_FALSE(fs::exists(dir)) << "the folder was made in a place it is refused in";
  }
}

TEST(FolderAttackTest, AboveTheHomeFolderNothingIsCheckedInsideItEverything) {
  Root root;
  const fs::path above = root.path() / "open";
  const fs::path home = above / "home";
  fs::create_directories(home / ".config");
  ::chmod(above.c_str(), 0777);  // as /home on a system that lets anyone make a home folder
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  auto inside = DataFolder::open(home / ".config" / "com.ostrel.kelvado");
  ::chmod((home / ".config").c_str(), 0777);
  auto below_open = DataFolder::open(home / ".config" / "other");
  if (old_home) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
  EXPECT_TRUE(inside) << inside.error().text;
  ASSERT_FALSE(below_open);
  EXPECT_NE(below_open.error().text.find("lies in " + (home / ".config").string()), std::string::npos)
      << below_open.error().text;
}

// The link attack: where the folder holding the data folder can be written by another user,
// that user puts a link to a folder of the victim's in its place. The program refuses it, and
// the victim's folder is left exactly as it was.
TEST(FolderAttackTest, ALinkInTheDataFoldersPlaceIsRefusedAndTheFolderItPointsToIsLeftAlone) {
  struct Case {
    const char* what;
    mode_t shared_mode;
    std::optional<bool> link_protection;
    bool link_of_stranger;
    bool link_above;  // the link stands for the folder holding the data folder
  };
  const Case cases[] = {
      {"in a folder writable by all", 0777, std::nullopt, false, false},
      {"in a sticky shared folder without link protection", 01777, false, false, false},
      {"a stranger's link in a sticky shared folder with link protection", 01777, true, true, false},
      {"a stranger's link above, in a sticky shared folder with link protection", 01777, true, true, true},
      {"a link above, in a folder writable by all", 0777, std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.link_of_stranger && ::geteuid() != 0) continue;
    Root root;
    const fs::path victim = make_victim(root.path() / "victim" / (c.link_above ? "config" : "com.ostrel.kelvado"));
    if (c.link_above) fs::create_directories(victim / "com.ostrel.kelvado");
    const auto before = folder_state(victim);
    const fs::path shared = root.path() / "shared";
    fs::create_directories(shared);
    ::chmod(shared.c_str(), c.shared_mode);
    const fs::path link = shared / (c.link_above ? "config" : "com.ostrel.kelvado");
    fs::create_symlink(victim, link);
    if (c.link_of_stranger) {
      ASSERT_EQ(::lchown(link.c_str(), kStrangerUid, -1), 0);
    }
    const fs::path dir = c.link_above ? link / "com.ostrel.kelvado" : link;

    set_link_protection_for_testing(c.link_protection);
    std::optional<FolderRefusal> shown;
    const Started started = start_on(dir, [&](const FolderRefusal& refusal, const std::string&) { shown = refusal; });
    set_link_protection_for_testing(std::nullopt);

    EXPECT_EQ(started.status, kFatalExitStatus);
    EXPECT_TRUE(started.error.starts_with("the data folder " + dir.string() + " ")) << started.error;
    ASSERT_TRUE(shown) << "no window for a refused folder";
    EXPECT_EQ(shown->folder, dir);
    EXPECT_EQ(shown->text + "\n", started.error);
    EXPECT_EQ(folder_state(victim), before) << "a file of the folder behind the link changed";
    if (c.link_above) {
      EXPECT_TRUE(fs::is_empty(victim / "com.ostrel.kelvado"));
    }
    EXPECT_EQ(mode_of(victim), 0755u);
  }
}

// The swap: the data folder renamed away while the program runs and another put in its place.
// Every later write (the settings, the queue of Notion writes and its log) still goes into the folder the
// program opened, and the one put in its place gets nothing.
TEST(FolderAttackTest, AFolderSwappedWhileTheProgramRunsGetsNoneOfItsWrites) {
  testing::FakeNotionServer notion;
  // Notion refuses the creation for now: it waits in the queue file.
  notion.reply_always("POST", "/v1/pages", testing::FakeReply::json(503, {{"object", "error"}}));
  HeadlessApplicationOptions options;
  options.notion_base_url = notion.base_url();
  HeadlessApplication program(options);
  program.write_settings_file({{"language", "en"}});
  ASSERT_TRUE(program.start());
  const fs::path dir = program.data_dir();
  // The log the program opened as it started, before the swap.
  auto opened = DataFolder::open(dir);
  ASSERT_TRUE(opened) << opened.error().text;
  const auto first_logs = write_log_generations(**opened);
  ASSERT_EQ(first_logs.size(), 1u);
  const std::uint64_t first_log = first_logs.front();
  opened->reset();
  const fs::path moved = dir.parent_path() / "moved-away";
  fs::rename(dir, moved);
  fs::create_directory(dir);
  std::ofstream(dir / "settings.json") << "the attacker's";
  const auto planted = folder_state(dir);

  AppSettings settings;
  settings.language = "de";
  settings.notion_api_token = "secret";
  auto saved = program.invoke("settings_save", {{"settings", json::parse(serialize_app_settings(settings))}});
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(program.invoke("timer_start", {{"defaultTitle", "Work"}, {"databaseId", "db1"}}));
  ASSERT_TRUE(program.shell()->wait_for_events("notion-sync-error", 1, 30s));
  ASSERT_TRUE(program.invoke("timer_stop", {{"endTimeProp", "End"}}));
  // The table folded into a snapshot in the program's own folder, with the stop that was logged
  // after the swap; the log the fold opened is there, and the one it replaced was removed there.
  ASSERT_TRUE(testing::eventually([&] {
    const json kept = json::parse(file_text(moved / "pending_writes.json"), nullptr, false);
    if (!kept.is_object() || !kept.contains("log") || !kept["log"].is_number_unsigned()) return false;
    const auto log = kept["log"].get<std::uint64_t>();
    return kept["pending_creates"].size() == 1 && kept["pending_creates"][0]["end"].is_object() && log > first_log &&
           fs::exists(moved / write_log_file_name(log)) && !fs::exists(moved / write_log_file_name(first_log));
  })) << file_text(moved / "pending_writes.json");
  EXPECT_NE(file_text(moved / "settings.json").find("secret"), std::string::npos);
  EXPECT_EQ(folder_state(dir), planted);
}

// Hard links: a settings or queue file or a log of the queue that shares its contents with a file elsewhere is
// neither read nor changed (set aside, the other file keeps its mode); nor is a hard-linked lock
// file that an older version left, which the program no longer uses.
TEST(FolderAttackTest, HardLinkedFilesAreNeitherReadNorChanged) {
  for (const char* name : {"settings.json", "pending_writes.json", "pending_writes.1.log"}) {
    SCOPED_TRACE(name);
    HeadlessApplication program;
    const fs::path outside = program.data_dir().parent_path() / "outside.json";
    std::ofstream(outside) << R"({"language": "de", "notion_api_token": "someone else's"})";
    ::chmod(outside.c_str(), 0644);
    ASSERT_TRUE(DataFolder::open(program.data_dir()));
    fs::create_hard_link(outside, program.data_dir() / name);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(program.start());
    const std::string error = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(error.find(std::string(name) + " had 2 links"), std::string::npos) << error;
    EXPECT_EQ(mode_of(outside), 0644u) << "the linked file's mode was changed";
    EXPECT_EQ(file_text(outside), R"({"language": "de", "notion_api_token": "someone else's"})");
    EXPECT_FALSE(fs::exists(program.data_dir() / name) && fs::hard_link_count(program.data_dir() / name) > 1);
    auto loaded = program.invoke("settings_load");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(json::parse(*loaded).value("notion_api_token", ""), "") << "the linked file was read";
  }

  Root root;
  const fs::path dir = root.path() / "com.ostrel.kelvado";
  ASSERT_TRUE(DataFolder::open(dir));
  const fs::path outside = root.path() / "outside";
  std::ofstream(outside) << "another program's";
  ::chmod(outside.c_str(), 0644);
  fs::create_hard_link(outside, dir / "kelvado.lock");
  const Started started = start_on(dir);
  EXPECT_EQ(started.status, 0) << started.error;
  EXPECT_EQ(mode_of(outside), 0644u);
  EXPECT_EQ(file_text(outside), "another program's");
  EXPECT_EQ(fs::hard_link_count(outside), 2u);
}

// The names in `dir` that begin with `prefix`.
std::vector<std::string> names_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path().filename().string());
  }
  return found;
}

struct Owner {
  uid_t uid;
  mode_t mode;
  bool operator==(const Owner&) const = default;
};

Owner owner_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {0, 0};
  return {info.st_uid, static_cast<mode_t>(info.st_mode & 07777)};
}

// Files that another user put in the folder (while it was open, say) could hold their token and
// database, or writes to replay with the user's token; so could a file of the user's that
// others may write. None is read or changed: each is set aside (its owner, mode and text kept),
// said on standard error, and the settings and queue files named in the popup's notice.
TEST(FolderAttackTest, FilesOfAnotherUserOrOpenToOthersAreSetAsideUnread) {
  const std::string planted = R"({"language": "de", "notion_api_token": "someone else's", "pending_creates": []})";
  struct Case {
    const char* name;
    bool strangers;  // else the user's own, writable by all
    std::string why;
  };
  const std::string stranger = "belonged to uid " + std::to_string(kStrangerUid) + " (neither you nor root)";
  const Case cases[] = {
      {"settings.json", true, stranger},
      {"pending_writes.json", true, stranger},
      {"pending_writes.1.log", true, stranger},
      {"settings.json", false, "could be written by others (mode 0666)"},
      {"pending_writes.json", false, "could be written by others (mode 0666)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.strangers ? ", another user's" : ", writable by all"));
    if (c.strangers && ::geteuid() != 0) {
      std::cout << "[ SKIPPED  ] only root can give a file to another user\n";
      continue;
    }
    HeadlessApplication program;
    ASSERT_TRUE(DataFolder::open(program.data_dir()));
    const fs::path file = program.data_dir() / c.name;
    std::ofstream(file) << planted;
    ASSERT_EQ(::chmod(file.c_str(), c.strangers ? 0644 : 0666), 0);
    if (c.strangers) {
      ASSERT_EQ(::chown(file.c_str(), kStrangerUid, -1), 0);
    }
    const Owner before = owner_of(file);

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(program.start());
    const std::string error = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(error.find(std::string(c.name) + " " + c.why + "; kept it as " + c.name + ".corrupt-"),
              std::string::npos)
        << error;
    const auto kept = names_starting(program.data_dir(), std::string(c.name) + ".corrupt-");
    ASSERT_EQ(kept.size(), 1u) << error;
    EXPECT_EQ(file_text(program.data_dir() / kept[0]), planted);
    EXPECT_EQ(owner_of(program.data_dir() / kept[0]), before);
    auto loaded = program.invoke("settings_load");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(json::parse(*loaded).value("notion_api_token", ""), "") << "the planted file was read";
    if (!std::string(c.name).ends_with(".log")) {
      const auto told = program.app()->set_aside_files();
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(told[0].file_name, c.name);
      EXPECT_EQ(told[0].kept_as, kept[0]);
    }
  }
}

// A lock file another user left (and holds) in the folder, as older versions used one, keeps
// no start from running, and is neither read nor changed.
TEST(FolderAttackTest, ALockFileThatAnotherUserHoldsKeepsNoStartOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  Root root;
  const fs::path dir = root.path() / "com.ostrel.kelvado";
  ASSERT_TRUE(DataFolder::open(dir));
  const fs::path lock = dir / "kelvado.lock";
  std::ofstream(lock) << "theirs";
  ASSERT_EQ(::chown(lock.c_str(), kStrangerUid, -1), 0);
  const int held = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const Owner before = owner_of(lock);
  const Started started = start_on(dir);
  ::close(held);
  EXPECT_EQ(started.status, 0) << started.error;
  EXPECT_EQ(started.error, "");
  EXPECT_EQ(file_text(lock), "theirs");
  EXPECT_EQ(owner_of(lock), before);
}

// A folder of the user's that others could write is made private, and taken only when nothing in
// it belongs to another user: what they put there while it was open is theirs to choose.
TEST(FolderAttackTest, AFolderThatWasOpenToOthersIsTakenOnlyWithNothingOfAnothersInIt) {
  struct Case {
    const char* what;
    std::function<bool(const fs::path& dir)> plant;  // false: cannot be made here
    std::string refused;                             // empty: the folder is taken
  };
  auto strangers = [](const fs::path& at) { return ::lchown(at.c_str(), kStrangerUid, -1) == 0; };
  const std::string theirs = ", which belongs to uid " + std::to_string(kStrangerUid) + " (neither you nor root)";
  const Case cases[] = {
      {"only the user's files",
       [](const fs::path& d) { return static_cast<bool>(std::ofstream(d / "settings.json") << "{}"); }, ""},
      {"another user's settings",
       [&](const fs::path& d) {
         std::ofstream(d / "settings.json") << R"({"notion_api_token": "theirs"})";
         return strangers(d / "settings.json");
       },
       "holds settings.json" + theirs},
      {"another user's folder in it",
       [&](const fs::path& d) { return fs::create_directory(d / "stuff") && strangers(d / "stuff"); },
       "holds stuff" + theirs},
      {"another user's link in it",
       [&](const fs::path& d) {
         fs::create_symlink("/etc/passwd", d / "pending_writes.json");
         return strangers(d / "pending_writes.json");
       },
       "holds pending_writes.json" + theirs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Root root;
    const fs::path dir = root.path() / "com.ostrel.kelvado";
    fs::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    if (!c.plant(dir)) {
      std::cout << "[ SKIPPED  ] \"" << c.what << "\" cannot be made here\n";
      continue;
    }
    const auto before = folder_state(dir);
    std::optional<FolderRefusal> shown;
    const Started started = start_on(dir, [&](const FolderRefusal& refusal, const std::string&) { shown = refusal; });
    EXPECT_EQ(mode_of(dir), 0700u);
    if (c.refused.empty()) {
      EXPECT_EQ(started.status, 0) << started.error;
      continue;
    }
    EXPECT_EQ(started.status, kFatalExitStatus);
    EXPECT_EQ(started.error, "the data folder " + dir.string() + " was not private (mode 0777) and " + c.refused +
                                 ": kelvado uses only a folder of your own\n");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->problem, FolderProblem::UnusableFile);
    EXPECT_EQ(folder_state(dir), before) << "a file of the folder was changed";
  }
}

// A folder the program may not write ends the start; the window says so in the language of the
// settings, which could still be read.
TEST(FolderAttackTest, AFolderThatCannotBeWrittenIsShownInTheSettingsLanguage) {
  Root root;
  const fs::path dir = root.path() / "com.ostrel.kelvado";
  ASSERT_TRUE(DataFolder::open(dir));
  std::ofstream(dir / "settings.json") << R"({"language": "de"})";
  ::chmod((dir / "settings.json").c_str(), 0600);
  if (!testing::set_immutable(dir, true)) GTEST_SKIP() << "the immutable flag cannot be set here";
  std::optional<FolderRefusal> shown;
  std::string language;
  const Started started = start_on(dir, [&](const FolderRefusal& refusal, const std::string& in) {
    shown = refusal;
    language = in;
  });
  testing::set_immutable(dir, false);
  EXPECT_EQ(started.status, kFatalExitStatus);
  EXPECT_EQ(started.error, "error while running kelvado: cannot write in the data folder " + dir.string() +
                               ": Operation not permitted (os error 1)\n");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->problem, FolderProblem::NotWritable);
  EXPECT_EQ(shown->folder, dir);
  EXPECT_EQ(language, "de");
  EXPECT_FALSE(fs::exists(dir / "kelvado.lock"));
}

}  // namespace
}  // namespace kelvado
