// The instance socket under a flood of the user's own stray processes: thousands of connections
// that say nothing. The program's descriptors stay out of the flood's reach, so saves succeed,
// the pages' commands are answered and every write to Notion lands.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <string>

#include "lib/headless_application.h"
#include "shell/instance_socket.h"
#include "state/app_settings.h"
#include "support/eventually.h"
#include "support/fake_notion_server.h"
#include "support/socket_address.h"

namespace kelvado {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::size_t kHeldAtOnce = 3000;

// Connects to the program's socket in `data_dir` (once the program has made the folder) again
// and again, holding up to kHeldAtOnce connections open at a time and never sending a byte;
// counts the connections made in `made`. Runs until killed.
[[noreturn]] void flood(const fs::path& data_dir, std::atomic<long>* made) {
  rlimit limit{kHeldAtOnce + 200, kHeldAtOnce + 200};
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
  int folder = -1;
  while ((folder = ::open(data_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0) ::usleep(1000);
  const auto address = testing::socket_address_in(folder, InstanceSocket::kFileName);
  std::deque<int> held;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ::close(held.front());
      held.pop_front();
      continue;
    }
    timeval wait{0, 50'000};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
    if (::connect(fd, testing::as_socket_address(address), sizeof(address)) != 0) {
      ::close(fd);
      ::usleep(1000);
      continue;
    }
    made->fetch_add(1);
    held.push_back(fd);
    if (held.size() > kHeldAtOnce) {
      ::close(held.front());
      held.pop_front();
    }
  }
}

int fail(const std::string& what) {
  std::fprintf(stderr, "FLOOD CHECK FAILED: %s\n", what.c_str());
  return 1;
}

// The whole run, in a process of its own with a descriptor limit of 1,024 that it cannot raise.
int flooded_run() {
  std::string pattern = (fs::temp_directory_path() / "kelvado-flood-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail("no temporary folder");
  const fs::path data_dir = fs::path(pattern) / "com.ostrel.kelvado";
  auto* made = static_cast<std::atomic<long>*>(
      ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (made == MAP_FAILED) return fail("no shared counter");
  new (made) std::atomic<long>(0);
  // Forked while this process has no thread of its own yet.
  const pid_t flooder = ::fork();
  if (flooder == 0) flood(data_dir, made);
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{flooder};

  rlimit limit{1024, 1024};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return fail("the descriptor limit cannot be set");

  testing::FakeNotionServer notion;
  HeadlessApplicationOptions options;
  options.notion_base_url = notion.base_url();
  options.data_dir = data_dir;
  HeadlessApplication program(options);
  program.write_settings_file({{"end_time_prop", "End"}});
  if (!program.start()) return fail("the program did not start");
  // The flood is well under way before the clock starts, and goes on throughout.
  if (!testing::eventually([&] { return made->load() >= 2000; }, 60s)) {
    return fail("the flood made only " + std::to_string(made->load()) + " connections");
  }
  const json start = {{"defaultTitle", "Work"}, {"databaseId", "db1"}, {"startTimeProp", "Start"},
                      {"statusProp", "Status"}, {"statusRunning", "Running"}, {"statusStopped", "Done"}};
  if (!program.invoke("timer_start", start)) return fail("timer_start");
  if (!testing::eventually([&] { return notion.pages().size() == 1; })) return fail("no page was created");
  for (int save = 0; save < 20; ++save) {
    AppSettings settings;
    settings.end_time_prop = "End";
    settings.theme = save % 2 == 0 ? "dark" : "light";
    auto saved = program.invoke("settings_save", {{"settings", json::parse(serialize_app_settings(settings))}});
    if (!saved) return fail("settings save " + std::to_string(save) + ": " + saved.error());
    auto state = program.invoke("timer_get_state");
    if (!state) return fail("the bridge did not answer: " + state.error());
  }
  const long before_stop = made->load();
  if (!program.invoke("timer_stop", {{"endTimeProp", "End"}})) return fail("timer_stop");
  if (!testing::eventually([&] {
        auto pages = notion.pages();
        return pages.size() == 1 && pages[0]["properties"]["End"]["date"].is_object();
      })) {
    return fail("the stop did not reach the page");
  }
  const json page = notion.pages()[0];
  if (page["properties"]["Status"].dump().find("\"Done\"") == std::string::npos) return fail("status: " + page.dump());
  if (!page["properties"]["Start"]["date"].is_object()) return fail("start: " + page.dump());
  if (notion.requests_to("POST", "/v1/pages").size() != 1) return fail("the page was created more than once");
  auto loaded = program.invoke("settings_load");
  if (!loaded || json::parse(*loaded).value("theme", "") != "light") return fail("the last save did not land");
  if (made->load() < before_stop || made->load() < 3000) {
    return fail("only " + std::to_string(made->load()) + " connections were made");
  }
  std::error_code ignored;
  fs::remove_all(pattern, ignored);
  return 0;
}

TEST(InstanceFloodTest, ThousandsOfIdleConnectionsFailNoSaveStopNoCommandAndLoseNoWrite) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(flooded_run()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelvado
