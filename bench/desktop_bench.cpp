// Figures of the desktop program, measured on a display of its own (run under
// tests/e2e/run_in_x.sh, as the bench_desktop target does):
//   - start-up: from starting the shipped `kelvado` to its popup being on the screen, and to the
//     popup page having loaded;
//   - resident memory of all the program's processes (the program, its web processes and
//     WebKit's network process) after start, for one shared web process and for one each;
//   - the round trip of a command, and of a built-in operation, through the page bridge.
//
//   kelvado_desktop_bench [--runs N] [--calls N]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop_driver.h"
#include "process_figures.h"
#include "safe_temporary_folder.h"

namespace {

using namespace std::chrono_literals;
using kelvado::e2e::AppOptions;
using kelvado::e2e::DesktopApp;
using kelvado::bench::memory_of;
using kelvado::bench::process_tree;
using kelvado::bench::summarise;
using kelvado::bench::Summary;
using kelvado::e2e::run_command;
using kelvado::e2e::spawn_program;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

void print_summary(const std::string& name, const std::string& unit, const std::vector<double>& values) {
  const Summary s = summarise(values);
  std::printf("%-40s median %8.3f %s  mean %8.3f  p95 %8.3f  min %8.3f  max %8.3f  (n=%zu)\n", name.c_str(), s.median,
              unit.c_str(), s.mean, s.p95, s.minimum, s.maximum, values.size());
}

// Whether the popup (a visible 420x470 window named "kelvado") is on the screen.
bool popup_on_screen() {
  auto found = run_command(
      "xdotool search --onlyvisible --name '^kelvado$' getwindowgeometry %@ 2>/dev/null");
  return found && found->find("Geometry: 420x470") != std::string::npos;
}

// The shipped program, started afresh with an empty configuration: milliseconds until its
// popup is on the screen.
std::optional<double> startup_once() {
  const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                     ("kelvado-bench-" + std::to_string(getpid()) + "-" +
                                      std::to_string(Clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(root / "config");
  const auto started = Clock::now();
  const pid_t pid = spawn_program({KELVADO_BENCH_PROGRAM}, {"XDG_CONFIG_HOME=" + (root / "config").string()},
                                  "/dev/null", "/dev/null");
  std::optional<double> elapsed;
  if (pid > 0) {
    while (Clock::now() - started < 60s) {
      if (popup_on_screen()) {
        elapsed = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  // Let the previous run's web processes go before the next one starts.
  std::this_thread::sleep_for(500ms);
  return elapsed;
}

void memory_figures(bool separate, int calls) {
  DesktopApp app;
  AppOptions options;
  options.separate_web_processes = separate;
  if (!app.start(options)) {
    std::printf("could not start the program: %s\n", app.failure.c_str());
    return;
  }
  for (const char* label : {"popup", "settings", "onboarding"}) {
    kelvado::e2e::eventually([&] {
      auto ready = app.eval(label, "return document.readyState === 'complete' && !!window.__KELVADO__;");
      return ready && *ready == true;
    }, 30s);
  }
  std::this_thread::sleep_for(3s);  // let start-up work settle
  const char* model = separate ? "one web process per view" : "one shared web process";
  std::printf("\nresident memory after start, %s:\n", model);
  long rss = 0, pss = 0;
  for (pid_t pid : process_tree(app.pid())) {
    const kelvado::bench::Memory memory = memory_of(pid);
    if (memory.name.empty()) continue;
    std::printf("  %-24s pid %-7d RSS %7.1f MiB  PSS %7.1f MiB\n", memory.name.c_str(), pid, memory.rss_kib / 1024.0,
                memory.pss_kib / 1024.0);
    rss += memory.rss_kib;
    pss += memory.pss_kib;
  }
  std::printf("  %-24s %11s RSS %7.1f MiB  PSS %7.1f MiB\n", "all processes", "", rss / 1024.0, pss / 1024.0);

  if (separate || calls <= 0) return;
  // The bridge: sequential calls from the popup page, timed in the page. The page's clock is
  // coarsened to whole milliseconds, so calls are timed in batches.
  constexpr int kBatch = 20;
  const std::string batches = std::to_string(std::max(1, calls / kBatch));
  auto timed = [&](const std::string& call) -> std::vector<double> {
    auto samples = app.eval("popup", "const bridge = window.__KELVADO__; const times = [];"
                                     "for (let b = 0; b < " + batches + "; ++b) {"
                                     "  const start = performance.now();"
                                     "  for (let i = 0; i < " + std::to_string(kBatch) + "; ++i) await " + call + ";"
                                     "  times.push((performance.now() - start) / " + std::to_string(kBatch) + "); }"
                                     "return times;");
    if (!samples) {
      std::printf("bridge calls failed: %s\n", app.last_error.c_str());
      return {};
    }
    return samples->get<std::vector<double>>();
  };
  std::printf("\nround trip through the page bridge (from the popup page; mean per call over batches of %d):\n",
              kBatch);
  print_summary("  command timer_get_state", "ms", timed("bridge.invoke('timer_get_state')"));
  print_summary("  command settings_load", "ms", timed("bridge.invoke('settings_load')"));
  print_summary("  built-in operation event.listen", "ms",
                timed("bridge.event.listen('bench', () => {}).then((stop) => stop())"));
  auto echo_setup = app.eval("popup", "window.__heard = null;"
                                      "await window.__KELVADO__.event.listen('bench-echo', () => window.__heard && window.__heard());"
                                      "return true;");
  if (echo_setup) {
    print_summary("  page emit to its own listener", "ms",
                  timed("new Promise((resolve) => { window.__heard = resolve; bridge.event.emit('bench-echo', 1); })"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  kelvado::bench::use_safe_temporary_folder();
  int runs = 5;
  int calls = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--runs") runs = std::stoi(argv[i + 1]);
    if (flag == "--calls") calls = std::stoi(argv[i + 1]);
  }
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "run under tests/e2e/run_in_x.sh (needs its own X display)\n");
    return 2;
  }
  std::printf("kelvado desktop benchmarks (%s)\n\n", KELVADO_BENCH_PROGRAM);

  std::vector<double> startup;
  for (int run = 0; run < runs; ++run) {
    if (auto elapsed = startup_once()) startup.push_back(*elapsed);
  }
  print_summary("start to popup on screen", "ms", startup);

  // The page's own view of its load, relative to the process start, from the test entry
  // point (the same start-up with a control socket).
  std::vector<double> loaded;
  for (int run = 0; run < runs; ++run) {
    DesktopApp app;
    const double spawn_epoch_ms =
        std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (!app.start()) continue;
    kelvado::e2e::eventually([&] {
      auto done = app.eval("popup", "const n = performance.getEntriesByType('navigation')[0];"
                                    "return n && n.loadEventEnd > 0 ? performance.timeOrigin + n.loadEventEnd : 0;");
      if (!done || !done->is_number() || done->get<double>() == 0) return false;
      loaded.push_back(done->get<double>() - spawn_epoch_ms);
      return true;
    }, 30s);
  }
  print_summary("start to popup page loaded (test app)", "ms", loaded);

  memory_figures(false, calls);
  memory_figures(true, 0);
  return 0;
}
