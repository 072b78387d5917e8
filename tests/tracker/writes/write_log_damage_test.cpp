// A write log that a start finds damaged: the records it can still read are taken in, the file
// is kept aside under its own name with ".corrupt-<seconds>", the user is told (a line on
// standard error and the set-aside notice), and no fold removes it. The last record that a crash
// cut is the one loss that is not damage: dropped alone, without a word.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "shell/runtime.h"
#include "tracker/writes/notion_writes.h"
#include "tracker/writes/write_log.h"
#include "tracker/writes/write_queue_file.h"
#include "shell/data_folder.h"
#include "support/tracker_fixture.h"

namespace kelvado {
namespace {

using testing::file_text;

constexpr int kRecords = 4;

QueuedUpdate logged_update(int i) {
  QueuedUpdate item;
  // Longer than 512 bytes each: a block of zeros in one record leaves its neighbours whole.
  item.update = PendingUpdate{"page-" + std::to_string(i), "2024-05-01T11:00:00+00:00", "End " + std::string(600, 'x'),
                              "Status", "status", "Done"};
  item.write_id = 10 + static_cast<std::uint64_t>(i);
  item.order = 10 + static_cast<std::uint64_t>(i);
  return item;
}

// The log of the version before, whose checksum covered the record alone (FNV-1a, 64 bits).
std::string frame_of_earlier_version(const std::string& record) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : record) hash = (hash ^ c) * 1099511628211ull;
  char header[48];
  std::snprintf(header, sizeof header, "%zu %llx\n", record.size(), static_cast<unsigned long long>(hash));
  return header + record + "\n";
}

std::vector<std::string> pages_of(const std::vector<WriteRow>& rows) {
  std::vector<std::string> pages;
  for (const WriteRow& row : rows) pages.push_back(row.update.page_id);
  return pages;
}

std::vector<std::string> pages(std::initializer_list<int> numbers) {
  std::vector<std::string> names;
  for (int i : numbers) names.push_back("page-" + std::to_string(i));
  return names;
}

TEST(DamagedWriteLog, WhatCanBeReadIsTakenInAndTheLogIsKeptAsideAndSaid) {
  // The log of an earlier session as this version writes it, and where each frame begins.
  std::string whole;
  std::vector<std::size_t> frame_at;
  {
    testing::TempDir scratch;
    auto folder = DataFolder::open(scratch.path());
    ASSERT_TRUE(folder) << folder.error().text;
    auto log = WriteLog::create(**folder, 1);
    ASSERT_TRUE(log) << log.error();
    for (int i = 1; i <= kRecords; ++i) {
      frame_at.push_back((*log)->bytes());
      ASSERT_TRUE((*log)->append(update_record(logged_update(i))));
    }
    whole = file_text(scratch.path() / write_log_file_name(1));
  }
  const std::size_t second = frame_at[1];
  const std::size_t second_body = whole.find('\n', second) + 1;
  auto changed = [&](const std::function<void(std::string&)>& change) {
    std::string text = whole;
    change(text);
    return text;
  };
  std::string earlier_version;
  for (int i = 1; i <= kRecords; ++i) earlier_version += frame_of_earlier_version(update_record(logged_update(i)));

  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> kept;
    bool said;
  };
  const Case cases[] = {
      {"the last record cut by a crash", whole.substr(0, whole.size() - 100), pages({1, 2, 3}), false},
      {"the last header cut by a crash", whole.substr(0, frame_at[3] + 3), pages({1, 2, 3}), false},
      {"the last record cut, zeros after it", whole.substr(0, whole.size() - 100) + std::string(4096, '\0'),
       pages({1, 2, 3}), false},
      {"a log of the version before", earlier_version, pages({1, 2, 3, 4}), false},
      {"a length digit flipped", changed([&](std::string& t) { t[second] = t[second] == '9' ? '8' : '9'; }),
       pages({1, 3, 4}), true},
      {"a header's line end flipped", changed([&](std::string& t) { t[second_body - 1] = ' '; }), pages({1, 3, 4}),
       true},
      {"a byte of a record flipped", changed([&](std::string& t) { t[second_body + 20] ^= 0x20; }), pages({1, 3, 4}),
       true},
      {"the last record's byte flipped, its frame whole",
       changed([&](std::string& t) { t[frame_at[3] + 60] ^= 0x20; }), pages({1, 2, 3}), true},
      {"512 zero bytes in the middle", changed([&](std::string& t) { t.replace(second + 40, 512, 512, '\0'); }),
       pages({1, 3, 4}), true},
      {"garbage", "not a log at all\n" + std::string(100, '#'), {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir data;
    std::filesystem::create_directories(data.path());
    const auto log_path = data.path() / write_log_file_name(1);
    std::ofstream(log_path, std::ios::binary) << c.text;
    testing::TestApp program{{.data_dir = data.path()}};
    ::testing::internal::CaptureStderr();
    testing::keep_queues(program);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(pages_of(testing::write_rows(program, WriteKind::Update)), c.kept) << errors;

    const auto aside = program.app->set_aside_files();
    if (!c.said) {
      EXPECT_TRUE(aside.empty());
      EXPECT_EQ(errors.find(write_log_file_name(1)), std::string::npos) << errors;
      continue;
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].file_name, write_log_file_name(1));
    EXPECT_TRUE(aside[0].kept_as.starts_with(write_log_file_name(1) + ".corrupt-")) << aside[0].kept_as;
    EXPECT_NE(errors.find("write log " + write_log_file_name(1) + " was damaged"), std::string::npos) << errors;
    EXPECT_NE(errors.find("kept it as " + aside[0].kept_as), std::string::npos) << errors;
    // The kept copy is the log as it was found, and a fold into a new snapshot leaves it there
    // while the records read from it are in the snapshot.
    block_on(program.app->runtime(), write_queue_file_now(program.app->state()->time_tracker));
    EXPECT_EQ(file_text(data.path() / aside[0].kept_as), c.text);
    const auto snapshot = testing::read_json_file(data.path() / std::string(kWriteQueueFileName));
    std::vector<std::string> in_snapshot;
    for (const auto& item : queued_updates_from_json(snapshot["pending_updates"])) {
      in_snapshot.push_back(item.update.page_id);
    }
    EXPECT_EQ(in_snapshot, c.kept);
  }
}

// The reader on its own: after damage it finds the next whole frame wherever it begins.
TEST(DamagedWriteLog, ReadingGoesOnAtTheNextWholeFrame) {
  testing::TempDir folder;
  auto opened = DataFolder::open(folder.path());
  ASSERT_TRUE(opened) << opened.error().text;
  {
    auto log = WriteLog::create(**opened, 3);
    ASSERT_TRUE(log) << log.error();
    for (const char* record : {"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}) ASSERT_TRUE((*log)->append(record));
  }
  const std::string whole = file_text(folder.path() / write_log_file_name(3));
  const std::size_t second = whole.find('\n', whole.find('\n') + 1) + 1;
  const std::size_t third = whole.find('\n', whole.find('\n', second) + 1) + 1;
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> records;
    std::uint64_t damaged;
  };
  const Case cases[] = {
      {"whole", whole, {"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}, 0},
      {"bytes put before the first frame", "xx" + whole, {"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}, 2},
      // The second frame loses its line end and the third its first byte: both are lost, and
      // nothing after them is whole.
      {"two frames run together", whole.substr(0, third - 1) + whole.substr(third + 1), {"{\"a\":1}"},
       whole.size() - 2 - second},
      {"the middle frame gone but its first bytes", whole.substr(0, second + 3) + whole.substr(third),
       {"{\"a\":1}", "{\"c\":3}"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WriteLogContents contents = read_write_log_text(c.text);
    EXPECT_EQ(contents.records, c.records);
    EXPECT_EQ(contents.damaged_bytes, c.damaged);
  }
}

}  // namespace
}  // namespace kelvado
