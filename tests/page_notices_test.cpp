// The notices the core sends apart from Notion's errors: the data files set aside at start and
// the refused write that waits, each as an event of its own, and what "notices_load" answers a
// page that loads or is shown after the core said it.
#include <gtest/gtest.h>

#include <fstream>

#include "lib/headless_application.h"
#include "lib/set_aside_notice.h"
#include "services/write_notices.h"
#include "support/test_app.h"

namespace kelvado {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json notices_of(HeadlessApplication& application) {
  auto reply = application.invoke("notices_load");
  EXPECT_TRUE(reply) << reply.error();
  return reply ? json::parse(*reply) : json();
}

TEST(PageNotices, DataFilesSetAsideAtStartAreToldByNameWithTheirKeptCopies) {
  HeadlessApplication application;
  std::filesystem::create_directories(application.data_dir());
  std::ofstream(application.settings_file()) << "{\"notion_api_token\": \"secret_abc\",";  // cut short
  std::ofstream(application.data_dir() / "pending_writes.json") << "[1, 2]";               // not an object
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(application.start());
  (void)::testing::internal::GetCapturedStderr();

  const auto told = application.shell()->events_named(kDataFilesSetAsideEvent);
  ASSERT_EQ(told.size(), 1u);
  const json& files = told[0].payload;
  ASSERT_TRUE(files.is_array()) << told[0].payload_json;
  ASSERT_EQ(files.size(), 2u) << told[0].payload_json;
  const std::string names[] = {"settings.json", "pending_writes.json"};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(files[i]["file"], names[i]);
    const std::string kept = files[i]["kept_as"].get<std::string>();
    EXPECT_TRUE(kept.starts_with(names[i] + ".corrupt-")) << kept;
    EXPECT_TRUE(std::filesystem::is_regular_file(application.data_dir() / kept)) << kept;
    EXPECT_EQ(files[i].size(), 2u) << files[i].dump();
  }
  // Apart from Notion's errors: nothing about the files goes as a sync error.
  EXPECT_TRUE(application.shell()->events_named(kSyncErrorEvent).empty());

  // A page that loads later, or asks again, hears the same.
  const json notices = notices_of(application);
  EXPECT_EQ(notices, json({{"data_files_set_aside", files}, {"refused_write", nullptr}}));
}

TEST(PageNotices, ReadableDataFilesTellNothing) {
  HeadlessApplication application;
  application.write_settings_file({{"language", "de"}});
  ASSERT_TRUE(application.start());
  EXPECT_TRUE(application.shell()->events_named(kDataFilesSetAsideEvent).empty());
  EXPECT_EQ(notices_of(application), json({{"data_files_set_aside", json::array()}, {"refused_write", nullptr}}));
}

// What the tracker hands over each time the newest refused write changes: one event for each
// change, the latest kept for notices_load, none once nothing is refused.
TEST(PageNotices, TheRefusedWriteThatWaitsIsKeptAndToldAtEachChange) {
  testing::TestApp program;
  auto answered = [&] { return program.invoke_ok("notices_load")["refused_write"]; };
  EXPECT_EQ(answered(), nullptr);

  const std::string long_error = "Update failed: " + std::string(10'000, 'x');
  const std::optional<std::string> steps[] = {"Update failed: Could not find page", "Update failed: Could not find page",
                                              long_error, std::nullopt, std::nullopt};
  for (const auto& step : steps) tell_pages_of_refused_writes(*program.app, step);

  const auto told = program.shell->events_named(kRefusedWritesEvent);
  ASSERT_EQ(told.size(), 3u) << "a repeated state is not told again";
  EXPECT_EQ(told[0].payload, json({{"error", "Update failed: Could not find page"}}));
  const std::string cut = told[1].payload["error"].get<std::string>();
  EXPECT_TRUE(cut.starts_with("Update failed: xxx")) << cut.substr(0, 40);
  EXPECT_LT(cut.size(), long_error.size()) << "the pages get a few KiB of a long body";
  EXPECT_TRUE(cut.ends_with("…"));
  EXPECT_EQ(told[2].payload, nullptr);
  EXPECT_EQ(answered(), nullptr);

  tell_pages_of_refused_writes(*program.app, "Notion API error: Done is not a valid option");
  EXPECT_EQ(answered(), json({{"error", "Notion API error: Done is not a valid option"}}));
  // None of it is a sync error: the pages tell a waiting refusal from a passing failure by the event.
  EXPECT_TRUE(program.shell->events_named(kSyncErrorEvent).empty());
}

}  // namespace
}  // namespace kelvado
