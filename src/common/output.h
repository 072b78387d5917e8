// Diagnostic lines on standard output and standard error.
#pragma once

#include <string_view>

namespace kelvado {

// Writes one line (text + '\n') to standard output and flushes it; safe from any thread,
// lines from different threads never interleave.
void print_line(std::string_view text);

// Writes one line to standard error, its control and bidirectional characters escaped
// (escape_control_characters): one line is always one line. Safe from any thread.
void print_error_line(std::string_view text);

}  // namespace kelvado
