/*
 * Runs whole starts without a display and checks what each one read, did and left behind. Most
 * tests go through HeadlessApplication: files and hooks are put in place first, start() runs the
 * program, and the test then reads window snapshots, recorded window calls, tray, shortcuts and
 * exit status. Tests that need the folder's refusal window or the build of the context itself fill
 * a RunConfig and call run_application, which returns the exit status. Where a start is expected
 * to fail or to complain, stderr is captured around it, because the error line is part of what is
 * checked. Changes that outlast a run, such as the immutable flag or the default thread stack
 * size, are undone before the checks that follow.
 */
#include "lib/run.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "lib/headless_application.h"
#include "commands/set_aside_notice.h"
#include "shell/store.h"
#include "state/app_settings.h"
#include "app/app_state.h"
#include "support/file_flags.h"
#include "support/files.h"
#include "support/nested_json.h"
#include "support/test_app.h"
#include "commands/popup_toggle.h"

namespace kelvado {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The colours expected after a start: grey for the popup's window and web view, all zeros for
// those of the settings window.
constexpr Rgba kDarkGrey{32, 32, 32, 255};
constexpr Rgba kClear{0, 0, 0, 0};

// Starts a program on a folder of its own. JSON null means that no settings file is written at
// all, which differs from writing an empty object. A failed start is recorded as a test failure,
// but the program is still returned and the test goes on.
std::unique_ptr<HeadlessApplication> started(const json& settings,
                                             std::function<void(HeadlessShell&)> prepare = nullptr) {
  HeadlessApplicationOptions options;
  options.prepare_shell = std::move(prepare);
  auto application = std::make_unique<HeadlessApplication>(options);
  // Written before start(), since the start itself reads the file.
  if (!settings.is_null()) application->write_settings_file(settings);
  EXPECT_TRUE(application->start());
  return application;
}

// Reads the token from the running service, not from the file, so it shows what the start handed
// over. Needs a program that has started, because the app and its state are dereferenced.
std::string token_of(const HeadlessApplication& application) {
  return application.app()->state()->notion_service->token();
}

// Values that are not strings count as no token and do not stop the start: 42 gives "", not "42",
// and an array holding a string gives "" as well.
TEST(StartupTest, TheStoredTokenIsHandedOverAsTextOnly) {
  struct Case {
    json stored;
    std::string token;
  };
  const Case cases[] = {
      {"secret_abc", "secret_abc"},
      {"  secret_abc \r\n", "secret_abc"},  // the service trims what it is given
      {nullptr, ""},
      {42, ""},
      {json::array({"secret"}), ""},
  };
  for (const Case& c : cases) {
    auto application = started({{"notion_api_token", c.stored}});
    EXPECT_EQ(token_of(*application), c.token) << c.stored.dump();
  }
  // A missing file ends in the same empty token as a stored null.
  auto without_file = started(nullptr);
  EXPECT_EQ(token_of(*without_file), "");
}

// Checks the complete result of an ordinary start. The stored place (5, 5) is there to be ignored:
// had it been used, the position below would differ.
TEST(StartupTest, ThePopupIsCentredShownFocusedAndColouredAndTheOthersStayHidden) {
  // A remembered place is not used at start.
  auto application = started({{"popup_x", 5}, {"popup_y", 5}});
  HeadlessShell& shell = *application->shell();

  auto popup = shell.window("popup")->snapshot();
  EXPECT_TRUE(popup.visible);
  EXPECT_TRUE(popup.focused);
  // The centre (960, 540) less half of the popup's size, 210 and 235, gives (750, 305).
  EXPECT_EQ(popup.position, (PhysicalPosition{960 - 210, 540 - 235}));
  EXPECT_EQ(popup.background, kDarkGrey);
  EXPECT_EQ(popup.webview_background, kDarkGrey);
  EXPECT_EQ(popup.handler_count, 1);
  // The whole list is compared in order, so an extra or moved call fails too. Monitor and size are
  // asked for before the position that is worked out from them, and the position is set before the
  // popup is shown, so it does not appear in one place and jump to another.
  const std::vector<std::string> popup_operations = {
      "current_monitor", "outer_size", "set_position", "show", "set_focus",
      "set_background_color", "set_webview_background_color"};
  EXPECT_EQ(shell.window("popup")->operations(), popup_operations);

  auto settings = shell.window("settings")->snapshot();
  EXPECT_FALSE(settings.visible);
  EXPECT_EQ(settings.background, kClear);
  EXPECT_EQ(settings.webview_background, kClear);
  EXPECT_FALSE(shell.window("onboarding")->snapshot().visible);
  // Not one call reached this window: it is hidden because it was never shown, not because the
  // start hid it.
  EXPECT_TRUE(shell.window("onboarding")->operations().empty());

  EXPECT_TRUE(shell.tray()->has_handlers());
  EXPECT_TRUE(shell.shortcuts().has_handler());
}

// Covers both ends of the way from a page to a command: a known one returns its JSON, here with
// the default language as no settings file exists, and an unknown one comes back as an error that
// names it.
TEST(StartupTest, CommandsFromThePagesReachTheDispatcher) {
  auto application = started(nullptr);
  auto loaded = application->invoke("settings_load");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(json::parse(*loaded)["language"], "en");
  EXPECT_EQ(application->invoke("no_such_command"), CommandResult(Error("Command no_such_command not found")));
}

TEST(StartupTest, FailedWindowCallsArePassedOver) {
  // The failures are set in the prepare hook so that they are in force before the start makes its
  // first window call.
  auto application = started(nullptr, [](HeadlessShell& shell) {
    shell.window("popup")->fail("show");
    shell.window("popup")->fail("set_background_color");
    shell.window("settings")->fail("set_background_color");
  });
  HeadlessShell& shell = *application->shell();
  auto popup = shell.window("popup")->snapshot();
  EXPECT_TRUE(popup.focused);  // the focus is still given after the failed show
  // A refused call leaves no colour behind, so the empty value shows that the failure was really
  // met.
  EXPECT_FALSE(popup.background.has_value());
  EXPECT_FALSE(popup.webview_background.has_value());  // skipped after its window colour failed
  EXPECT_EQ(popup.handler_count, 1);                    // installed all the same
  // The settings window follows the same rule as the popup: no web view colour once its window
  // colour has failed.
  EXPECT_FALSE(shell.window("settings")->snapshot().webview_background.has_value());
}

// Gaining the focus must change nothing; only losing it hides the popup. The last check makes sure
// that hiding this way leaves no remembered horizontal position in the settings store.
TEST(StartupTest, TheFocusHandlerHidesThePopupAndStoresNothing) {
  auto application = started(nullptr);
  auto popup = application->shell()->window("popup");
  popup->inject_event({WindowEventKind::FocusGained, {}});
  EXPECT_TRUE(popup->snapshot().visible);
  popup->inject_event({WindowEventKind::FocusLost, {}});
  EXPECT_FALSE(popup->snapshot().visible);
  auto store = application->app()->store_open("settings.json");
  ASSERT_TRUE(store);
  EXPECT_FALSE((*store)->get(kPopupXKey).has_value());
}

// The popup is taken out of the context before the shell is made from it, so the shell never has
// such a window. The start must still succeed and go on to the settings window, whose colour shows
// that the later steps ran.
TEST(StartupTest, WithoutAPopupWindowItsStepsAreSkipped) {
  HeadlessApplicationOptions options;
  options.build_context = [](const AssetTable* assets) {
    AppContext context = build_app_context(assets);
    std::erase_if(context.windows, [](const WindowConfig& window) { return window.label == "popup"; });
    return context;
  };
  HeadlessApplication application(options);
  ASSERT_TRUE(application.start());
  EXPECT_EQ(application.shell()->window("popup"), nullptr);
  EXPECT_EQ(application.shell()->window("settings")->snapshot().background, kClear);
}

// The tray comes before the shortcut and the window steps, so its failure must leave both
// untouched.
TEST(StartupTest, ATraySetUpFailureEndsTheStartBeforeTheShortcutAndTheWindows) {
  HeadlessApplicationOptions options;
  options.prepare_shell = [](HeadlessShell& shell) { shell.tray()->fail("set_menu", "menu refused"); };
  HeadlessApplication application(options);
  // A shortcut is stored on purpose: without one, an empty list of registered shortcuts would not
  // show that the step was never reached.
  application.write_settings_file({{"start_tracking_shortcut", {{"key", "K"}, {"modifiers", {"Ctrl"}}}}});
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(application.start());
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(application.exit_status(), kFatalExitStatus);
  EXPECT_NE(errors.find("menu refused"), std::string::npos) << errors;
  // The shell exists although the start failed, because it is made before the tray is set up; that
  // is what allows the checks below.
  HeadlessShell& shell = *application.shell();
  EXPECT_FALSE(shell.shortcuts().has_handler());
  EXPECT_TRUE(shell.shortcuts().registered().empty());
  EXPECT_TRUE(shell.window("popup")->operations().empty());
  EXPECT_TRUE(shell.window("settings")->operations().empty());
}

// Unlike a missing popup window, a missing tray icon is fatal. The captured text is dropped, as
// only the status matters here.
TEST(StartupTest, AMissingTrayIconEndsTheStart) {
  HeadlessApplicationOptions options;
  options.build_context = [](const AssetTable* assets) {
    AppContext context = build_app_context(assets);
    context.tray_icon.id.clear();  // the headless shell then creates no tray icon
    return context;
  };
  HeadlessApplication application(options);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(application.start());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(application.exit_status(), kFatalExitStatus);
}

// A settings file that is no file of the user's own (a dotfile manager's link, a FIFO, a folder,
// another user's file) is set aside unread: the program starts with the defaults and names it in
// the popup's notice. One that cannot be set aside either ends the start with the folder's window.
TEST(StartupTest, ASettingsPathThatIsNoFileOfTheUsersIsSetAsideAndTheProgramStartsWithDefaults) {
  using Path = std::filesystem::path;
  struct Case {
    const char* what;
    std::function<bool(const Path& settings, const Path& elsewhere)> make;  // false: cannot be made here
    std::string why;  // empty: nothing is set aside
  };
  const Case cases[] = {
      {"an empty file", [](const Path& p, const Path&) { return static_cast<bool>(std::ofstream{p}); }, ""},
      {"a folder", [](const Path& p, const Path&) { return std::filesystem::create_directory(p); }, "was a folder"},
      {"a FIFO", [](const Path& p, const Path&) { return ::mkfifo(p.c_str(), 0600) == 0; }, "was not a regular file"},
      {"a symbolic link to a file elsewhere",
       [](const Path& p, const Path& elsewhere) {
         // The content is valid and asks for German, so a program that followed the link would
         // show a language and a token that differ from the defaults.
         std::ofstream(elsewhere) << R"({"language": "de", "notion_api_token": "elsewhere"})";
         std::filesystem::create_symlink(elsewhere, p);
         return true;
       },
       "was a symbolic link, which is not followed"},
      {"another user's file",
       [](const Path& p, const Path&) {
         std::ofstream(p) << R"({"language": "de", "notion_api_token": "theirs"})";
         // The group argument of -1 leaves the group as it is. Without the right to change owners
         // the call fails, and the case is skipped.
         return ::chown(p.c_str(), testing::kStrangerUid, -1) == 0;
       },
       "belonged to uid " + std::to_string(testing::kStrangerUid) + " (neither you nor root)"},
  };
  // Taken from a program that starts without a settings file, so the cases are compared with the
  // program's real defaults and not with a list repeated here.
  json defaults;
  {
    HeadlessApplication fresh;
    ASSERT_TRUE(fresh.start());
    auto loaded = fresh.invoke("settings_load");
    ASSERT_TRUE(loaded) << loaded.error();
    defaults = json::parse(*loaded);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeadlessApplication application;
    // Private from the start: a folder the program tightens is refused with another's file in it.
    ASSERT_TRUE(DataFolder::open(application.data_dir()));
    // Beside the data folder, not in it, so that only following the link could touch this file.
    const Path elsewhere = application.data_dir().parent_path() / "elsewhere.json";
    if (!c.make(application.settings_file(), elsewhere)) {
      std::cout << "[ SKIPPED  ] \"" << c.what << "\" cannot be made here\n";
      // Only this case is passed over; GTEST_SKIP would return from the test and drop the cases
      // after it.
      continue;
    }
    ::testing::internal::CaptureStderr();
    const bool started = application.start();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started) << errors;
    // The English label shows that the tray did not take "de" from a file that the store refused.
    EXPECT_EQ(application.shell()->tray()->menu()[0].label, "Settings");
    auto loaded = application.invoke("settings_load");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(json::parse(*loaded), defaults);
    const auto told = application.app()->set_aside_files();
    // An empty file is not treated as broken: it gives the defaults, stays where it is and is not
    // reported.
    if (c.why.empty()) {
      EXPECT_TRUE(told.empty());
      continue;
    }
    // For the folder this looks for "settings store settings.json was a folder; kept it as
    // settings.json.corrupt-". What follows the last dash is left open.
    EXPECT_NE(errors.find("settings store settings.json " + c.why + "; kept it as settings.json.corrupt-"),
              std::string::npos)
        << errors;
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].file_name, "settings.json");
    EXPECT_TRUE(told[0].kept_as.starts_with("settings.json.corrupt-")) << told[0].kept_as;
    EXPECT_EQ(application.shell()->events_named(kDataFilesSetAsideEvent).size(), 1u);
    // Its place is free for the settings the user saves now.
    auto saved = application.invoke("settings_save", {{"settings", json::parse(serialize_app_settings(AppSettings{}))}});
    EXPECT_TRUE(saved) << saved.error();
    // symlink_status does not follow links, so a link still standing at this path would fail here
    // instead of passing for its target.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(application.settings_file())));
    // Only the link case makes this file. Its text must be unchanged even after the save above,
    // which would have overwritten it had it written through the link.
    if (std::filesystem::exists(elsewhere)) {
      EXPECT_EQ(testing::file_text(elsewhere), R"({"language": "de", "notion_api_token": "elsewhere"})");
    }
  }
}

TEST(StartupTest, ASettingsPathThatCanBeNeitherUsedNorSetAsideEndsTheStartWithTheFoldersWindow) {
  HeadlessApplication application;
  // Makes the data folder and, inside it, a folder under the settings file's name in one call.
  std::filesystem::create_directories(application.settings_file());
  // Not even root can rename an immutable folder.
  if (!testing::set_immutable(application.settings_file(), true)) GTEST_SKIP() << "the immutable flag cannot be set here";
  std::optional<FolderRefusal> shown;
  RunConfig config;
  config.data_dir = application.data_dir();
  config.assets = nullptr;
  config.worker_threads = 2;
  config.make_shell = [](const AppContext& context) -> Result<std::shared_ptr<Shell>> {
    return std::shared_ptr<Shell>(std::make_shared<HeadlessShell>(context));
  };
  config.show_folder_refusal = [&](const FolderRefusal& refusal, const std::string&) { shown = refusal; };
  bool set_up = false;
  // Not expected to run. Should the start get this far after all, the exit request ends the run,
  // so the test fails on its checks instead of waiting in run_application.
  config.on_started = [&](const AppHandle& app) {
    set_up = true;
    app->shell().exit(0);
  };
  ::testing::internal::CaptureStderr();
  const int status = run_application(config);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  // Cleared before the first check, since a failing ASSERT returns at once and the temporary
  // folder could not be removed with the flag still set.
  testing::set_immutable(application.settings_file(), false);
  EXPECT_EQ(status, kFatalExitStatus);
  EXPECT_FALSE(set_up);
  const std::string line =
      "failed to open store settings.json: it was a folder and could not be set aside (Operation not permitted (os "
      "error 1))";
  // The same sentence goes to both places: stderr gets it after a prefix, the window's refusal
  // without one.
  EXPECT_EQ(errors, "error while running kelvado: " + line + "\n");
  ASSERT_TRUE(shown) << "no window said why";
  EXPECT_EQ(shown->problem, FolderProblem::UnusableFile);
  EXPECT_EQ(shown->folder, application.data_dir());
  EXPECT_EQ(shown->text, line);
  EXPECT_TRUE(std::filesystem::is_directory(application.settings_file()));
}

// Data files as a broken or hostile write could leave them: nested a hundred thousand levels deep
// (a copy or a save of such a value used to exhaust the stack at every start), or far larger
// than any the program writes (a sparse 100 GiB file, which takes no room on the disk, used to
// end every start for want of memory). Each is set aside, or left where it is when it cannot be
// moved, and the program starts, saves and quits.
TEST(StartupTest, BrokenDataFilesAreSetAsideAndTheProgramStartsSavesAndQuits) {
  using Path = std::filesystem::path;
  const std::string deep = testing::nested_arrays(100'000);
  // 100 << 30 is 107374182400, the byte count in the immovable case's message. The cast comes
  // first because the result does not fit in a 32-bit int.
  constexpr std::uintmax_t kHundredGibibytes = std::uintmax_t{100} << 30;
  struct Case {
    const char* what;
    std::function<bool(const Path& settings, const Path& queue)> make;  // false: cannot be made here
    std::string why;   // after the file's name in the line that tells of it
    // False when the file cannot be renamed: then no ".corrupt-" name is expected, and the save
    // and the final look at the files are left out.
    bool movable;
  };
  const Case cases[] = {
      {"nested too deep",
       [&](const Path& settings, const Path& queue) {
         // The deep value sits beside an ordinary key, so the text is well formed and only its
         // depth is wrong.
         std::ofstream(settings) << R"({"language": "de", "deep": )" + deep + "}";
         std::ofstream(queue) << R"({"pending_updates": [], "pending_creates": )" + deep + "}";
         return true;
       },
       " was not a JSON object (nested deeper than 128 levels)", true},
      {"far too large",
       [&](const Path& settings, const Path& queue) {
         return testing::make_sparse_file(settings, kHundredGibibytes, R"({"language": "de", "pad": ")") &&
                testing::make_sparse_file(queue, kHundredGibibytes, R"({"pending_updates": [], "pad": ")");
       },
       " was larger than ", true},
      // Not even root can rename an immutable file: the store starts empty beside it, and the tray
      // does not read it either.
      {"far too large and immovable",
       [&](const Path& settings, const Path&) {
         return testing::make_sparse_file(settings, kHundredGibibytes, R"({"language": "de", "pad": ")") &&
                testing::set_immutable(settings, true);
       },
       " was larger than 1 MiB (107374182400 bytes) and could not be kept aside", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeadlessApplication application;
    // The files are made by hand before the start, so their folder has to exist already.
    std::filesystem::create_directories(application.data_dir());
    const auto queue_file = application.data_dir() / "pending_writes.json";
    if (!c.make(application.settings_file(), queue_file)) {
      // A case that got only part of the way must not leave the flag on, or its temporary folder
      // could not be removed.
      testing::set_immutable(application.settings_file(), false);
      std::cout << "[ SKIPPED  ] \"" << c.what << "\" cannot be made here\n";
      continue;
    }
    ::testing::internal::CaptureStderr();
    const bool started = application.start();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started) << errors;
    if (c.movable) {
      // Both files have to be reported, each under its own name and with its own kept copy. For
      // the deep case the first search is for "settings.json was not a JSON object (nested deeper
      // than 128 levels)".
      for (const std::string name : {"settings.json", "pending_writes.json"}) {
        EXPECT_NE(errors.find(name + c.why), std::string::npos) << errors;
        EXPECT_NE(errors.find("kept it as " + name + ".corrupt-"), std::string::npos) << errors;
      }
    } else {
      EXPECT_NE(errors.find("settings.json" + c.why), std::string::npos) << errors;
    }
    // The tray agrees with the store that the settings file is broken.
    EXPECT_EQ(application.shell()->tray()->menu()[0].label, "Settings");
    // Saving is tried only where the broken file has made room for a new one.
    if (c.movable) {
      auto saved =
          application.invoke("settings_save", {{"settings", json::parse(serialize_app_settings(AppSettings{}))}});
      EXPECT_TRUE(saved) << saved.error();
    }
    application.shell()->tray()->inject_menu_event("quit");
    // Waits for the run to end, for 10 seconds at most. A program still running by then has no
    // status, and that does not equal 0.
    EXPECT_EQ(application.exit_status(10s), 0);
    testing::set_immutable(application.settings_file(), false);
    if (!c.movable) continue;
    // Looked at only after the program has ended, when its last writes are done. Parsing without
    // exceptions turns a missing, empty or broken file into a discarded value, which is not an
    // object, so both files must have been written anew.
    for (const auto& file : {application.settings_file(), queue_file}) {
      std::ifstream written(file);
      EXPECT_TRUE(json::parse(written, nullptr, false).is_object()) << file;
    }
  }
}

// Someone else could have put any token and database there: the program ends before it reads or
// writes anything in the folder, with one line that names it, and shows nothing.
TEST(StartupTest, ADataFolderThatIsNotTheUsersOwnEndsTheStartUntouched) {
  HeadlessApplication application;
  std::filesystem::create_directories(application.data_dir());
  application.write_settings_file({{"notion_api_token", "theirs"}, {"selected_database_id", "theirs"}});
  // Ownership changes last, after the folder has been filled. The group argument of -1 keeps the
  // group.
  if (::chown(application.data_dir().c_str(), testing::kStrangerUid, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "needs root to give a folder to someone else";
  }
  ::chmod(application.data_dir().c_str(), 0777);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(application.start());
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(application.exit_status(), kFatalExitStatus);
  // This refusal has no "error while running kelvado: " in front of it, unlike the failures that
  // occur later in a start.
  EXPECT_EQ(errors, "the data folder " + application.data_dir().string() + " belongs to uid " +
                        std::to_string(testing::kStrangerUid) + ", not to you (uid " + std::to_string(::geteuid()) +
                        "): kelvado uses only a folder of your own\n");
  // No shell was made at all, so the start ended before any window could exist.
  EXPECT_EQ(application.shell(), nullptr) << "a window or the tray came up";
  std::vector<std::string> names;
  for (auto& entry : std::filesystem::directory_iterator(application.data_dir())) {
    names.push_back(entry.path().filename().string());
  }
  // The file put there above is still the only entry: the start left no socket, store or set-aside
  // copy in the folder.
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
  struct stat info {};
  ASSERT_EQ(::stat(application.data_dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0777u) << "someone else's folder was changed";
}

// Having no shortcut service at all is fatal, even though no shortcut is stored that would need
// it.
TEST(StartupTest, AShortcutServiceThatCannotBeHadEndsTheStart) {
  HeadlessApplicationOptions options;
  options.prepare_shell = [](HeadlessShell& shell) { shell.fail("global_shortcut", "no service"); };
  HeadlessApplication application(options);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(application.start());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("no service"), std::string::npos);
  EXPECT_EQ(application.exit_status(), kFatalExitStatus);
}

TEST(StartupTest, TheContextIsBuiltOnAStartUpThreadWithAnEightMebibyteStack) {
  const auto caller = std::this_thread::get_id();
  std::thread::id builder;
  std::size_t stack_size = 0;
  testing::TempDir data_dir;
  RunConfig config;
  config.data_dir = data_dir.path();
  config.assets = nullptr;
  // Runs on whichever thread builds the context and notes that thread's id and stack size for the
  // checks at the end.
  config.build_context = [&](const AssetTable* assets) {
    builder = std::this_thread::get_id();
    pthread_attr_t attributes;
    // Reads the attributes of the running thread itself; pthread_attr_init would only give the
    // defaults for new threads.
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack_size);
    pthread_attr_destroy(&attributes);
    return build_app_context(assets);
  };
  // The shell refuses, so the run ends right after the context was built.
  config.make_shell = [](const AppContext&) -> Result<std::shared_ptr<Shell>> { return Error("no display"); };
  // A default thread stack far below 8 MiB, so the size must come from the start-up code itself
  // (the usual default here is 8 MiB already).
  pthread_attr_t defaults;
  // The present default is saved first, and the test stops here if that fails, because it could
  // not be restored later.
  ASSERT_EQ(pthread_getattr_default_np(&defaults), 0);
  pthread_attr_t small;
  pthread_attr_init(&small);
  pthread_attr_setstacksize(&small, 256 * 1024);
  // This setting covers the whole process: every thread created without a size of its own now gets
  // 256 KiB. It is therefore put back right after the run, before any check.
  ASSERT_EQ(pthread_setattr_default_np(&small), 0);
  pthread_attr_destroy(&small);
  ::testing::internal::CaptureStderr();
  const int status = run_application(config);
  pthread_setattr_default_np(&defaults);
  pthread_attr_destroy(&defaults);
  EXPECT_EQ(status, kFatalExitStatus);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error while running kelvado: no display\n");
  // A default id belongs to no thread, so this shows that the context was built at all; the next
  // check shows that it was not built on the calling thread.
  EXPECT_NE(builder, std::thread::id());
  EXPECT_NE(builder, caller);
  // At least 8388608 bytes, against the 262144 that a thread with the default size would have had.
  EXPECT_GE(stack_size, std::size_t{8} * 1024 * 1024);
}

// The context is built on a thread of its own, and an exception leaving a thread's function would
// terminate the process. The start has to catch it there and turn it into a status and one line,
// without going on to make a shell.
TEST(StartupTest, AFailingContextEndsTheRunWithOneErrorLine) {
  bool shell_made = false;
  testing::TempDir data_dir;
  RunConfig config;
  config.data_dir = data_dir.path();
  config.assets = nullptr;
  config.build_context = [](const AssetTable*) -> AppContext { throw std::runtime_error("bad icon table"); };
  config.make_shell = [&](const AppContext&) -> Result<std::shared_ptr<Shell>> {
    shell_made = true;
    return Error("unreachable");
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_application(config), kFatalExitStatus);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(shell_made);
  // Counting line ends shows that the failure is reported once and not again by an outer step.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  EXPECT_NE(errors.find("bad icon table"), std::string::npos) << errors;
}

// A status other than 0 shows that the requested number is carried through to the end. The run
// ends some time after the request, hence the wait of up to 5 seconds.
TEST(StartupTest, TheRunEndsWithTheStatusOfTheExitRequest) {
  auto application = started(nullptr);
  application->shell()->exit(7);
  EXPECT_EQ(application->exit_status(5s), 7);
}

}  // namespace
}  // namespace kelvado
