// The settings store killed in the middle of its writes. A writer process saves the store in a
// loop; it is killed with SIGKILL at a random moment, again and again. After every kill the
// file must parse and hold either the last contents the writer saw saved or the one after, never
// a mix; the next start must remove every temporary file the killed writes left.
//
//   store_kill [--kills N] [--seed N]      the test (N kills, 40 by default)
//   store_kill --writer DIR                the writer (used by the test)

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/runtime.h"
#include "shell/store.h"

extern char** environ;

namespace {

using nlohmann::json;

// Contents that show a torn write: the payload's length and letters follow from the counter.
std::string payload_for(int64_t counter) {
  const std::size_t length = 200 + static_cast<std::size_t>(counter % 40) * 150;
  return std::string(length, static_cast<char>('a' + counter % 26));
}

int run_writer(const std::filesystem::path& dir) {
  kelvado::Runtime runtime(2);
  auto store = kelvado::Store::open(dir / "settings.json", runtime.executor());
  if (!store) {
    std::fprintf(stderr, "writer: %s\n", store.error().c_str());
    return 1;
  }
  int64_t counter = 0;
  if (auto stored = (*store)->get("counter"); stored && stored->is_number_integer()) counter = stored->get<int64_t>();
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    ++counter;
    (*store)->set_batch(static_cast<uint64_t>(counter), {{"counter", counter}, {"payload", payload_for(counter)},
                                                         {"notion_api_token", "secret_token"}});
    if (auto saved = (*store)->save(); !saved) {
      std::fprintf(stderr, "writer: %s\n", saved.error().c_str());
      return 1;
    }
    std::printf("%lld\n", static_cast<long long>(counter));
    std::fflush(stdout);
  }
}

std::set<std::string> temporary_files(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".settings.json.")) names.insert(name);
  }
  return names;
}

struct Writer {
  pid_t pid = -1;
  FILE* output = nullptr;
};

Writer spawn_writer(const char* self, const std::filesystem::path& dir) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  const std::string dir_text = dir.string();
  char* argv[] = {const_cast<char*>(self), const_cast<char*>("--writer"), const_cast<char*>(dir_text.c_str()), nullptr};
  Writer writer;
  if (posix_spawn(&writer.pid, self, &actions, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  writer.output = ::fdopen(pipe_fds[0], "r");
  return writer;
}

bool fail(const std::string& text) {
  std::fprintf(stderr, "store_kill: %s\n", text.c_str());
  return false;
}

// One round: start the writer on what the last round left, kill it at a random moment, check.
bool round(const char* self, const std::filesystem::path& dir, int64_t& last_saved, std::mt19937& random,
           int& leftovers) {
  const std::set<std::string> before = temporary_files(dir);
  leftovers += static_cast<int>(before.size());
  Writer writer = spawn_writer(self, dir);
  const auto stop_writer = [&] {
    ::kill(writer.pid, SIGKILL);
    int status = 0;
    ::waitpid(writer.pid, &status, 0);
    return status;
  };
  char line[64];
  if (std::fgets(line, sizeof line, writer.output) == nullptr || std::string(line) != "ready\n") {
    stop_writer();
    return fail("the writer did not start");
  }
  // The store has opened: what the killed writes left must be gone.
  for (const std::string& name : temporary_files(dir)) {
    if (before.count(name) != 0) {
      stop_writer();
      return fail("temporary file " + name + " left after the next start");
    }
  }
  std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 15000)(random)));
  const int status = stop_writer();
  while (std::fgets(line, sizeof line, writer.output) != nullptr) last_saved = std::atoll(line);
  std::fclose(writer.output);
  if (!WIFSIGNALED(status)) return fail("the writer ended by itself (status " + std::to_string(status) + ")");

  if (!std::filesystem::exists(dir / "settings.json")) {
    return last_saved == 0 ? true : fail("the file is gone");  // killed before its first write
  }
  std::ifstream file(dir / "settings.json");
  const json contents = json::parse(file, nullptr, false);
  if (!contents.is_object()) return fail("the file does not parse as an object");
  if (last_saved == 0 && contents.empty()) return true;  // killed before its first write
  const int64_t counter = contents.value("counter", int64_t{-1});
  if (counter != last_saved && counter != last_saved + 1) {
    return fail("the file holds save " + std::to_string(counter) + ", the last saved was " + std::to_string(last_saved));
  }
  if (contents.value("payload", std::string()) != payload_for(counter)) return fail("a torn write: the payload does not match");
  last_saved = counter;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--writer") return run_writer(argv[2]);
  int kills = 40;
  unsigned seed = std::random_device{}();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--kills") {
      kills = std::atoi(argv[i + 1]);
    } else if (option == "--seed") {
      seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: store_kill [--kills N] [--seed N]\n");
      return 2;
    }
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvado-store-kill-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path dir = pattern;
  std::mt19937 random(seed);
  int64_t last_saved = 0;
  int leftovers = 0;
  bool ok = true;
  for (int i = 0; i < kills && ok; ++i) ok = round(argv[0], dir, last_saved, random, leftovers);
  if (ok) {
    // The start after the last kill.
    kelvado::Runtime runtime(2);
    auto store = kelvado::Store::open(dir / "settings.json", runtime.executor());
    if (!store) ok = fail(store.error());
    if (ok && !temporary_files(dir).empty()) ok = fail("temporary files left after the last start");
    // On a slow machine every kill may come before the first save: then there is no counter.
    const auto counter = ok ? (*store)->get("counter") : std::nullopt;
    const bool read_last = last_saved == 0 ? !counter.has_value() : counter == json(last_saved);
    if (ok && !read_last) ok = fail("the last start did not read the last save");
  }
  std::filesystem::remove_all(dir);
  std::printf("store_kill: %d kills, %lld saves, %d temporary files left by kills and removed at the next start%s\n",
              kills, static_cast<long long>(last_saved), leftovers, ok ? "" : " - FAILED");
  std::printf("store_kill: seed %u\n", seed);
  return ok ? 0 : 1;
}
