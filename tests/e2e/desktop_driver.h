// Drives the real program on the test's own X display (started by run_in_x.sh): starts the
// end-to-end app with a temporary XDG_CONFIG_HOME, talks to its control socket, and uses the
// X tools (xdotool for XTEST clicks and keys, xwininfo and xprop, import for screenshots).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include "support/eventually.h"

namespace kelvado::e2e {

// Runs a shell command; its standard output, or none when it failed.
std::optional<std::string> run_command(const std::string& command);

// Starts `arguments` (program first) with this process's environment, in which each
// "NAME=value" of `environment` replaces any entry of that name; standard output and error go
// to the files `output` and `errors` (created, 0600). The child's pid, or -1.
pid_t spawn_program(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                    const std::filesystem::path& output, const std::filesystem::path& errors);

// Waits until `check` holds, polling every 50 ms (a check here asks the X server or a page);
// false on time-out (see testing::eventually).
inline bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  return testing::eventually(check, timeout, std::chrono::milliseconds(50));
}

// What xwininfo tells of one window.
struct XWindowInfo {
  bool viewable = false;
  int x = 0;  // absolute, of the window itself (inside any frame)
  int y = 0;
  int width = 0;
  int height = 0;
};
// None for a window not on the X server (xid 0: not realised yet).
std::optional<XWindowInfo> x_window_info(uint64_t xid);
// The values of an X property of a window as xprop prints them ("" when it is not set).
std::string x_property(uint64_t xid, const std::string& property);

struct AppOptions {
  nlohmann::json settings;  // written as settings.json before start when not null
  std::string notion_base_url = "http://127.0.0.1:9/v1";
  bool separate_web_processes = false;
  std::vector<std::string> environment;  // more "NAME=value" entries for the app
  // Another program that takes the app's arguments and speaks its control protocol (the
  // benchmarks' bare web view); empty for the end-to-end app.
  std::string program;
  std::vector<std::string> arguments;  // after the app's own
  // The app's XDG_CONFIG_HOME; empty for a folder of its own (another app's, to start a second
  // program on the same data folder).
  std::filesystem::path config_home;
};

class DesktopApp {
 public:
  DesktopApp();
  ~DesktopApp();  // ends the app if it still runs, removes the temporary folder
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // Starts the app and waits for its control socket; false (with the reason in `failure`) when
  // it does not come up.
  bool start(const AppOptions& options = {});
  // The two halves of start: the process alone (false when it cannot be started), and then
  // the control socket.
  bool launch(const AppOptions& options = {});
  bool connect(std::chrono::milliseconds timeout);

  // One control request; the answer's "value", or nullopt with `last_error` set.
  std::optional<nlohmann::json> request(nlohmann::json request, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Runs `script` (the body of an async function) in the page of `label`; its JSON result.
  std::optional<nlohmann::json> eval(const std::string& label, const std::string& script);
  // The window of `label` as the shell describes it, or null.
  nlohmann::json window(const std::string& label);
  nlohmann::json tray();

  // The exit status once the process has ended within `timeout`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }
  // The app's own temporary folder (removed with the app).
  const std::filesystem::path& folder() const { return root_; }
  std::string output() const;  // what the app wrote on standard output so far
  std::string errors() const;  // and on standard error

  // The settings file as the app has written it (null when absent or unreadable).
  nlohmann::json settings_file() const;
  // The program's data folder, where settings.json lives, when it has a folder of its own.
  std::filesystem::path data_folder() const;

  // Saves the whole screen as <build>/e2e-screenshots/<name>.png; the path.
  std::filesystem::path screenshot(const std::string& name) const;

  std::string failure;
  std::string last_error;

 private:
  bool connect_control(std::chrono::milliseconds timeout);

  std::filesystem::path root_;
  std::filesystem::path socket_path_;
  pid_t pid_ = -1;
  int control_ = -1;
  std::string pending_;  // bytes read beyond the last answer
  int next_id_ = 1;
  std::optional<int> exit_status_;
};

}  // namespace kelvado::e2e
