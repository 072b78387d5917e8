/*
 * Points TMPDIR at a folder fixed when the bench is built, unless the environment names one
 * already; an empty TMPDIR counts as unset.
 */
#include "safe_temporary_folder.h"

#include <cstdio>
#include <cstdlib>

namespace kelvado::bench {

void use_safe_temporary_folder() {
  if (const char* set = std::getenv("TMPDIR"); set && *set) return;
  ::setenv("TMPDIR", KELVADO_BENCH_TMPDIR, 1);
  std::printf("temporary folders in %s (TMPDIR was not set)\n", KELVADO_BENCH_TMPDIR);
}

const char* tests_temporary_folder() { return KELVADO_BENCH_TMPDIR; }

}  // namespace kelvado::bench
