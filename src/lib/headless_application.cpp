/*
 * Runs the program's real start-up path with a HeadlessShell in place of a desktop one. start()
 * passes a shell factory that also keeps the shell here, so invoke() talks to the very shell the
 * application runs on. The destructor takes things down in order: the application, the shell's
 * remaining work, the temporary folder.
 */
#include "lib/headless_application.h"

#include <cstdlib>
#include <fstream>

#include "shell/invocation.h"

namespace kelvado {

HeadlessApplication::HeadlessApplication(HeadlessApplicationOptions options) : options_(std::move(options)) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvado-app-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the pattern holds the real path only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  root_ = pattern;
  data_dir_ = options_.data_dir.value_or(root_ / "com.ostrel.kelvado");
}

HeadlessApplication::~HeadlessApplication() {
  running_.reset();
  if (shell_) shell_->drain_main();
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void HeadlessApplication::write_settings_file(const nlohmann::json& contents) const {
  std::filesystem::create_directories(data_dir_);
  std::ofstream(settings_file()) << contents.dump(2);
}

bool HeadlessApplication::start() {
  RunConfig config;
  config.data_dir = data_dir_;
  config.notion_base_url = options_.notion_base_url;
  config.worker_threads = options_.worker_threads;
  config.assets = nullptr;
  config.build_context = options_.build_context;
  config.make_shell = [this](const AppContext& context) -> Result<std::shared_ptr<Shell>> {
    // Runs on the application's thread while start() waits. The shell is kept before prepare_shell
    // is called, so shell() is set even when setup fails later.
    shell_ = std::make_shared<HeadlessShell>(context);
    if (options_.prepare_shell) options_.prepare_shell(*shell_);
    return std::shared_ptr<Shell>(shell_);
  };
  auto running = RunningApplication::start(std::move(config));
  if (!running) {
    failed_status_ = running.error();
    return false;
  }
  running_ = std::move(*running);
  return true;
}

const AppHandle& HeadlessApplication::app() const {
  static const AppHandle none;
  return running_ ? running_->app() : none;
}

CommandResult HeadlessApplication::invoke(const std::string& command, nlohmann::json args,
                                          std::chrono::milliseconds timeout, const std::string& window_label) {
  // Goes through shell_, so start() must have got as far as making one.
  auto reply = invoke_and_wait([this](Invocation invocation) { shell_->invoke_from_page(std::move(invocation)); },
                               command, std::move(args), window_label, timeout);
  if (!reply) return Error("no reply");
  return std::move(*reply);
}

std::optional<int> HeadlessApplication::exit_status(std::chrono::milliseconds timeout) {
  if (failed_status_) return failed_status_;
  // None means either that nothing was started or that the application outlasted the timeout.
  if (!running_) return std::nullopt;
  return running_->wait_for(timeout);
}

}  // namespace kelvado
