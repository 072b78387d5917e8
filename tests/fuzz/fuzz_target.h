// What every fuzz target defines: the libFuzzer entry point, and the words that its driver's
// mutations insert (keys and tokens of the format it reads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// The target's dictionary; may be empty.
const std::vector<const char*>& kelvado_fuzz_dictionary();
