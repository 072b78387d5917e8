#include "common/output.h"

#include <cstdio>
#include <mutex>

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
void print_error_line(std::string_view text) { write_line(stderr, text); }

}  // namespace kelvado
