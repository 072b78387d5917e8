// A power cut at any moment: a start on what the disk kept (each file as last synced, under the
// names the folder last synced; whatever was not synced lost) finds every command that had
// answered before the cut.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/runtime.h"
#include "tracker/writes/notion_writes.h"
#include "shell/data_folder.h"
#include "support/test_disk.h"
#include "support/tracker_fixture.h"

namespace kelvado {
namespace {

using testing::FakeReply;
using testing::FolderImage;
using testing::TrackerTest;

enum class Step { Start, Pause, Resume, Stop, Fold };

// The runs that the first `answered` steps of `steps` leave, by description: whether each has an
// end (paused or stopped). Notion is down, so every run's creation waits in the table.
std::map<std::string, bool> runs_after(const std::vector<Step>& steps, std::size_t answered) {
  std::map<std::string, bool> runs;
  std::string current;
  for (std::size_t i = 0; i < answered && i < steps.size(); ++i) {
    switch (steps[i]) {
      case Step::Start:
        current = "run " + std::to_string(runs.size() + 1);
        runs[current] = false;
        break;
      case Step::Pause:
      case Step::Stop:
        runs[current] = true;
        break;
      case Step::Resume:
        runs[current] = false;
        break;
      case Step::Fold:
        break;
    }
  }
  return runs;
}

// Runs `steps` against a program whose disk keeps only what was synced, and returns every image a
// cut could leave, each with how many steps had answered when it was taken: one after each sync
// that changed what lasts, and one right after each step answered.
std::map<FolderImage, std::size_t> cuts_of(const std::vector<Step>& steps) {
  testing::FakeNotionServer server;
  TrackerTest::add_time_database(server);
  server.reply_always("POST", "/v1/pages", FakeReply::json(503, testing::notion_error(503, "service_unavailable")));
  server.reply_always("PATCH", "*", FakeReply::json(503, testing::notion_error(503, "service_unavailable")));
  testing::TestApp program{{.notion_base_url = server.base_url()}};
  std::filesystem::create_directories(program.data_dir());
  std::mutex mutex;
  std::map<FolderImage, std::size_t> cuts;
  std::atomic<std::size_t> answered{0};
  const auto keep = [&](const FolderImage& image, std::size_t count) {
    std::lock_guard lock(mutex);
    auto [at, added] = cuts.emplace(image, count);
    if (!added) at->second = std::max(at->second, count);
  };
  testing::TestDisk disk(program.data_dir());
  disk.on_lasting_change([&](const FolderImage& image) { keep(image, answered.load()); });
  testing::keep_queues(program);
  std::size_t runs = 0;
  for (Step step : steps) {
    bool ok = true;
    switch (step) {
      case Step::Start:
        ok = static_cast<bool>(program.invoke(
            "timer_start", TrackerTest::start_args({{"description", "run " + std::to_string(++runs)}})));
        break;
      case Step::Pause: ok = static_cast<bool>(program.invoke("timer_pause", TrackerTest::end_args())); break;
      case Step::Resume: ok = static_cast<bool>(program.invoke("timer_resume", TrackerTest::end_args())); break;
      case Step::Stop: ok = static_cast<bool>(program.invoke("timer_stop", TrackerTest::end_args())); break;
      case Step::Fold: block_on(program.app->runtime(), write_queue_file_now(program.app->state()->time_tracker)); break;
    }
    EXPECT_TRUE(ok) << "step " << answered.load() + 1;
    keep(disk.after_power_cut(), ++answered);
  }
  disk.on_lasting_change(nullptr);
  return cuts;
}

// Each cut, started again: its table holds every command that had answered, and at most the one
// under way besides (its record may be synced before it answers).
TEST(PowerCut, EveryCommandThatAnsweredIsKept) {
  using enum Step;
  const std::vector<std::vector<Step>> sequences = {
      {Start, Stop, Start, Stop},
      {Start, Pause, Resume, Pause, Stop},
      {Start, Fold, Pause, Fold, Resume, Stop, Fold, Start, Stop},
      {Start, Pause, Stop, Start, Pause, Resume},
  };
  for (std::size_t s = 0; s < sequences.size(); ++s) {
    SCOPED_TRACE("sequence " + std::to_string(s + 1));
    const auto& steps = sequences[s];
    const auto cuts = cuts_of(steps);
    EXPECT_GE(cuts.size(), steps.size()) << "a cut after each answer at least";
    for (const auto& [image, answered] : cuts) {
      SCOPED_TRACE("cut after " + std::to_string(answered) + " answered steps");
      const auto found = testing::runs_found_on(image);
      const auto kept = runs_after(steps, answered);
      const auto with_next = runs_after(steps, answered + 1);
      EXPECT_TRUE(found == kept || found == with_next) << [&] {
        std::string text = "found:";
        for (const auto& [run, ended] : found) text += " " + run + (ended ? " (ended)" : " (running)");
        text += "\nexpected:";
        for (const auto& [run, ended] : kept) text += " " + run + (ended ? " (ended)" : " (running)");
        return text;
      }();
    }
  }
}

// The folders that the first start makes, above the data folder too, are synced in the folder
// they are made in: a cut right after the start does not take them away with what they hold.
TEST(PowerCut, TheFoldersAFirstStartMakesAreSyncedWhereTheyAreMade) {
  testing::TempDir base;
  const auto top = base.path().parent_path();
  const auto config = top / ".config";
  const auto dir = config / "deeper" / "com.ostrel.kelvado";
  testing::TestDisk disk(top);
  auto opened = DataFolder::open(dir);
  ASSERT_TRUE(opened) << opened.error().text;
  for (const auto& parent : {top, config, config / "deeper"}) EXPECT_TRUE(disk.folder_synced(parent)) << parent;
}

}  // namespace
}  // namespace kelvado
