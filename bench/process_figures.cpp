#include "process_figures.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <thread>

namespace kelvado::bench {

Summary summarise(std::vector<double> values) {
  Summary summary;
  if (values.empty()) return summary;
  std::sort(values.begin(), values.end());
  summary.count = values.size();
  summary.minimum = values.front();
  summary.maximum = values.back();
  // The middle value, or the mean of the two middle ones.
  const std::size_t middle = values.size() / 2;
  summary.median = values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  summary.p95 = values[std::min(values.size() - 1, values.size() * 95 / 100)];
  summary.mean = std::accumulate(values.begin(), values.end(), 0.0) / values.size();
  return summary;
}

namespace {

std::string command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::vector<pid_t> process_tree(pid_t root, const std::string& marker) {
  std::vector<pid_t> tree = {root};
  auto add = [&tree](pid_t pid) {
    if (std::find(tree.begin(), tree.end(), pid) == tree.end()) tree.push_back(pid);
  };
  if (!marker.empty()) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      const pid_t pid = std::stoi(name);
      if (pid != getpid() && command_line(pid).find(marker) != std::string::npos) add(pid);
    }
  }
  for (std::size_t i = 0; i < tree.size(); ++i) {
    std::error_code error;
    // Children of every thread: a process may be started from any of them.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(tree[i]) + "/task", error)) {
      std::ifstream children(task.path() / "children");
      pid_t child;
      while (children >> child) add(child);
    }
  }
  return tree;
}

std::string process_name(pid_t pid) {
  std::string name;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::getline(comm, name);
  return name;
}

Memory memory_of(pid_t pid) {
  Memory memory;
  memory.name = process_name(pid);
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {
    std::istringstream fields(line);
    std::string key;
    long value = 0;
    fields >> key >> value;
    if (key == "Rss:") memory.rss_kib = value;
    if (key == "Pss:") memory.pss_kib = value;
    if (key == "Anonymous:") memory.anonymous_kib = value;
  }
  return memory;
}

Memory total_memory(const std::vector<pid_t>& processes) {
  Memory total{"all processes"};
  for (pid_t pid : processes) {
    const Memory memory = memory_of(pid);
    total.rss_kib += memory.rss_kib;
    total.pss_kib += memory.pss_kib;
    total.anonymous_kib += memory.anonymous_kib;
  }
  return total;
}

double processor_seconds(pid_t pid) {
  // The process's CPU-time clock is the scheduler's own runtime of its threads, live and ended,
  // in nanoseconds. utime and stime in /proc/<pid>/stat are sampled at each 10 ms tick instead,
  // and charge a whole tick to a process that wakes briefly on a tick boundary, as a clock that
  // runs once a second does: they read several times the real cost of an idle program.
  clockid_t clock;
  timespec used{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &used) != 0) return 0;
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

std::vector<ThreadFigures> thread_figures(pid_t pid) {
  std::vector<ThreadFigures> threads;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    ThreadFigures thread;
    thread.tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    std::ifstream comm(task.path() / "comm");
    std::getline(comm, thread.name);
    std::ifstream schedstat(task.path() / "schedstat");
    double nanoseconds = 0, waited = 0;
    if (!(schedstat >> nanoseconds >> waited >> thread.runs)) continue;
    thread.seconds = nanoseconds / 1e9;
    threads.push_back(std::move(thread));
  }
  return threads;
}

std::string load_conditions() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  in >> one >> five >> fifteen;
  std::ostringstream text;
  text << "load average " << one << " " << five << " " << fifteen << " on " << std::thread::hardware_concurrency()
       << " processors";
  return text.str();
}

}  // namespace kelvado::bench
