// Memory around large Notion replies: the resident size before a reply, once the reply has been
// read and dropped, and two seconds later, for a reply within the 16 MiB limit and one far
// above it (refused as too large). The fake server runs in the same process, so its copies of
// the reply show in the figures while it sends them.
//
//   large_reply [MiB of the accepted reply, default 12] [MiB of the refused one, default 40]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "notion/notion_pace.h"
#include "notion/notion_service.h"
#include "shell/runtime.h"
#include "support/fake_notion_server.h"

namespace {

using namespace std::chrono_literals;
using kelvado::testing::FakeNotionServer;
using kelvado::testing::FakeReply;

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0, pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return static_cast<double>(pages_resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A query reply of about `mib` MiB: pages with a title, as the task list reads them.
std::string query_reply(double mib) {
  const std::size_t size = static_cast<std::size_t>(mib * 1024 * 1024);
  std::string text;
  text.reserve(size + 512);
  text += R"({"object":"list","results":[)";
  for (int i = 0; text.size() < size; ++i) {
    if (i > 0) text += ',';
    const std::string n = std::to_string(i);
    text += R"({"object":"page","id":"page-)" + n +
            R"(","parent":{"type":"database_id","database_id":"db-big"},"properties":{"Name":{"type":"title","title":[{"plain_text":"Task )" +
            n + R"("}]}}})";
  }
  text += "]}";
  return text;
}

void measure(kelvado::Runtime& runtime, kelvado::NotionService& notion, FakeNotionServer& server, double mib) {
  server.reply("POST", "/v1/databases/db-big/query", FakeReply::text(200, query_reply(mib), "application/json"));
  const double before = resident_mib();
  const auto started = std::chrono::steady_clock::now();
  auto tasks = kelvado::block_on(runtime, notion.query_recent_pages("db-big"));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::string outcome = tasks ? std::to_string(tasks->size()) + " tasks read" : "refused: " + tasks.error();
  tasks = {};
  const double after = resident_mib();
  std::this_thread::sleep_for(2s);
  const double later = resident_mib();
  std::printf("reply of %.0f MiB: %s in %.2f s\n  resident before %.1f MiB, after reading %.1f MiB, 2 s later %.1f MiB\n",
              mib, outcome.substr(0, 120).c_str(), seconds, before, after, later);
}

}  // namespace

int main(int argc, char** argv) {
  // The fake Notion server takes any pace.
  kelvado::set_default_notion_pace(kelvado::kUnpacedNotion);
  const double accepted = argc > 1 ? std::atof(argv[1]) : 12.0;
  const double refused = argc > 2 ? std::atof(argv[2]) : 40.0;
  FakeNotionServer server;
  kelvado::Runtime runtime(4);
  kelvado::NotionService notion(server.base_url());
  std::printf("resident at start %.1f MiB\n", resident_mib());
  measure(runtime, notion, server, accepted);
  measure(runtime, notion, server, refused);
  return 0;
}
