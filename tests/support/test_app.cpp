/*
 * Builds a whole application for one test and takes it down again. The constructor makes the
 * shell, creates the App on it, installs the dispatcher and, if asked, registers the state;
 * invoke() then sends a command to the App and blocks for its reply, which invoke_ok() parses.
 */
#include "support/test_app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "config/app_context.h"
#include "lib/dispatcher.h"
#include "shell/invocation.h"
#include "app/app_state.h"

namespace kelvado::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvado-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  // mkdtemp has put the real name into pattern and created that folder only; the subfolder named
  // here does not exist yet, and the destructor removes its parent.
  path_ = std::filesystem::path(pattern) / "com.ostrel.kelvado";
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_.parent_path(), ignored);
}

TestApp::TestApp(TestAppOptions options) {
  shell = options.with_context ? std::make_shared<HeadlessShell>(build_app_context(nullptr))
                               : std::make_shared<HeadlessShell>();
  data_dir_path_ = options.data_dir.value_or(data_dir_.path());
  AppOptions app_options;
  app_options.data_dir = data_dir_path_;
  app_options.notion_base_url = options.notion_base_url;
  app_options.worker_threads = 4;
  app = App::create(shell, app_options);
  app->set_command_handler(
      [](const AppHandle& handle, Invocation& invocation) { return dispatch_command(handle, invocation); });
  if (options.register_state) manage_app_state(app, AppState::create(options.notion_base_url, options.http));
}

TestApp::~TestApp() {
  // Runs before the members are destroyed, so a temporary data folder is still there during
  // shutdown.
  app->shutdown();
  shell->drain_main();
}

CommandResult TestApp::invoke(const std::string& command, nlohmann::json args, std::chrono::milliseconds timeout,
                              const std::string& window_label) {
  auto reply = invoke_and_wait([this](Invocation invocation) { app->invoke(std::move(invocation)); }, command,
                               std::move(args), window_label, timeout);
  if (!reply) {
    ADD_FAILURE() << "no reply to " << command << " in time";
    // ADD_FAILURE does not end the test, so the caller still needs a result.
    return Error("no reply");
  }
  return std::move(*reply);
}

nlohmann::json TestApp::invoke_ok(const std::string& command, nlohmann::json args) {
  auto result = invoke(command, std::move(args));
  if (!result) {
    ADD_FAILURE() << command << " failed: " << result.error();
    return nullptr;
  }
  return nlohmann::json::parse(*result);
}

void TestApp::write_settings_file(const nlohmann::json& contents) const {
  std::filesystem::create_directories(data_dir_path_);
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the return.
  std::ofstream(settings_file()) << contents.dump(2);
}

}  // namespace kelvado::testing
