// What the benchmarks read of a running program from outside: its processes, their memory and
// their processor time, from /proc; and the small statistics the figures are printed with.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kelvado::bench {

struct Summary {
  double median = 0, minimum = 0, maximum = 0, mean = 0, p95 = 0;
  std::size_t count = 0;
};

// The summary of `values`; all zero for none.
Summary summarise(std::vector<double> values);

// `root` and all its descendants, and, when `marker` is not empty, every other process whose
// command line contains it (helpers that detach from their parent).
std::vector<pid_t> process_tree(pid_t root, const std::string& marker = {});

// Memory of one process from /proc/<pid>/smaps_rollup, in KiB.
struct Memory {
  std::string name;  // /proc/<pid>/comm
  long rss_kib = 0;
  long pss_kib = 0;
  long anonymous_kib = 0;
};
// Empty name when the process is gone.
Memory memory_of(pid_t pid);
// /proc/<pid>/comm; empty when the process is gone.
std::string process_name(pid_t pid);

// The sums over `processes` (name "all processes").
Memory total_memory(const std::vector<pid_t>& processes);

// The processor time used so far by `pid`, in seconds, as the scheduler counts it (to the
// nanosecond, summed over all its threads, those that have ended included); 0 when it is gone.
double processor_seconds(pid_t pid);

// One thread's share of the scheduler's count (/proc/<pid>/task/<tid>/schedstat): its time on a
// processor in nanoseconds and how many times it was put on one (each wake-up is at least one).
struct ThreadFigures {
  pid_t tid = 0;
  std::string name;  // /proc/<pid>/task/<tid>/comm
  double seconds = 0;
  long runs = 0;
};
// Every live thread of `pid`; none when it is gone.
std::vector<ThreadFigures> thread_figures(pid_t pid);

// The 1-, 5- and 15-minute load averages and the processor count, as one line of text.
std::string load_conditions();

}  // namespace kelvado::bench
