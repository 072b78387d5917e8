/*
 * Runs the app as a child process, talks to it over a Unix socket with one JSON object per line,
 * and asks X command-line tools what its windows look like from outside. launch spawns the process
 * with its output going to files in a temporary folder, connect retries the socket until it opens
 * or the process ends, and request then matches answers to questions by id; eval, window and tray
 * are built on request. The exit status is collected once by wait_for_exit and kept, since
 * connecting and the destructor both depend on it. The read buffer and the id counter have no
 * lock, so requests on one object must not overlap.
 */
#include "desktop_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "support/socket_address.h"

extern char** environ;

namespace kelvado::e2e {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::as_socket_address;
using testing::socket_address_in;

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::filesystem::path make_temp_root() {
  // mkdtemp writes the final name over the X's, so it needs a writable string. An empty path
  // stands for failure; launch and the destructor both test for it.
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvado-e2e.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

}  // namespace

std::optional<std::string> run_command(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  std::array<char, 4096> buffer;
  while (size_t read = fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), read);
  // Closing waits for the command to end, so the output is read to its end first; a command
  // blocked on a full pipe would never finish. Any status but 0 discards what was read.
  const int status = pclose(pipe);
  if (status != 0) return std::nullopt;
  return output;
}

std::optional<XWindowInfo> x_window_info(uint64_t xid) {
  if (xid == 0) return std::nullopt;  // not realised yet; "-id 0" would wait for a click
  auto text = run_command("xwininfo -id " + std::to_string(xid) + " 2>/dev/null");
  if (!text) return std::nullopt;
  XWindowInfo info;
  std::istringstream lines(*text);
  std::string line;
  // Callers have already found the label in the line. stoi skips the blanks after it, so "Absolute
  // upper-left X:  640" gives 640.
  auto number_after = [&line](const std::string& label) { return std::stoi(line.substr(line.find(label) + label.size())); };
  while (std::getline(lines, line)) {
    if (line.find("Absolute upper-left X:") != std::string::npos) info.x = number_after("X:");
    if (line.find("Absolute upper-left Y:") != std::string::npos) info.y = number_after("Y:");
    if (line.find("  Width:") != std::string::npos) info.width = number_after("Width:");
    if (line.find("  Height:") != std::string::npos) info.height = number_after("Height:");
    // The other states, IsUnMapped and IsUnviewable, do not contain this word, so a plain search
    // is enough.
    if (line.find("Map State:") != std::string::npos) info.viewable = line.find("IsViewable") != std::string::npos;
  }
  return info;
}

std::string x_property(uint64_t xid, const std::string& property) {
  if (xid == 0) return "";
  auto text = run_command("xprop -id " + std::to_string(xid) + " " + property + " 2>/dev/null");
  // xprop can report a missing property in its text and still exit with 0, so the status alone
  // does not tell.
  if (!text || text->find("not found") != std::string::npos || text->find("no such atom") != std::string::npos) {
    return "";
  }
  return *text;
}

DesktopApp::DesktopApp() : root_(make_temp_root()) { socket_path_ = root_ / "control.socket"; }

DesktopApp::~DesktopApp() {
  if (control_ >= 0) close(control_);
  // Once a status is stored the child has been reaped and its pid may belong to another process,
  // so no signal is sent. Otherwise the app gets 5 s to end by itself before SIGKILL, and it is
  // gone before its folder is removed.
  if (pid_ > 0 && !exit_status_) {
    kill(pid_, SIGTERM);
    if (!wait_for_exit(5s)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::error_code ignored;
  if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
}

pid_t spawn_program(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                    const std::filesystem::path& output, const std::filesystem::path& errors) {
  if (arguments.empty()) return -1;
  // Keeps the '=' as part of the name: "HOME=/root" gives "HOME=". An entry without '=' gives an
  // empty name, because npos + 1 wraps to 0.
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view name = name_of(*entry);
    const bool replaced = std::any_of(environment.begin(), environment.end(),
                                      [&](const std::string& change) { return name_of(change) == name; });
    if (!replaced) entries.emplace_back(*entry);
  }
  entries.insert(entries.end(), environment.begin(), environment.end());
  // Pointers are taken only now that the list is complete; adding an entry later could move the
  // strings and leave them dangling.
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv;
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t files;
  // The files are opened in the child as descriptors 1 and 2, so this process keeps its own
  // output; standard input is inherited.
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // The error comes back as the return value, not in errno. A program name without a slash is
  // looked up in PATH.
  const int spawned = posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  return spawned == 0 ? pid : -1;
}

bool DesktopApp::start(const AppOptions& options) {
  if (!launch(options)) return false;
  if (!connect(60s)) {
    failure = "the app did not open its control socket; its errors:\n" + errors();
    return false;
  }
  return true;
}

bool DesktopApp::launch(const AppOptions& options) {
  if (root_.empty()) {
    failure = "no temporary folder";
    return false;
  }
  // A folder passed in lies outside root_, so the destructor leaves it alone, while data_folder
  // and settings_file still look below root_.
  const auto config_home = options.config_home.empty() ? root_ / "config" : options.config_home;
  std::filesystem::create_directories(config_home / "com.ostrel.kelvado");
  if (!options.settings.is_null()) {
    std::ofstream(config_home / "com.ostrel.kelvado" / "settings.json") << options.settings.dump(2);
  }

  std::vector<std::string> arguments = {options.program.empty() ? std::string(KELVADO_E2E_APP) : options.program,
                                        "--control", socket_path_.string(), "--notion", options.notion_base_url};
  if (options.separate_web_processes) arguments.push_back("--separate-web-processes");
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> environment = {"XDG_CONFIG_HOME=" + config_home.string()};
  environment.insert(environment.end(), options.environment.begin(), options.environment.end());
  pid_ = spawn_program(arguments, environment, root_ / "stdout.txt", root_ / "stderr.txt");
  if (pid_ <= 0) {
    failure = "cannot start " + arguments[0];
    pid_ = -1;
    return false;
  }
  return true;
}

bool DesktopApp::connect(std::chrono::milliseconds timeout) { return connect_control(timeout); }

bool DesktopApp::connect_control(std::chrono::milliseconds timeout) {
  // Polling stops for two reasons, a connection or the end of the process, so control_ is tested
  // afterwards to tell them apart.
  return eventually(
      [this] {
        if (wait_for_exit(0ms)) return true;  // ended: give up at once
        // Through the open folder: the socket's path may be too long for a socket address.
        const int folder = open(socket_path_.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) return false;
        const auto address = socket_address_in(folder, socket_path_.filename().string());
        // Each try takes a new socket, since one whose connect has failed cannot be relied on for
        // another. The folder stays open until connect has used the address built on it.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool connected = ::connect(fd, as_socket_address(address), sizeof(address)) == 0;
        close(folder);
        if (connected) {
          control_ = fd;
          return true;
        }
        close(fd);
        return false;
      },
      timeout) &&
         control_ >= 0;
}

std::optional<json> DesktopApp::request(json message, std::chrono::milliseconds timeout) {
  if (control_ < 0) {
    last_error = "not connected";
    return std::nullopt;
  }
  // A fresh id keeps a late answer from being taken for this one: if request 7 timed out and its
  // answer arrives during request 8, it is read and skipped.
  const int id = next_id_++;
  message["id"] = id;
  // dump without indentation escapes line breaks inside strings, so a script of several lines
  // still travels as one line.
  const std::string line = message.dump() + "\n";
  // MSG_NOSIGNAL turns writing to an app that has gone into an error here; otherwise SIGPIPE would
  // end the test program.
  if (send(control_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    last_error = "cannot send to the app";
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Whole lines already in the buffer are used up before waiting for more; an unfinished last
    // line stays for the next read.
    for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      json answer = json::parse(pending_.substr(0, end), nullptr, false);
      pending_.erase(0, end + 1);
      if (!answer.is_object() || answer.value("id", -1) != id) continue;
      // An answer without "value" gives JSON null here, which is still a result and not the same
      // as nullopt.
      if (answer.value("ok", false)) return answer["value"];
      last_error = answer.value("error", std::string("failed"));
      return std::nullopt;
    }
    // Worked out anew each round, so unrelated answers do not extend the wait. It must be positive
    // for poll, which takes a negative time as no limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      last_error = "no answer in time";
      return std::nullopt;
    }
    pollfd ready{control_, POLLIN, 0};
    // A time-out and an interrupted wait both go round again, and the deadline check above
    // decides.
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    const ssize_t read = recv(control_, buffer, sizeof(buffer), 0);
    if (read <= 0) {
      last_error = "the app closed its control socket";
      return std::nullopt;
    }
    pending_.append(buffer, static_cast<size_t>(read));
  }
}

// Bound by request's default of 20 s; a script that takes longer yields nullopt.
std::optional<json> DesktopApp::eval(const std::string& label, const std::string& script) {
  return request(json{{"op", "eval"}, {"label", label}, {"script", script}});
}

// Null means either that no window has this label or that the request failed; last_error is set
// only by a failure and is not cleared by a success.
json DesktopApp::window(const std::string& label) {
  auto windows = request(json{{"op", "windows"}});
  if (!windows) return nullptr;
  for (const json& window : *windows) {
    if (window["label"] == label) return window;
  }
  return nullptr;
}

json DesktopApp::tray() {
  auto tray = request(json{{"op", "tray"}});
  return tray ? *tray : json();
}

std::optional<int> DesktopApp::wait_for_exit(std::chrono::milliseconds timeout) {
  // A child can be waited for only once, so later calls get the stored status.
  if (exit_status_) return exit_status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Death by a signal is reported the way shells do it, as 128 plus its number: SIGKILL, 9,
      // gives 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    // Tested after waitpid, so a timeout of 0 still looks once; connect_control relies on that.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

std::filesystem::path DesktopApp::data_folder() const { return root_ / "config" / "com.ostrel.kelvado"; }

json DesktopApp::settings_file() const {
  // Parsing without exceptions lets a test poll while the file is absent or half written: both
  // give null.
  json contents = json::parse(read_file(data_folder() / "settings.json"), nullptr, false);
  return contents.is_discarded() ? json() : contents;
}

// Can be read while the app runs, but text the app still holds in its own buffers is not there
// yet.
std::string DesktopApp::output() const { return read_file(root_ / "stdout.txt"); }

std::string DesktopApp::errors() const { return read_file(root_ / "stderr.txt"); }

std::filesystem::path DesktopApp::screenshot(const std::string& name) const {
  // The path is returned whether or not import managed to write the picture.
  const std::filesystem::path folder = KELVADO_E2E_SCREENSHOT_DIR;
  std::filesystem::create_directories(folder);
  const auto path = folder / (name + ".png");
  (void)run_command("import -window root '" + path.string() + "' 2>/dev/null");
  return path;
}

}  // namespace kelvado::e2e
