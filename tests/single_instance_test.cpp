// One running program per data folder: the folder's lock, the socket through which a later start
// reaches the running program, and whole programs started on one folder.
#include "lib/single_instance.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <latch>
#include <thread>
#include <utility>

#include "common/timings.h"
#include "lib/headless_application.h"
#include "lib/run.h"
#include "shell/runtime.h"
#include "support/eventually.h"
#include "support/fake_notion_server.h"
#include "support/files.h"
#include "support/file_flags.h"
#include "support/folder_state.h"
#include "support/socket_address.h"
#include "support/test_app.h"
#include "tray/tray.h"

namespace kelvado {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::file_text;
using testing::folder_state;
using testing::TempDir;

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

std::filesystem::path socket_path(const std::filesystem::path& dir) {
  return dir / std::string(InstanceSocket::kFileName);
}

// The data folder at `dir`, opened as the program opens it (made when missing).
std::shared_ptr<const DataFolder> folder_at(const std::filesystem::path& dir) {
  auto folder = DataFolder::open(dir);
  if (!folder) {
    ADD_FAILURE() << folder.error().text;
    std::abort();
  }
  return *folder;
}

// Where older versions kept their lock.
std::filesystem::path lock_path(const std::filesystem::path& dir) { return dir / "kelvado.lock"; }

// ---- the lock ----

TEST(InstanceLockTest, OneHolderAtATimeUntilItLetsGo) {
  TempDir dir;
  const auto folder = dir.path() / "kelvado";  // neither folder exists yet
  // A restrictive umask would leave the folder closed to the program's own files.
  const mode_t umask_before = ::umask(0277);
  auto first = InstanceLock::take(*folder_at(folder));
  ::umask(umask_before);
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(mode_of(folder) & 07777, 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(folder)) << "the lock is no file that a clean-up could remove";

  // Another holder in the same process is refused as one in another process would be.
  auto second = InstanceLock::take(*folder_at(folder));
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_FALSE(second->has_value());

  first->reset();
  auto third = InstanceLock::take(*folder_at(folder));
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_TRUE(third->has_value());
}

// An older version's lock file, or whatever stands under its name, is no part of the lock: it is
// neither opened nor changed, and the lock is taken.
TEST(InstanceLockTest, WhateverStandsAtTheOldLockFilesNameIsLeftAlone) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& lock, const std::filesystem::path& elsewhere)> make;
  };
  const Case cases[] = {
      {"a symbolic link to a file elsewhere",
       [](const auto& lock, const auto& elsewhere) {
         std::ofstream(elsewhere) << "not yours";
         ::chmod(elsewhere.c_str(), 0644);
         std::filesystem::create_symlink(elsewhere, lock);
       }},
      {"a folder", [](const auto& lock, const auto&) { std::filesystem::create_directory(lock); }},
      {"a FIFO", [](const auto& lock, const auto&) { ::mkfifo(lock.c_str(), 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::filesystem::create_directories(dir.path());
    const auto elsewhere = dir.path().parent_path() / "elsewhere";
    c.make(lock_path(dir.path()), elsewhere);
    const auto before = folder_state(dir.path());
    auto taken = InstanceLock::take(*folder_at(dir.path()));
    ASSERT_TRUE(taken) << taken.error().text;
    EXPECT_TRUE(taken->has_value());
    EXPECT_EQ(folder_state(dir.path()), before);
    if (std::filesystem::exists(elsewhere)) {
      EXPECT_EQ(file_text(elsewhere), "not yours");
      EXPECT_EQ(mode_of(elsewhere), S_IFREG | 0644u);
    }
  }
}

// ---- the socket ----

TEST(InstanceSocketTest, EachRequestShowsThePopupAndIsAnsweredOnlyAfterwardsUnlessTheProgramIsEnding) {
  TempDir dir;
  std::filesystem::create_directories(dir.path());
  auto socket = InstanceSocket::listen(folder_at(dir.path()));
  ASSERT_TRUE(socket) << socket.error();
  EXPECT_EQ(mode_of(socket_path(dir.path())), S_IFSOCK | 0600u);
  Runtime runtime(2);
  std::atomic<int> shown{0};
  std::atomic<bool> ending{false};
  (*socket)->serve(runtime.executor(), [&] {
    if (ending) return false;
    std::this_thread::sleep_for(100ms);  // the main thread's round trip
    ++shown;
    return true;
  });
  for (int request = 1; request <= 2; ++request) {
    auto asked = ask_running_program_to_show_popup(*folder_at(dir.path()), 10s);
    ASSERT_TRUE(asked) << asked.error();
    EXPECT_EQ(*asked, RunningProgramAnswer::Shown);
    EXPECT_EQ(shown.load(), request);
  }
  ending = true;
  auto asked = ask_running_program_to_show_popup(*folder_at(dir.path()), 10s);
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ(*asked, RunningProgramAnswer::Ending);
  EXPECT_EQ(shown.load(), 2);
  runtime.shutdown();
  socket->reset();
  EXPECT_FALSE(std::filesystem::exists(socket_path(dir.path())));
}

TEST(InstanceSocketTest, WithoutAnAnsweringProgramTheRequestFailsWithTheReason) {
  TempDir dir;
  std::filesystem::create_directories(dir.path());
  const auto path = socket_path(dir.path());

  auto missing = ask_running_program_to_show_popup(*folder_at(dir.path()), 300ms);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot connect to " + path.string() + ": No such file or directory (os error 2)");

  // The socket of a program that ended: the file stays, nobody listens.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const auto folder = folder_at(dir.path());
    const auto address = testing::socket_address_in(folder->fd(), InstanceSocket::kFileName);
    ASSERT_EQ(::bind(fd, testing::as_socket_address(address), sizeof(address)), 0);
    ::close(fd);
  }
  auto refused = ask_running_program_to_show_popup(*folder_at(dir.path()), 300ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot connect to " + path.string() + ": Connection refused (os error 111)");

  // A program that listens (it replaces the ended one's socket) but does not answer yet.
  auto quiet = InstanceSocket::listen(folder_at(dir.path()));
  ASSERT_TRUE(quiet) << quiet.error();
  const auto asked_at = std::chrono::steady_clock::now();
  auto unanswered = ask_running_program_to_show_popup(*folder_at(dir.path()), 300ms);
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error(), "it did not answer in time");
  EXPECT_GE(std::chrono::steady_clock::now() - asked_at, 300ms);
}

TEST(InstanceSocketTest, OnlyASocketIsReplacedAtItsPath) {
  TempDir dir;
  std::filesystem::create_directories(dir.path());
  std::ofstream(socket_path(dir.path())) << "a file of the user's";
  auto socket = InstanceSocket::listen(folder_at(dir.path()));
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error(), "cannot listen on " + socket_path(dir.path()).string() +
                                ": something else than a socket is there");
  EXPECT_EQ(file_text(socket_path(dir.path())), "a file of the user's");
}

TEST(InstanceSocketTest, AFolderTooLongForASocketAddressIsReachedToo) {
  TempDir dir;
  const auto folder = dir.path() / std::string(120, 'k');
  std::filesystem::create_directories(folder);
  ASSERT_GT(socket_path(folder).string().size(), sizeof(sockaddr_un::sun_path));
  auto socket = InstanceSocket::listen(folder_at(folder));
  ASSERT_TRUE(socket) << socket.error();
  EXPECT_EQ(mode_of(socket_path(folder)), S_IFSOCK | 0600u);
  Runtime runtime(2);
  std::atomic<int> shown{0};
  (*socket)->serve(runtime.executor(), [&] { return ++shown > 0; });
  auto asked = ask_running_program_to_show_popup(*folder_at(folder), 10s);
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ(*asked, RunningProgramAnswer::Shown);
  EXPECT_EQ(shown.load(), 1);
  runtime.shutdown();
}

// Connects to the socket in `folder` and says nothing; the descriptor, or -1.
int idle_connection(const DataFolder& folder) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto address = testing::socket_address_in(folder.fd(), InstanceSocket::kFileName);
  if (::connect(fd, testing::as_socket_address(address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the program has closed the connection `fd` (an end or a reset, never an answer).
bool closed_by_program(int fd) {
  char byte = 0;
  const ssize_t read = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return read == 0 || (read < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST(InstanceSocketTest, AFewConnectionsAreServedAtOnceAndAnIdleOneIsClosedSoon) {
  TempDir dir;
  // In a folder whose socket path is too long for a socket address, as under a long home.
  const auto path = dir.path() / std::string(120, 'k');
  std::filesystem::create_directories(path);
  ASSERT_GT(socket_path(path).string().size(), sizeof(sockaddr_un::sun_path));
  const auto folder = folder_at(path);
  auto socket = InstanceSocket::listen(folder);
  ASSERT_TRUE(socket) << socket.error();
  Runtime runtime(2);
  std::atomic<int> shown{0};
  (*socket)->serve(runtime.executor(), [&] { return ++shown > 0; });
  // A connection beyond the served ones is closed before anything is read, while those still
  // wait for their line: tried again with fresh ones where a slow moment let them time out first.
  ASSERT_TRUE(testing::eventually([&] {
    std::vector<int> idle;
    for (int i = 0; i < InstanceSocket::kConnectionsAtOnce; ++i) idle.push_back(idle_connection(*folder));
    const int extra = idle_connection(*folder);
    const bool extra_closed = extra >= 0 && testing::eventually([&] { return closed_by_program(extra); }, 2s);
    const bool served_open = idle.back() >= 0 && !closed_by_program(idle.back());
    for (int fd : idle) ::close(fd);
    if (extra >= 0) ::close(extra);
    return extra_closed && served_open;
  }));
  // One that says nothing is closed after timings::kInstanceRequestTimeout, not before (one
  // closed at once meets the places of those just closed, not yet let go: it is tried again).
  EXPECT_TRUE(testing::eventually([&] {
    const auto connected_at = std::chrono::steady_clock::now();
    const int idle = idle_connection(*folder);
    const bool closed = idle >= 0 && testing::eventually([&] { return closed_by_program(idle); });
    if (idle >= 0) ::close(idle);
    return closed && std::chrono::steady_clock::now() - connected_at >= timings::kInstanceRequestTimeout;
  }));
  EXPECT_LT(timings::kInstanceRequestTimeout, 1s);
  // Then a later start is served as ever.
  auto asked = ask_running_program_to_show_popup(*folder, 10s);
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ(*asked, RunningProgramAnswer::Shown);
  EXPECT_EQ(shown.load(), 1);
  runtime.shutdown();
}

// A child process that acts as another user (nobody): only system calls after the fork.
pid_t as_other_user(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    ::_exit(body());
  }
  return pid;
}

int exit_code(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(InstanceSocketTest, AnotherUsersProcessIsRefusedOnEitherEnd) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  TempDir dir;
  // The other user must be able to pass through every folder above (a temporary folder in a
  // home of mode 0700 is out of their reach).
  for (auto above = dir.path().parent_path().parent_path(); above != above.root_path(); above = above.parent_path()) {
    struct stat info {};
    if (::stat(above.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) {
      GTEST_SKIP() << "another user cannot pass through " << above;
    }
  }
  // Opened (and checked) first: then opened to everyone, so that only the peer check stands in
  // the other user's way.
  const auto folder = folder_at(dir.path());
  std::filesystem::permissions(dir.path().parent_path(), std::filesystem::perms::all);
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  const auto address = testing::socket_address_in(folder->fd(), InstanceSocket::kFileName);

  {
    // Their request to our program: closed unanswered, nothing shown.
    auto socket = InstanceSocket::listen(folder);
    ASSERT_TRUE(socket) << socket.error();
    ASSERT_EQ(::chmod(socket_path(dir.path()).c_str(), 0666), 0);
    Runtime runtime(2);
    std::atomic<int> shown{0};
    (*socket)->serve(runtime.executor(), [&] { return ++shown > 0; });
    const pid_t asker = as_other_user([&] {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, testing::as_socket_address(address), sizeof(address)) != 0) return 2;
      (void)::send(fd, "show-popup\n", 11, MSG_NOSIGNAL);
      char answer[16];
      // Closed without an answer: an end, or a reset when it closed with the request unread.
      return ::recv(fd, answer, sizeof(answer), 0) <= 0 ? 0 : 3;
    });
    EXPECT_EQ(exit_code(asker), 0);
    EXPECT_EQ(shown.load(), 0);
    runtime.shutdown();
  }

  // Their socket where ours should be: not asked.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t listener = as_other_user([&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, testing::as_socket_address(address), sizeof(address)) != 0 || ::listen(fd, 4) != 0) return 2;
    (void)::write(ready[1], "r", 1);
    for (;;) {
      const int connection = ::accept(fd, nullptr, nullptr);
      char request[16];
      if (connection >= 0 && ::recv(connection, request, sizeof(request), 0) > 0) {
        (void)::send(connection, "shown\n", 6, MSG_NOSIGNAL);
      }
    }
  });
  char byte = 0;
  // Our copy of the pipe's end closed: a listener that could not bind ends the read.
  ::close(std::exchange(ready[1], -1));
  const bool listening = ::read(ready[0], &byte, 1) == 1;
  if (!listening) ::kill(listener, SIGKILL);
  ASSERT_TRUE(listening) << "the other user's listener could not bind";
  auto asked = ask_running_program_to_show_popup(*folder, 2s);
  ::kill(listener, SIGKILL);
  (void)exit_code(listener);
  ::close(ready[0]);
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error(), socket_path(dir.path()).string() + " belongs to uid 65534 (neither you nor root)");
}

TEST(SingleInstanceTest, AStartWaitsForAProgramThatSaysItIsEndingAndThenTakesTheFolder) {
  TempDir dir;
  auto held = InstanceLock::take(*folder_at(dir.path()));
  ASSERT_TRUE(held && held->has_value());
  auto socket = InstanceSocket::listen(folder_at(dir.path()));
  ASSERT_TRUE(socket) << socket.error();
  Runtime runtime(2);
  (*socket)->serve(runtime.executor(), [] { return false; });
  // The ending program lets the folder go a little later, as a Quit does after its writes: its
  // socket first, then its lock.
  std::thread ending([&] {
    std::this_thread::sleep_for(300ms);
    socket->reset();
    held->reset();
  });
  const auto started_at = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  auto claimed = SingleInstance::claim(folder_at(dir.path()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ending.join();
  EXPECT_TRUE(claimed.has_value()) << "status " << (claimed ? 0 : claimed.error().status);
  EXPECT_GE(std::chrono::steady_clock::now() - started_at, 300ms);
  // It holds the folder now.
  auto another = InstanceLock::take(*folder_at(dir.path()));
  ASSERT_TRUE(another);
  EXPECT_FALSE(another->has_value());
  runtime.shutdown();
}

// ---- whole programs on one folder ----

std::unique_ptr<HeadlessApplication> on_folder(const std::filesystem::path& data_dir) {
  HeadlessApplicationOptions options;
  options.data_dir = data_dir;
  return std::make_unique<HeadlessApplication>(options);
}

TEST(SingleInstanceTest, ALaterStartShowsTheRunningPopupAsATrayClickDoesEndsWithZeroAndTouchesNoFile) {
  HeadlessApplication first;
  first.write_settings_file({{"notion_api_token", "secret"}, {"language", "de"}});
  ASSERT_TRUE(first.start());
  auto popup = first.shell()->window("popup");
  ASSERT_TRUE(popup->hide());
  first.shell()->drain_main();
  const auto operations_before = popup->operations().size();
  const auto before = folder_state(first.data_dir());
  ASSERT_TRUE(before.contains("settings.json"));

  auto second = on_folder(first.data_dir());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(second->start());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(second->exit_status(), 0);
  EXPECT_EQ(second->shell(), nullptr) << "the second start made windows and a tray icon of its own";

  auto shown = popup->snapshot();
  EXPECT_TRUE(shown.visible);
  EXPECT_TRUE(shown.focused);
  EXPECT_EQ(shown.position, (PhysicalPosition{960 - 210, 540 - 235}));
  EXPECT_EQ(folder_state(first.data_dir()), before);

  // The same steps as a left click on the tray icon while the popup is hidden (which first asks
  // whether it is visible).
  auto steps_since = [&](std::size_t start) {
    auto all = popup->operations();
    std::vector<std::string> steps(all.begin() + start, all.end());
    std::erase(steps, "is_visible");
    return steps;
  };
  const auto by_second_start = steps_since(operations_before);
  EXPECT_EQ(by_second_start, (std::vector<std::string>{"current_monitor", "outer_size", "set_position", "show",
                                                       "set_focus"}));
  ASSERT_TRUE(popup->hide());
  first.shell()->drain_main();
  const auto operations_before_click = popup->operations().size();
  first.shell()->tray()->inject_icon_event({TrayIconEvent::Kind::Click, MouseButton::Left, MouseButtonState::Down, {}});
  first.shell()->tray()->inject_icon_event({TrayIconEvent::Kind::Click, MouseButton::Left, MouseButtonState::Up, {}});
  EXPECT_EQ(by_second_start, steps_since(operations_before_click));
  EXPECT_TRUE(popup->snapshot().visible);
}

TEST(SingleInstanceTest, ALaterStartThatCannotReachTheRunningProgramSaysSoAndEndsNonZeroTouchingNoFile) {
  HeadlessApplication first;
  first.write_settings_file({{"language", "de"}});
  ASSERT_TRUE(first.start());
  auto popup = first.shell()->window("popup");
  ASSERT_TRUE(popup->hide());
  first.shell()->drain_main();
  // The running program's socket is gone (removed by hand, say).
  ASSERT_TRUE(std::filesystem::remove(socket_path(first.data_dir())));
  const auto before = folder_state(first.data_dir());

  auto second = on_folder(first.data_dir());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(second->start());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kelvado is already running with the data folder " + first.data_dir().string() +
                ", but it could not be asked to show its popup: cannot connect to " +
                socket_path(first.data_dir()).string() + ": No such file or directory (os error 2)\n");
  EXPECT_EQ(second->exit_status(), kAlreadyRunningExitStatus);
  EXPECT_EQ(second->shell(), nullptr);
  EXPECT_FALSE(popup->snapshot().visible);
  EXPECT_EQ(folder_state(first.data_dir()), before);
}

TEST(SingleInstanceTest, ProgramsRacingForOneFolderLeaveExactlyOneRunningAndTheOthersEndWithZero) {
  TempDir dir;  // the folder does not exist yet: they race to make it too
  constexpr int kPrograms = 4;
  std::vector<std::unique_ptr<HeadlessApplication>> programs;
  for (int i = 0; i < kPrograms; ++i) programs.push_back(on_folder(dir.path()));
  std::vector<char> started(kPrograms, false);
  std::latch go(kPrograms);
  std::vector<std::thread> starters;
  for (int i = 0; i < kPrograms; ++i) {
    starters.emplace_back([&, i] {
      go.arrive_and_wait();
      started[i] = programs[i]->start();
    });
  }
  for (auto& starter : starters) starter.join();

  EXPECT_EQ(std::count(started.begin(), started.end(), true), 1);
  for (int i = 0; i < kPrograms; ++i) {
    if (started[i]) {
      EXPECT_TRUE(programs[i]->shell()->window("popup")->snapshot().visible);
      EXPECT_FALSE(programs[i]->exit_status());
    } else {
      EXPECT_EQ(programs[i]->exit_status(), 0) << "program " << i;
      EXPECT_EQ(programs[i]->shell(), nullptr) << "program " << i;
    }
  }
}

// Quit right before starting the program again (a restart): the start must not end on the word
// of a program that is about to go.
TEST(SingleInstanceTest, AStartDuringQuitsGraceWaitsForTheProgramToEndAndThenRuns) {
  testing::FakeNotionServer notion;
  HeadlessApplicationOptions options;
  options.notion_base_url = notion.base_url();
  HeadlessApplication first(options);
  first.write_settings_file({{"end_time_prop", "End"}});
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(first.invoke("timer_start", {{"defaultTitle", "Work"}, {"databaseId", "db1"}}));
  ASSERT_TRUE(testing::eventually([&] { return !notion.pages().empty(); }));
  ASSERT_EQ(notion.pages().size(), 1u);
  // The stop write hangs: Quit gives it its grace before the program ends.
  notion.reply_always("PATCH", "*", testing::FakeReply::hang());
  auto popup = first.shell()->window("popup");
  ASSERT_TRUE(popup->hide());
  first.shell()->drain_main();
  const auto quit_at = std::chrono::steady_clock::now();
  first.shell()->tray()->inject_menu_event("quit");

  auto second = on_folder(first.data_dir());
  ASSERT_TRUE(second->start()) << "status " << second->exit_status().value_or(-1);
  EXPECT_GE(std::chrono::steady_clock::now() - quit_at, timings::kQuitWriteGrace - 100ms);
  EXPECT_EQ(first.exit_status(), 0);
  EXPECT_FALSE(popup->snapshot().visible) << "the ending program showed its popup";
  EXPECT_TRUE(second->shell()->window("popup")->snapshot().visible);
}

// A clean-up that removes the files it does not know from the folder while the program runs:
// the next start still finds the program and has it show its popup.
TEST(SingleInstanceTest, ALockFileRemovedWhileTheProgramRunsLetsNoSecondProgramIn) {
  HeadlessApplication first;
  ASSERT_TRUE(first.start());
  auto popup = first.shell()->window("popup");
  ASSERT_TRUE(popup->hide());
  first.shell()->drain_main();
  std::filesystem::remove(lock_path(first.data_dir()));

  auto second = on_folder(first.data_dir());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(second->start());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(second->exit_status(), 0);
  EXPECT_EQ(second->shell(), nullptr);
  EXPECT_TRUE(popup->snapshot().visible);
  EXPECT_TRUE(std::filesystem::exists(socket_path(first.data_dir())));
}

// A program that answers on the folder's socket holds the folder, whatever became of the lock
// (an older version held a lock file of its own): a start asks it, and never removes its socket.
TEST(SingleInstanceTest, AProgramAnsweringOnTheSocketWithoutTheLockIsAskedAndKeepsItsSocket) {
  TempDir dir;
  const auto folder = folder_at(dir.path());
  const auto address = testing::socket_address_in(folder->fd(), InstanceSocket::kFileName);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(listener, testing::as_socket_address(address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  std::atomic<int> asked{0};
  // Answers every request until the test closes it; a connection that sends nothing is let go.
  std::thread answering([&] {
    for (;;) {
      const int connection = ::accept(listener, nullptr, nullptr);
      if (connection < 0) return;
      char request[32];
      const ssize_t read = ::recv(connection, request, sizeof(request), 0);
      if (read > 0 && std::string_view(request, static_cast<std::size_t>(read)) == "show-popup\n") {
        ++asked;
        (void)::send(connection, "shown\n", 6, MSG_NOSIGNAL);
      }
      ::close(connection);
    }
  });

  auto second = on_folder(dir.path());
  ::testing::internal::CaptureStderr();
  const bool started = second->start();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ::shutdown(listener, SHUT_RDWR);
  answering.join();
  ::close(listener);
  EXPECT_FALSE(started);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(second->exit_status(), 0);
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(mode_of(socket_path(dir.path())) & S_IFMT, unsigned{S_IFSOCK}) << "the socket was removed";
}

// Another user's socket in the folder (root gave it them, or it was planted while the folder was
// open) is no way to the running program: the start ends with the folder's window before any
// window of its own exists, and the socket is left as it is.
TEST(SingleInstanceTest, AnotherUsersSocketInTheFolderEndsTheStartWithTheFoldersWindow) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a socket to another user";
  TempDir dir;
  const auto folder = folder_at(dir.path());
  const auto address = testing::socket_address_in(folder->fd(), InstanceSocket::kFileName);
  const int planted = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(planted, testing::as_socket_address(address), sizeof(address)), 0);
  ASSERT_EQ(::lchown(socket_path(dir.path()).c_str(), testing::kStrangerUid, -1), 0);
  const auto before = folder_state(dir.path());

  RunConfig config;
  config.data_dir = dir.path();
  config.assets = nullptr;
  bool shell_made = false;
  config.make_shell = [&](const AppContext&) -> Result<std::shared_ptr<Shell>> {
    shell_made = true;
    return Error("no shell in this test");
  };
  std::optional<FolderRefusal> shown;
  config.show_folder_refusal = [&](const FolderRefusal& refusal, const std::string&) { shown = refusal; };
  ::testing::internal::CaptureStderr();
  const int status = run_application(config);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ::close(planted);
  EXPECT_EQ(status, kFatalExitStatus);
  const std::string line = "the data folder's socket " + socket_path(dir.path()).string() + " belongs to uid " +
                           std::to_string(testing::kStrangerUid) + " (neither you nor root): kelvado uses only its own";
  EXPECT_EQ(errors, "error while running kelvado: " + line + "\n");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->problem, FolderProblem::UnusableFile);
  EXPECT_EQ(shown->text, line);
  EXPECT_FALSE(shell_made);
  EXPECT_EQ(folder_state(dir.path()), before);
}

}  // namespace
}  // namespace kelvado
