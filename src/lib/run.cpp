#include "lib/run.h"

#include <pthread.h>
#include <sys/resource.h>

#include <exception>
#include <utility>

#include "commands/settings_commands.h"
#include "common/output.h"
#include "lib/dispatcher.h"
#include "lib/exit_signals.h"
#include "lib/setup.h"
#include "lib/single_instance.h"
#include "shell/app.h"
#include "shell/data_folder.h"
#include "shell/invocation.h"
#include "tray/tray.h"

namespace kelvado {
namespace {

// The application identifier, which names the data folder: $XDG_CONFIG_HOME/<identifier>.
constexpr const char* kDataFolderIdentifier = "com.ostrel.kelvado";

// The data folder, made, opened and checked to be the user's own before anything reads a file in
// it.
std::expected<std::shared_ptr<const DataFolder>, FolderRefusal> own_data_folder(const RunConfig& config) {
  auto dir = config.data_dir ? Result<std::filesystem::path>(*config.data_dir)
                             : default_data_dir(kDataFolderIdentifier);
  if (!dir) return std::unexpected(FolderRefusal{FolderProblem::Unreachable, {}, dir.error()});
  return DataFolder::open(*dir);
}

// The program's own files, its pages' shared memory and its Notion connections take descriptors;
// a desktop's soft limit (often 1,024) is far below what the system allows, and the user's own
// stray processes may take many through the instance socket: the soft limit goes up to the hard
// one, as many desktop programs do.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// A data folder that cannot be used ends the start: said on standard error, and where a desktop
// user sees it, in the language of the settings when they could be read.
int refuse_folder(const RunConfig& config, const FolderRefusal& refusal, const DataFolder* folder) {
  if (config.show_folder_refusal) config.show_folder_refusal(refusal, read_tray_language(folder));
  return kFatalExitStatus;
}

// The context is built from large constant tables; the start-up thread gets a stack that
// holds them whatever the platform's default thread stack is.
constexpr std::size_t kStartupStackSize = 8 * 1024 * 1024;

struct ContextJob {
  const std::function<AppContext(const AssetTable*)>* build;
  const AssetTable* assets;
  std::optional<AppContext> context;
  std::string error;
};

void* build_context_on_thread(void* argument) {
  auto* job = static_cast<ContextJob*>(argument);
  pthread_setname_np(pthread_self(), "app-context");
  try {
    job->context = (*job->build)(job->assets);
  } catch (const std::exception& error) {
    job->error = error.what();
  } catch (...) {
    job->error = "unknown error";
  }
  return nullptr;
}

// The context, built on a thread of its own while this one waits; the text of the fatal
// error otherwise.
Result<AppContext> build_context_on_startup_thread(const RunConfig& config, const AssetTable* assets) {
  ContextJob job{&config.build_context, assets, std::nullopt, {}};
  if (!config.build_context) return Error("failed to create the generated application context: no builder");
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return Error("unable to create thread with 8MiB stack");
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attributes, kStartupStackSize) == 0 &&
                       pthread_create(&thread, &attributes, &build_context_on_thread, &job) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) return Error("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.context) return Error("failed to create the generated application context: " + job.error);
  return std::move(*job.context);
}

int fatal(const std::string& text) {
  print_error_line(text);
  return kFatalExitStatus;
}

}  // namespace

int run_application(const RunConfig& config) {
  raise_descriptor_limit();
  auto folder = own_data_folder(config);
  if (!folder) {
    print_error_line(folder.error().text);
    return refuse_folder(config, folder.error(), nullptr);
  }
  // Before anything reads the data folder: a second program on the same files would write its
  // own settings and queues over the first one's. A later start ends here.
  auto instance = SingleInstance::claim(*folder);
  if (!instance) {
    if (instance.error().refusal) return refuse_folder(config, *instance.error().refusal, folder->get());
    return instance.error().status;
  }

  const AssetTable* assets = config.assets ? config.assets() : nullptr;
  auto context = build_context_on_startup_thread(config, assets);
  if (!context) return fatal(context.error());

  if (!config.make_shell) return fatal("error while running kelvado: no shell");
  auto made = config.make_shell(*context);
  if (!made) return fatal("error while running kelvado: " + made.error());
  std::shared_ptr<Shell> shell = std::move(*made);
  if (!shell) return fatal("error while running kelvado: no shell");

  AppOptions options;
  options.data_dir = (*folder)->path();
  options.data_folder = *folder;
  options.notion_base_url = config.notion_base_url;
  if (config.worker_threads) options.worker_threads = *config.worker_threads;
  AppHandle app = App::create(shell, std::move(options));
  app->set_command_handler(
      [](const AppHandle& handle, Invocation& invocation) { return dispatch_command(handle, invocation); });
  // The shell outlives nothing it does not own: it reaches the application weakly.
  std::weak_ptr<App> weak = app;
  shell->set_invoke_handler([weak](Invocation invocation) {
    if (auto running = weak.lock()) {
      running->invoke(std::move(invocation));
    } else {
      send_command_reply(invocation, Error("the application has ended"));
    }
  });

  // The settings first: one that is no file of the user's own is set aside as it is opened, and
  // one that cannot be set aside either is for the user to move, as a folder that cannot be used.
  if (auto settings = app->store_open(kSettingsStoreName); !settings) {
    app->shutdown();
    print_error_line("error while running kelvado: " + settings.error());
    return refuse_folder(config, FolderRefusal{FolderProblem::UnusableFile, (*folder)->path(), settings.error()},
                         folder->get());
  }

  auto set_up = run_on_main_and_wait(*shell, [&] { return setup(app); });
  if (!set_up) {
    app->shutdown();
    return fatal("error while running kelvado: " + set_up.error());
  }
  int status = 0;
  {
    // From here a desktop's request to end the program is a Quit: the clock's entry gets its end.
    ExitSignalWatch exit_signals(app);
    instance->answer_later_starts(app);
    if (config.on_started) config.on_started(app);
    status = shell->run_event_loop();
  }
  app->shutdown();
  return status;
}

// ---- RunningApplication ----

RunningApplication::RunningApplication(std::shared_ptr<Progress> progress, std::thread thread)
    : progress_(std::move(progress)), thread_(std::move(thread)) {
  std::lock_guard lock(progress_->mutex);
  app_ = progress_->started;
}

std::expected<std::unique_ptr<RunningApplication>, int> RunningApplication::start(RunConfig config) {
  auto progress = std::make_shared<Progress>();
  auto started = std::move(config.on_started);
  config.on_started = [progress, started](const AppHandle& app) {
    if (started) started(app);
    {
      std::lock_guard lock(progress->mutex);
      progress->started = app;
    }
    progress->changed.notify_all();
  };
  std::thread thread([progress, config = std::move(config)] {
    const int status = run_application(config);
    {
      std::lock_guard lock(progress->mutex);
      progress->ended = status;
    }
    progress->changed.notify_all();
  });
  {
    std::unique_lock lock(progress->mutex);
    progress->changed.wait(lock, [&] { return progress->started || progress->ended; });
    if (!progress->started) {
      const int status = *progress->ended;
      lock.unlock();
      thread.join();
      return std::unexpected(status);
    }
  }
  return std::unique_ptr<RunningApplication>(new RunningApplication(progress, std::move(thread)));
}

RunningApplication::~RunningApplication() {
  if (!wait_for(std::chrono::milliseconds(0))) app_->shell().exit(0);
  wait();
}

int RunningApplication::wait() {
  {
    std::unique_lock lock(progress_->mutex);
    progress_->changed.wait(lock, [&] { return progress_->ended.has_value(); });
  }
  if (thread_.joinable()) thread_.join();
  return *progress_->ended;
}

std::optional<int> RunningApplication::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(progress_->mutex);
  if (!progress_->changed.wait_for(lock, timeout, [&] { return progress_->ended.has_value(); })) {
    return std::nullopt;
  }
  return progress_->ended;
}

int RunningApplication::stop(int status) {
  app_->shell().exit(status);
  return wait();
}

}  // namespace kelvado
