// pending_writes.json as the program meets it at start: the queue store opens it (or sets it
// aside), the tracker takes in the queued writes it holds and writes the queues back. What is
// written reads back as the same queues, survives a new start unchanged, and is private.
#include <optional>
#include <fstream>
#include <iterator>

#include "fuzz_app.h"
#include "fuzz_check.h"
#include "fuzz_target.h"
#include "notion/notion_service.h"
#include "shell/runtime.h"
#include "tracker/writes/notion_writes.h"
#include "tracker/time_tracker.h"
#include "tracker/writes/write_queue_file.h"
#include "shell/store.h"

using nlohmann::json;

const std::vector<const char*>& kelvado_fuzz_dictionary() {
  static const std::vector<const char*> words = {
      "\"pending_creates\":", "\"pending_updates\":", "\"entry\":", "\"end\":", "\"maybe_made\":",
      "\"title\":", "\"database_id\":", "\"start_time\":", "\"task\":", "\"id\":", "\"page_id\":",
      "\"end_time\":", "\"status_prop\":", "\"status_value\":", "\"2026-01-01T00:00:00Z\"", "null", "true",
      "[]", "{}", "[[[[[[[[", "]]]]]]]]", "\xef\xbb\xbf", "\"\\ud800\""};
  return words;
}

namespace {

// The queue file's text as one start of the program leaves it: loaded, then written back at once.
std::string load_and_write_back(const std::filesystem::path& file) {
  auto app = kelvado::fuzz::start();
  auto store = app->store_open(kelvado::kWriteQueueFileName);
  FUZZ_CHECK(store.has_value());  // a regular file always opens, set aside when it is no store
  // Only its overall limit is read: nothing here talks to Notion.
  static const auto notion = std::make_shared<kelvado::NotionService>("http://127.0.0.1:9", kelvado::HttpClientOptions{});
  auto tracker = kelvado::new_time_tracker();
  kelvado::block_on(app->runtime(), kelvado::TimeTracker::keep_queues_in(app, notion, tracker));
  kelvado::block_on(app->runtime(), kelvado::write_queue_file_now(tracker));
  FUZZ_CHECK((*store)->save().has_value());
  app->shutdown();
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto file = kelvado::fuzz::write_only_file(kelvado::kWriteQueueFileName, data, size);
  const std::string text = load_and_write_back(file);
  const json held = json::parse(text, nullptr, false);
  FUZZ_CHECK(held.is_object() && held.contains("pending_creates") && held.contains("pending_updates"));
  // Exactly the text of the queues it reads back as, and the same after another start.
  // The snapshot names the first log it lacks when the program keeps a log beside it.
  std::optional<std::uint64_t> log;
  if (held.contains("log") && held["log"].is_number_unsigned()) log = held["log"].get<std::uint64_t>();
  FUZZ_CHECK(kelvado::queue_file_text(kelvado::queued_creates_from_json(held["pending_creates"]),
                                      kelvado::queued_updates_from_json(held["pending_updates"]), log) == text);
  // Another start holds the same queues; only the number of the log it keeps beside them moves on.
  json again = json::parse(load_and_write_back(file), nullptr, false);
  json before = held;
  again.erase("log");
  before.erase("log");
  FUZZ_CHECK(again == before);
  FUZZ_CHECK(kelvado::fuzz::files_are_private());
  return 0;
}
