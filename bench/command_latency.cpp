// How long the clock's commands take to answer while a long queue of writes waits for a Notion
// that cannot be reached: "timer_start", "timer_pause", "timer_resume" and "timer_stop" through
// the dispatcher, round after round, with N updates queued from an earlier session (each start
// replays them, and each replay fails again). Prints the median and the slowest answer of each
// command. "timer_stop" answers after its 500 ms settle time, which is left out of its figures.
//
//   command_latency [queued updates, default 10000] [rounds, default 20]
//   command_latency --startup [queued updates]    the start with a long queue file: how long
//                                                 taking it in takes, and the memory at its peak
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "notion/notion_pace.h"
#include "shell/runtime.h"
#include "tracker/writes/write_queue_file.h"
#include "support/tracker_fixture.h"
#include "tracker_bench.h"

namespace {

using namespace std::chrono_literals;
using kelvado::bench::status_mib;
using Clock = std::chrono::steady_clock;

struct Figures {
  std::vector<double> ms;
  void add(Clock::duration took) { ms.push_back(std::chrono::duration<double, std::milli>(took).count()); }
  void print(const char* name) {
    std::sort(ms.begin(), ms.end());
    std::printf("  %-13s median %7.2f ms, slowest %7.2f ms (%zu answers)\n", name, ms[ms.size() / 2], ms.back(),
                ms.size());
  }
};

}  // namespace

int startup(int count) {
  kelvado::testing::TempDir folder;
  kelvado::bench::write_update_queue(folder.path(), count);
  const double mib = static_cast<double>(std::filesystem::file_size(folder.path() / std::string(kelvado::kWriteQueueFileName))) / (1 << 20);
  const double before = status_mib("VmRSS:");
  const auto began = Clock::now();
  kelvado::testing::TestApp program{{.data_dir = folder.path()}};
  kelvado::testing::keep_queues(program);
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const double peak = status_mib("VmHWM:");
  kelvado::bench::require_table_in_files(program);
  std::printf("start with a queue file of %d updates (%.0f MiB): taken in after %.2f s; resident before %.1f MiB, "
              "peak %.1f MiB (%.1f above), after %.1f MiB\n",
              count, mib, seconds, before, peak, peak - before, status_mib("VmRSS:"));
  return 0;
}

int main(int argc, char** argv) {
  // The fake Notion server takes any pace.
  kelvado::set_default_notion_pace(kelvado::kUnpacedNotion);
  kelvado::bench::use_safe_temporary_folder();
  if (argc > 1 && std::string(argv[1]) == "--startup") return startup(argc > 2 ? std::atoi(argv[2]) : 600000);
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  kelvado::testing::TempDir folder;
  kelvado::bench::write_update_queue(folder.path(), count);
  // Nothing listens at the default address: every write fails at once, as with no network.
  kelvado::testing::TestApp program{{.data_dir = folder.path()}};
  kelvado::testing::keep_queues(program);
  kelvado::bench::require_table_in_files(program);
  const auto args = kelvado::testing::TrackerTest::start_args();
  const auto end = kelvado::testing::TrackerTest::end_args();
  Figures start, pause, resume, stop;
  for (int round = 0; round < rounds; ++round) {
    auto began = Clock::now();
    if (!program.invoke("timer_start", args)) std::abort();
    start.add(Clock::now() - began);
    began = Clock::now();
    if (!program.invoke("timer_pause", end)) std::abort();
    pause.add(Clock::now() - began);
    began = Clock::now();
    if (!program.invoke("timer_resume", end)) std::abort();
    resume.add(Clock::now() - began);
    began = Clock::now();
    if (!program.invoke("timer_stop", end)) std::abort();
    stop.add(Clock::now() - began - 500ms);
  }
  std::printf("commands with %d updates queued and Notion unreachable, %d rounds:\n", count, rounds);
  start.print("timer_start");
  pause.print("timer_pause");
  resume.print("timer_resume");
  stop.print("timer_stop");
  return 0;
}
