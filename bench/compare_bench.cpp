// bench/compare: kelvado side by side with a Chromium app window on the same popup page and
// with the floor, a bare GTK window holding one web view (bare_web_view.cpp), in one run on one
// display (run under tests/e2e/run_in_x.sh; bench/compare does that). Rounds interleave the
// programs, so a machine busy with other work weighs on all of them alike.
//
//   kelvado_compare_bench [--rounds N] [--cycles N] [--batches N] [--idle-seconds S]
//                         [--idle-rounds N] [--chromium PATH] [--other-kelvado E2E-APP] [--processes]
//                         [--threads]
//
// Each round starts each program afresh and measures: start to its window mapped; start to the
// popup page's load event; memory of all its processes (RSS, PSS, anonymous) 5 s after start,
// and again after N hides and shows; the round trip of a page call through its bridge. Then,
// with all three running at once and hidden, processor time over S seconds with no clock, and
// again with a clock running: the scheduler's own time of all their processes' threads, which
// a busy machine does not inflate.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop_driver.h"
#include "page_server.h"
#include "process_figures.h"
#include "safe_temporary_folder.h"
#include "support/fake_notion_server.h"
#include "x_windows.h"

namespace {

using namespace std::chrono_literals;
using kelvado::bench::PageServer;
using kelvado::bench::XScreen;
using kelvado::e2e::AppOptions;
using kelvado::e2e::DesktopApp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Options {
  int rounds = 3;
  int cycles = 50;
  int batches = 50;  // of 20 bridge calls each
  int idle_seconds = 60;
  int idle_rounds = 1;
  std::string chromium = "chromium";
  std::string other_kelvado;  // another build of the e2e app, measured beside this one
  bool processes = false;
  bool threads = false;  // each thread of kelvado's processes: processor time and wake-ups a second
};

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- the programs ----

class Subject {
 public:
  virtual ~Subject() = default;
  // Starts the process; false (with `failure`) when it cannot.
  virtual bool launch() = 0;
  // Waits until the bench can run script in the page.
  virtual bool connect() { return true; }
  virtual pid_t pid() const = 0;
  // Runs `script` (the body of an async function) in the popup page; its JSON result.
  virtual std::optional<json> eval(const std::string& script) = 0;
  // Brings the window to `shown` the program's own way, asking only when it is not so already
  // (kelvado's own way is a toggle); `xid` is its window on the screen.
  virtual bool set_shown(bool shown, std::uint64_t xid) = 0;
  // Starts a clock that goes on while the window is hidden.
  virtual bool start_clock() = 0;
  virtual std::vector<pid_t> processes() const { return kelvado::bench::process_tree(pid()); }
  std::string failure;
};

// A page's own clock, the way a page without a core keeps one: a text updated every second.
constexpr const char* kPageClock = R"(
  const clock = document.createElement('span');
  document.body.appendChild(clock);
  const began = Date.now();
  const two = (n) => String(n).padStart(2, '0');
  window.__benchClock = setInterval(() => {
    const s = Math.floor((Date.now() - began) / 1000);
    clock.textContent = two(Math.floor(s / 3600)) + ':' + two(Math.floor(s / 60) % 60) + ':' + two(s % 60);
  }, 1000);
  return true;)";

// A program that speaks the end-to-end app's control protocol.
class ControlledApp : public Subject {
 public:
  explicit ControlledApp(AppOptions options) : options_(std::move(options)) {}
  bool launch() override {
    if (app_.launch(options_)) return true;
    failure = app_.failure;
    return false;
  }
  bool connect() override {
    if (app_.connect(60s)) return true;
    failure = "no control socket: " + app_.errors();
    return false;
  }
  pid_t pid() const override { return app_.pid(); }
  std::optional<json> eval(const std::string& script) override {
    auto value = app_.eval("popup", script);
    if (!value) failure = app_.last_error;
    return value;
  }

 protected:
  AppOptions options_;
  DesktopApp app_;
};

AppOptions kelvado_options(std::string notion, std::string program) {
  AppOptions options;
  options.program = std::move(program);
  options.notion_base_url = std::move(notion);
  options.arguments = {"--no-page-probes"};
  return options;
}

class Kelvado : public ControlledApp {
 public:
  Kelvado(std::string notion, std::string program)
      : ControlledApp(kelvado_options(std::move(notion), std::move(program))) {}
  // The command the tray's click and the shortcut run, a toggle: sent only when the popup is not
  // in the wanted state, which it may have reached by itself (it hides when it loses the focus).
  bool set_shown(bool shown, std::uint64_t) override {
    const json popup = app_.window("popup");
    if (!popup.is_object() || !popup.contains("visible")) {
      failure = "no popup window: " + app_.last_error;
      return false;
    }
    if (popup["visible"].get<bool>() == shown) return true;
    return eval("await window.__KELVADO__.invoke('toggle_popup'); return true;").has_value();
  }
  bool start_clock() override {
    return eval("await window.__KELVADO__.invoke('timer_start', {defaultTitle: 'Work', databaseId: 'db-1'});"
                "return true;")
        .has_value();
  }
};

AppOptions bare_view_options(bool blank) {
  AppOptions options;
  options.program = KELVADO_BARE_VIEW;
  if (blank) options.arguments = {"--blank"};
  return options;
}

class BareView : public ControlledApp {
 public:
  explicit BareView(bool blank) : ControlledApp(bare_view_options(blank)) {}
  bool set_shown(bool shown, std::uint64_t) override {
    return app_.request(json{{"op", shown ? "show" : "hide"}}).has_value();
  }
  bool start_clock() override { return eval(kPageClock).has_value(); }
};

class Chromium : public Subject {
 public:
  Chromium(std::string program, std::string stand_in, XScreen& screen)
      : program_(std::move(program)), server_(std::move(stand_in)), screen_(screen) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvado-chromium.XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) profile_ = pattern;
  }
  ~Chromium() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      const auto deadline = Clock::now() + 5s;
      while (waitpid(pid_, nullptr, WNOHANG) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, WNOHANG);
    }
    // Helpers that outlived the browser.
    for (pid_t left : kelvado::bench::process_tree(getpid(), profile_.string())) {
      if (left != getpid()) kill(left, SIGKILL);
    }
    std::error_code ignored;
    if (!profile_.empty()) std::filesystem::remove_all(profile_, ignored);
  }
  bool launch() override {
    // Its own profile; nothing that reaches beyond this machine (no background updates,
    // reports or look-ups; host names resolve to nothing but the loopback server).
    const std::vector<std::string> arguments = {
        program_,
        "--user-data-dir=" + profile_.string(),
        "--app=" + server_.origin() + "/popup.html",
        "--window-size=420,470",
        "--no-sandbox",  // the bench runs as root on a test display
        "--no-first-run",
        "--no-default-browser-check",
        "--password-store=basic",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-default-apps",
        "--disable-domain-reliability",
        "--disable-client-side-phishing-detection",
        "--no-pings",
        "--no-proxy-server",
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
        "--disable-features=Translate,MediaRouter,OptimizationHints",
    };
    pid_ = kelvado::e2e::spawn_program(arguments, {}, profile_ / "stdout.txt", profile_ / "stderr.txt");
    if (pid_ > 0) return true;
    failure = "cannot start " + program_;
    return false;
  }
  pid_t pid() const override { return pid_; }
  std::optional<json> eval(const std::string& script) override {
    auto value = server_.eval(script);
    if (!value) failure = server_.last_error;
    return value;
  }
  // Withdrawn and mapped again from outside: a browser window has no hide of its own.
  bool set_shown(bool shown, std::uint64_t xid) override {
    if (screen_.viewable(xid) == shown) return true;
    if (shown) {
      screen_.map(xid);
    } else {
      screen_.withdraw(xid);
    }
    return true;
  }
  bool start_clock() override { return eval(kPageClock).has_value(); }
  std::vector<pid_t> processes() const override { return kelvado::bench::process_tree(pid_, profile_.string()); }

 private:
  std::string program_;
  PageServer server_;
  XScreen& screen_;
  std::filesystem::path profile_;
  pid_t pid_ = -1;
};

// ---- figures ----

enum class Kind { Kelvado, Chromium, Floor, FloorBlank, OtherKelvado };
std::vector<Kind> kKinds = {Kind::Kelvado, Kind::Chromium, Kind::Floor, Kind::FloorBlank};

std::string name_of(Kind kind) {
  switch (kind) {
    case Kind::Kelvado: return "kelvado";
    case Kind::Chromium: return "chromium --app";
    case Kind::Floor: return "floor (popup)";
    case Kind::FloorBlank: return "floor (blank)";
    case Kind::OtherKelvado: return "other kelvado";
  }
  return "";
}

bool is_kelvado(Kind kind) { return kind == Kind::Kelvado || kind == Kind::OtherKelvado; }

struct Bench {
  Options options;
  std::unique_ptr<XScreen> screen;
  kelvado::testing::FakeNotionServer notion;
  std::string stand_in;
  // figure -> program -> values
  std::map<std::string, std::map<Kind, std::vector<double>>> values;

  std::unique_ptr<Subject> make(Kind kind) {
    switch (kind) {
      case Kind::Kelvado: return std::make_unique<Kelvado>(notion.base_url(), "");
      case Kind::OtherKelvado: return std::make_unique<Kelvado>(notion.base_url(), options.other_kelvado);
      case Kind::Chromium: return std::make_unique<Chromium>(options.chromium, stand_in, *screen);
      case Kind::Floor: return std::make_unique<BareView>(false);
      case Kind::FloorBlank: return std::make_unique<BareView>(true);
    }
    return nullptr;
  }

  void add(const std::string& figure, Kind kind, double value) { values[figure][kind].push_back(value); }

  std::optional<kelvado::bench::ScreenWindow> wait_mapped(Subject& subject, Clock::time_point started) {
    while (Clock::now() - started < 60s) {
      auto window = screen->window_of(subject.pid(), 300);
      if (window && window->viewable) return window;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  // The popup page's load event, as milliseconds since the Unix epoch.
  std::optional<double> page_loaded(Subject& subject) {
    std::optional<double> loaded;
    kelvado::e2e::eventually(
        [&] {
          auto done = subject.eval("const n = performance.getEntriesByType('navigation')[0];"
                                   "return n && n.loadEventEnd > 0 ? performance.timeOrigin + n.loadEventEnd : 0;");
          if (done && done->is_number() && done->get<double>() > 0) loaded = done->get<double>();
          return loaded.has_value();
        },
        30s);
    return loaded;
  }

  bool wait_viewable(std::uint64_t xid, bool viewable) {
    return kelvado::e2e::eventually([&] { return screen->viewable(xid) == viewable; }, 5s);
  }

  void print_processes(Kind kind, const std::string& when, const std::vector<pid_t>& processes) {
    if (!options.processes) return;
    std::printf("  %s, %s:\n", name_of(kind).c_str(), when.c_str());
    for (pid_t pid : processes) {
      const auto memory = kelvado::bench::memory_of(pid);
      if (memory.name.empty()) continue;
      std::printf("    %-22s RSS %7.1f  PSS %7.1f  anonymous %7.1f MiB\n", memory.name.c_str(), memory.rss_kib / 1024.0,
                  memory.pss_kib / 1024.0, memory.anonymous_kib / 1024.0);
    }
  }

  // The threads that ran during a stretch of `seconds`, from their figures at its start (a thread
  // started within it counts from nothing; one that ended is missing).
  // The last stretch's 1-Hz C loop: processor milliseconds a second (0 before the first).
  double one_hertz_loop_ms_per_second = 0;

  // Starts the 1-Hz C loop; its pid, or -1.
  static pid_t start_one_hertz_loop() {
    const pid_t pid = fork();
    if (pid == 0) {
      execl(KELVADO_ONE_HERTZ_LOOP, KELVADO_ONE_HERTZ_LOOP, static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }

  void print_threads(Kind kind, const std::vector<pid_t>& processes,
                     const std::map<pid_t, kelvado::bench::ThreadFigures>& at_start, double seconds) {
    if (!options.threads || !is_kelvado(kind)) return;
    for (pid_t pid : processes) {
      const std::string process = kelvado::bench::process_name(pid);
      for (const auto& thread : kelvado::bench::thread_figures(pid)) {
        auto start = at_start.find(thread.tid);
        const double used = thread.seconds - (start != at_start.end() ? start->second.seconds : 0);
        const long runs = thread.runs - (start != at_start.end() ? start->second.runs : 0);
        if (runs == 0) continue;
        std::printf("      %-16s %-16s %-16s %7.3f ms/s %6.2f runs/s", name_of(kind).c_str(), process.c_str(),
                    thread.name.c_str(), 1000.0 * used / seconds, runs / seconds);
        // The thread that ticks the clock, beside the C loop that only ticks.
        if (thread.name == "clock" && one_hertz_loop_ms_per_second > 0) {
          std::printf("  %.2fx the 1-Hz C loop", 1000.0 * used / seconds / one_hertz_loop_ms_per_second);
        }
        std::printf("\n");
      }
    }
  }

  void add_memory(Kind kind, const std::string& when, const std::vector<pid_t>& processes) {
    const auto total = kelvado::bench::total_memory(processes);
    add("RSS " + when + " (MiB)", kind, total.rss_kib / 1024.0);
    add("PSS " + when + " (MiB)", kind, total.pss_kib / 1024.0);
    add("anonymous " + when + " (MiB)", kind, total.anonymous_kib / 1024.0);
  }

  void round(Kind kind, bool first) {
    auto subject = make(kind);
    const auto started = Clock::now();
    const double started_epoch = wall_ms();
    if (!subject->launch()) {
      std::printf("  %s: %s\n", name_of(kind).c_str(), subject->failure.c_str());
      return;
    }
    auto window = wait_mapped(*subject, started);
    if (!window) {
      std::printf("  %s: no window on the screen\n", name_of(kind).c_str());
      return;
    }
    add("start to popup mapped (ms)", kind, ms_since(started));
    if (!subject->connect()) {
      std::printf("  %s: %s\n", name_of(kind).c_str(), subject->failure.c_str());
      return;
    }
    const bool page = kind != Kind::FloorBlank;
    if (page) {
      if (auto loaded = page_loaded(*subject)) add("start to popup page loaded (ms)", kind, *loaded - started_epoch);
    }
    std::this_thread::sleep_until(started + 5s);
    auto processes = subject->processes();
    add_memory(kind, "5 s after start", processes);
    if (first) print_processes(kind, "5 s after start", processes);

    int cycles = 0;
    for (; cycles < options.cycles; ++cycles) {
      if (!subject->set_shown(false, window->xid) || !wait_viewable(window->xid, false)) break;
      if (!subject->set_shown(true, window->xid) || !wait_viewable(window->xid, true)) break;
    }
    if (cycles < options.cycles) {
      std::printf("  %s: hide and show failed after %d cycles %s\n", name_of(kind).c_str(), cycles,
                  subject->failure.c_str());
    } else {
      std::this_thread::sleep_for(2s);
      processes = subject->processes();
      add_memory(kind, "after " + std::to_string(options.cycles) + " hides and shows", processes);
      if (first) print_processes(kind, "after the hides and shows", processes);
    }

    if (page && options.batches > 0) {
      // The page's clock is coarse (whole milliseconds in WebKit), so calls are timed in batches.
      auto times = subject->eval("const bridge = window.__KELVADO__; const times = [];"
                                 "for (let b = 0; b < " + std::to_string(options.batches) + "; ++b) {"
                                 "  const start = performance.now();"
                                 "  for (let i = 0; i < 20; ++i) await bridge.invoke('timer_get_state').catch(() => null);"
                                 "  times.push((performance.now() - start) / 20); }"
                                 "return times;");
      if (times && times->is_array()) {
        for (const json& time : *times) add("bridge round trip (ms)", kind, time.get<double>());
      } else {
        std::printf("  %s: bridge calls failed: %s\n", name_of(kind).c_str(), subject->failure.c_str());
      }
    }
  }

  // All three (and the other kelvado) at once, hidden, for one stretch of `idle_seconds`. A program whose window is on
  // the screen at any look during the stretch (once a second) gets no figure for it: it was not
  // idle as the figure says.
  void idle(bool clock) {
    std::vector<Kind> kinds = {Kind::Kelvado, Kind::Chromium, Kind::Floor};
    if (!options.other_kelvado.empty()) kinds.push_back(Kind::OtherKelvado);
    std::vector<std::unique_ptr<Subject>> subjects;
    std::vector<std::uint64_t> windows;
    for (Kind kind : kinds) {
      subjects.push_back(make(kind));
      windows.push_back(0);
    }
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      Subject& subject = *subjects[i];
      if (!subject.launch()) continue;
      auto window = wait_mapped(subject, Clock::now());
      if (!window || !subject.connect() || !page_loaded(subject)) {
        std::printf("  %s did not come up: %s\n", name_of(kinds[i]).c_str(), subject.failure.c_str());
        continue;
      }
      windows[i] = window->xid;
    }
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      if (windows[i] == 0) continue;
      if (clock && !subjects[i]->start_clock()) {
        std::printf("  %s: the clock did not start: %s\n", name_of(kinds[i]).c_str(), subjects[i]->failure.c_str());
      }
    }
    std::this_thread::sleep_for(2s);  // a window that hides itself as another takes the focus has done so
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      if (windows[i] == 0) continue;
      if (!subjects[i]->set_shown(false, windows[i]) || !wait_viewable(windows[i], false)) {
        std::printf("  %s: the window did not hide %s\n", name_of(kinds[i]).c_str(), subjects[i]->failure.c_str());
        windows[i] = 0;
      }
    }
    std::this_thread::sleep_for(5s);  // let the hide settle
    std::vector<std::map<pid_t, double>> start_times(kinds.size());
    std::vector<std::map<pid_t, kelvado::bench::ThreadFigures>> start_threads(kinds.size());
    // With a clock, the floor of ticking at all runs beside: a 1-Hz C loop.
    const pid_t loop = clock ? start_one_hertz_loop() : -1;
    const double loop_at_start = loop > 0 ? kelvado::bench::processor_seconds(loop) : 0;
    const auto stretch_start = Clock::now();
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      if (windows[i] == 0) continue;
      for (pid_t pid : subjects[i]->processes()) {
        start_times[i][pid] = kelvado::bench::processor_seconds(pid);
        if (!options.threads || !is_kelvado(kinds[i])) continue;
        for (auto& thread : kelvado::bench::thread_figures(pid)) start_threads[i][thread.tid] = std::move(thread);
      }
    }
    std::vector<bool> shown(kinds.size(), false);
    const auto stretch_end = stretch_start + std::chrono::seconds(options.idle_seconds);
    for (auto look = Clock::now(); look < stretch_end; look += 1s) {
      for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (windows[i] != 0 && screen->viewable(windows[i])) shown[i] = true;
      }
      std::this_thread::sleep_until(std::min(look + 1s, stretch_end));
    }
    const double seconds = ms_since(stretch_start) / 1000;
    if (loop > 0) {
      const double loop_used = kelvado::bench::processor_seconds(loop) - loop_at_start;
      kill(loop, SIGKILL);
      waitpid(loop, nullptr, 0);
      one_hertz_loop_ms_per_second = 1000.0 * loop_used / seconds;
      std::printf("  1-Hz C loop: %.4f ms/s (%.4f %% of a core)\n", one_hertz_loop_ms_per_second,
                  100.0 * loop_used / seconds);
    }
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      if (windows[i] == 0) continue;
      if (shown[i] || screen->viewable(windows[i])) {
        std::printf("  %s: FAILED, its window was on the screen during the stretch: no figure\n",
                    name_of(kinds[i]).c_str());
        continue;
      }
      double used = 0;
      // A process started within the stretch counts from nothing.
      for (pid_t pid : subjects[i]->processes()) {
        const double now = kelvado::bench::processor_seconds(pid);
        auto at_start = start_times[i].find(pid);
        const double by_process = now - (at_start != start_times[i].end() ? at_start->second : 0);
        used += by_process;
        if (options.processes && by_process > 0) {
          std::printf("    %-16s %-22s %6.3f %% of a core\n", name_of(kinds[i]).c_str(),
                      kelvado::bench::process_name(pid).c_str(), 100.0 * by_process / seconds);
        }
      }
      print_threads(kinds[i], subjects[i]->processes(), start_threads[i], seconds);
      add(clock ? "CPU hidden, clock running (% of a core)" : "CPU hidden, no clock (% of a core)", kinds[i],
          100.0 * used / seconds);
    }
  }

  void print_table() {
    const std::vector<std::string> order = {
        "start to popup mapped (ms)",
        "start to popup page loaded (ms)",
        "RSS 5 s after start (MiB)",
        "PSS 5 s after start (MiB)",
        "anonymous 5 s after start (MiB)",
        "RSS after " + std::to_string(options.cycles) + " hides and shows (MiB)",
        "PSS after " + std::to_string(options.cycles) + " hides and shows (MiB)",
        "anonymous after " + std::to_string(options.cycles) + " hides and shows (MiB)",
        "CPU hidden, no clock (% of a core)",
        "CPU hidden, clock running (% of a core)",
        "bridge round trip (ms)",
    };
    std::printf("\nmedian [min .. max] (n); ratios of the medians\n");
    std::printf("%-46s", "figure");
    for (Kind kind : kKinds) std::printf(" %-30s", name_of(kind).c_str());
    std::printf(" %10s %10s\n", "k/chromium", "k/floor");
    for (const std::string& figure : order) {
      auto row = values.find(figure);
      if (row == values.end()) continue;
      std::printf("%-46s", figure.c_str());
      std::map<Kind, double> medians;
      for (Kind kind : kKinds) {
        auto cell = row->second.find(kind);
        if (cell == row->second.end() || cell->second.empty()) {
          std::printf(" %-30s", "-");
          continue;
        }
        const auto s = kelvado::bench::summarise(cell->second);
        medians[kind] = s.median;
        char text[64];
        const bool small = s.maximum < 10;
        std::snprintf(text, sizeof(text), small ? "%.3f [%.3f .. %.3f] (%zu)" : "%.1f [%.1f .. %.1f] (%zu)", s.median,
                      s.minimum, s.maximum, s.count);
        std::printf(" %-30s", text);
      }
      auto ratio = [&](Kind other) {
        if (!medians.contains(Kind::Kelvado) || !medians.contains(other) || medians[other] == 0) {
          std::printf(" %10s", "-");
        } else {
          std::printf(" %10.2f", medians[Kind::Kelvado] / medians[other]);
        }
      };
      ratio(Kind::Chromium);
      ratio(Kind::Floor);
      std::printf("\n");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  kelvado::bench::use_safe_temporary_folder();
  Bench bench;
  Options& options = bench.options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    auto number = [&] { return i + 1 < argc ? std::stoi(argv[++i]) : 0; };
    if (flag == "--rounds") options.rounds = number();
    else if (flag == "--cycles") options.cycles = number();
    else if (flag == "--batches") options.batches = number();
    else if (flag == "--idle-seconds") options.idle_seconds = number();
    else if (flag == "--idle-rounds") options.idle_rounds = number();
    else if (flag == "--chromium" && i + 1 < argc) options.chromium = argv[++i];
    else if (flag == "--other-kelvado" && i + 1 < argc) options.other_kelvado = argv[++i];
    else if (flag == "--processes") options.processes = true;
    else if (flag == "--threads") options.threads = true;
    else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (!options.other_kelvado.empty()) kKinds.push_back(Kind::OtherKelvado);
  bench.screen = XScreen::open();
  if (!bench.screen) {
    std::fprintf(stderr, "run under tests/e2e/run_in_x.sh (needs its own X display)\n");
    return 2;
  }
  bench.stand_in = read_text(KELVADO_BENCH_SOURCE_DIR "/page_stand_in.js");
  bench.notion.add_database({{"id", "db-1"},
                             {"object", "database"},
                             {"title", json::array()},
                             {"properties",
                              {{"Name", {{"type", "title"}}},
                               {"Start", {{"type", "date"}}},
                               {"End", {{"type", "date"}}},
                               {"Status", {{"type", "status"}}}}}});
  std::printf("kelvado side by side: %d rounds, %d hides and shows, %d x 20 bridge calls, %d x %d s idle\n",
              options.rounds, options.cycles, options.batches, options.idle_rounds, options.idle_seconds);
  std::printf("at start: %s\n", kelvado::bench::load_conditions().c_str());
  for (int round = 0; round < options.rounds; ++round) {
    std::printf("round %d (%s)\n", round + 1, kelvado::bench::load_conditions().c_str());
    std::fflush(stdout);
    // Each round begins with the next program, so none always runs first.
    for (std::size_t k = 0; k < kKinds.size(); ++k) {
      bench.round(kKinds[(k + round) % kKinds.size()], round == 0);
      std::this_thread::sleep_for(1s);  // let the last one's processes go
    }
  }
  for (int round = 0; round < options.idle_rounds; ++round) {
    for (bool clock : {false, true}) {
      std::printf("idle, %s (%s)\n", clock ? "clock running" : "no clock", kelvado::bench::load_conditions().c_str());
      std::fflush(stdout);
      bench.idle(clock);
    }
  }
  bench.print_table();
  std::printf("\nat end: %s\n", kelvado::bench::load_conditions().c_str());
  return 0;
}
