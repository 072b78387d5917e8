// A small driver for the fuzz targets, for compilers without libFuzzer (GCC). It replays every
// file of the corpus folders given, then, for a given time, feeds the target inputs made by
// mutating the corpus: bit flips, byte changes, insertions, deletions, repeats, splices of two
// inputs, brackets nested around a range and the target's dictionary words. Built with the sanitizers, so a fault aborts with
// its report; the input that caused it is written first to "crash-<hash>" in the working folder.
//
//   <target> [-seconds=N] [-seed=N] [-max_len=N] CORPUS_DIR_OR_FILE...
//
// The target is the libFuzzer entry point, so the same sources also link with -fsanitize=fuzzer.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz_target.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The input being run, kept where a fault handler can write it out.
const Bytes* current_input = nullptr;

uint64_t fnv1a(const Bytes& bytes) {
  uint64_t hash = 1469598103934665603ull;
  for (uint8_t byte : bytes) hash = (hash ^ byte) * 1099511628211ull;
  return hash;
}

void write_crash_input() {
  if (current_input == nullptr) return;
  char name[64];
  std::snprintf(name, sizeof name, "crash-%016llx", static_cast<unsigned long long>(fnv1a(*current_input)));
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  const ssize_t ignored = ::write(fd, current_input->data(), current_input->size());
  (void)ignored;
  ::close(fd);
  const char note[] = "fuzz driver: the input was written to ";
  (void)!::write(2, note, sizeof note - 1);
  (void)!::write(2, name, std::strlen(name));
  (void)!::write(2, "\n", 1);
}

// The sanitizers report, then abort: the input is saved on the way out.
void on_abort(int signal) {
  write_crash_input();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

struct sigaction segv_before {};

// A fault the sanitizers did not catch first, a stack overflow above all: the input is saved,
// then the fault goes to whoever handled it before (the sanitizers' report) as the faulting
// instruction runs again.
void on_segv(int) {
  write_crash_input();
  ::sigaction(SIGSEGV, &segv_before, nullptr);
}

// Installs the handlers. A stack overflow leaves no stack to handle it on, so the fault handler
// runs on an alternate stack: the sanitizers' own where they set one (they do for each thread),
// otherwise one of the driver's.
void install_fault_handlers() {
  std::signal(SIGABRT, on_abort);
  stack_t current {};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    static std::vector<char> alternate(256 * 1024);
    stack_t mine {};
    mine.ss_sp = alternate.data();
    mine.ss_size = alternate.size();
    ::sigaltstack(&mine, nullptr);
  }
  struct sigaction action {};
  action.sa_handler = on_segv;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGSEGV, &action, &segv_before);
}

void run_one(const Bytes& input) {
  current_input = &input;
  LLVMFuzzerTestOneInput(input.data(), input.size());
  current_input = nullptr;
}

class Mutator {
 public:
  Mutator(uint64_t seed, std::size_t max_len) : random_(seed), max_len_(max_len) {
    for (const char* word : kelvado_fuzz_dictionary()) dictionary_.emplace_back(word);
  }

  Bytes mutate(const std::vector<Bytes>& corpus) {
    Bytes input = corpus.empty() ? Bytes{} : corpus[pick(corpus.size())];
    const int steps = 1 + static_cast<int>(pick(6));
    for (int i = 0; i < steps; ++i) step(input, corpus);
    if (input.size() > max_len_) input.resize(max_len_);
    return input;
  }

 private:
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

  void step(Bytes& input, const std::vector<Bytes>& corpus) {
    static const uint8_t kInteresting[] = {0, 1, 0x7f, 0x80, 0xff, '"', '\\', '{', '}', '[', ']', ',', ':', '0', '-', '.', 'e'};
    switch (pick(9)) {
      case 0:  // flip a bit
        if (!input.empty()) input[pick(input.size())] ^= static_cast<uint8_t>(1u << pick(8));
        break;
      case 1:  // set a byte to a telling value
        if (!input.empty()) input[pick(input.size())] = kInteresting[pick(sizeof kInteresting)];
        break;
      case 2:  // insert a random byte
        input.insert(input.begin() + pick(input.size() + 1), static_cast<uint8_t>(pick(256)));
        break;
      case 3: {  // delete a range
        if (input.empty()) break;
        const std::size_t at = pick(input.size());
        const std::size_t length = 1 + pick(std::min<std::size_t>(16, input.size() - at));
        input.erase(input.begin() + at, input.begin() + at + length);
        break;
      }
      case 4: {  // repeat a range
        if (input.empty()) break;
        const std::size_t at = pick(input.size());
        const std::size_t length = 1 + pick(std::min<std::size_t>(32, input.size() - at));
        const Bytes range(input.begin() + at, input.begin() + at + length);
        input.insert(input.begin() + pick(input.size() + 1), range.begin(), range.end());
        break;
      }
      case 5: {  // splice in a piece of another input
        if (corpus.empty()) break;
        const Bytes& other = corpus[pick(corpus.size())];
        if (other.empty()) break;
        const std::size_t at = pick(other.size());
        const std::size_t length = 1 + pick(other.size() - at);
        const std::size_t to = pick(input.size() + 1);
        const std::size_t replaced = pick(input.size() - to + 1);
        input.erase(input.begin() + to, input.begin() + to + replaced);
        input.insert(input.begin() + to, other.begin() + at, other.begin() + at + length);
        break;
      }
      case 6: {  // a dictionary word
        if (dictionary_.empty()) break;
        const std::string& word = dictionary_[pick(dictionary_.size())];
        input.insert(input.begin() + pick(input.size() + 1), word.begin(), word.end());
        break;
      }
      case 7: {  // wrap a range in brackets, around the depths where readers' limits lie
        const std::size_t at = pick(input.size() + 1);
        const std::size_t length = pick(input.size() - at + 1);
        const std::size_t kDepths[] = {1, 2, 127, 128, 129, 1000};
        const std::size_t depth = kDepths[pick(std::size(kDepths))];
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at + length), depth, ']');
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), depth, '[');
        break;
      }
      default: {  // change a number in the text
        if (input.empty()) break;
        const std::size_t at = pick(input.size());
        const char* kNumbers[] = {"0", "-1", "4294967296", "9223372036854775808", "1e309", "-0", "2147483648", "65535"};
        const std::string number = kNumbers[pick(std::size(kNumbers))];
        input.insert(input.begin() + at, number.begin(), number.end());
        break;
      }
    }
  }

  std::mt19937_64 random_;
  std::size_t max_len_;
  std::vector<std::string> dictionary_;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0;
  uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::size_t max_len = 4096;
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("-seconds=")) {
      seconds = std::atof(arg.c_str() + 9);
    } else if (arg.starts_with("-seed=")) {
      seed = std::strtoull(arg.c_str() + 6, nullptr, 10);
    } else if (arg.starts_with("-max_len=")) {
      max_len = std::strtoull(arg.c_str() + 9, nullptr, 10);
    } else if (arg.starts_with("-")) {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return 2;
    } else {
      inputs.emplace_back(arg);
    }
  }
  install_fault_handlers();

  std::vector<Bytes> corpus;
  for (const auto& input : inputs) {
    std::error_code error;
    if (std::filesystem::is_directory(input, error)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::directory_iterator(input)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& file : files) corpus.push_back(read_file(file));
    } else if (std::filesystem::is_regular_file(input, error)) {
      corpus.push_back(read_file(input));
    } else {
      std::fprintf(stderr, "no such corpus: %s\n", input.c_str());
      return 2;
    }
  }
  if (corpus.empty()) {
    std::fprintf(stderr, "empty corpus\n");
    return 2;
  }
  for (const Bytes& input : corpus) run_one(input);
  std::fprintf(stderr, "replayed %zu inputs\n", corpus.size());
  if (seconds <= 0) return 0;

  Mutator mutator(seed, max_len);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 64; ++i, ++runs) run_one(mutator.mutate(corpus));
  }
  std::fprintf(stderr, "ran %llu mutated inputs in %.0f s (seed %llu)\n", static_cast<unsigned long long>(runs),
               seconds, static_cast<unsigned long long>(seed));
  return 0;
}
