// Where the benches put the data folders of the programs they run.
#pragma once

namespace kelvado::bench {

// Without TMPDIR, the benches' data folders go to the tests' own temporary folder of this build
// (the program refuses a data folder under a world-writable /tmp where links are not protected,
// and would show its refusal rather than the window a bench waits for). Called first in main.
void use_safe_temporary_folder();

// The tests' temporary folder of this build.
const char* tests_temporary_folder();

}  // namespace kelvado::bench
