#include "common/output.h"

#include <cstdio>
#include <mutex>

#include "common/escaped_text.h"

namespace kelvado {
namespace {
std::mutex& output_mutex() {
  static std::mutex mutex;
  return mutex;
}

void write_line(std::FILE* stream, std::string_view text) {
  std::lock_guard lock(output_mutex());
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}
}  // namespace

void print_line(std::string_view text) { write_line(stdout, text); }
// A path or a title in the line may hold a line break or a bidirectional control: written raw,
// it would print a line of its own choosing, or turn a name around.
void print_error_line(std::string_view text) { write_line(stderr, escape_control_characters(text)); }

}  // namespace kelvado
