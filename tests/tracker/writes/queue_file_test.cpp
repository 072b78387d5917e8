// The queue file itself: its text, a file that cannot be written is reported and tried again,
// and saving stays linear however many items a replay settles.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "common/json_parse.h"
#include "common/json_text.h"
#include "common/rfc3339.h"
#include "notion/notion_service.h"
#include "shell/runtime.h"
#include "tracker/writes/notion_writes.h"
#include "tracker/writes/write_notices.h"
#include "tracker/writes/write_log.h"
#include "tracker/writes/write_queue_file.h"
#include "shell/data_folder.h"
#include "support/tracker_fixture.h"

namespace kelvado {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeReply;
using testing::TrackerTest;

// A creation with every member that the file keeps set.
PendingCreate entry_with_every_member() {
  // The values go in by position, so their order must follow the members' declaration order. The
  // two nullopt in the mapping belong to members that have no key in the text expected by the
  // layout test below.
  return PendingCreate{"Writing", "Notes", NotionTask{"task-1", "One"},
                       EntryMapping{"db-1", "Start", std::nullopt, "Task", "Person", "user-1", "Status", "select",
                                    "Running", std::nullopt},
                       "2024-05-01T10:00:00.5+00:00"};
}

// The file as earlier versions wrote it and read it: every member present, null when unset,
// keys in byte order, laid out as the store lays out its files; a creation's first sending that
// may have made its page is the one member added since.
TEST(QueueFile, TextHoldsEveryMemberInTheLayoutOfEarlierFiles) {
  // Between them, the full and the bare item of each kind show every key of the expected text both
  // set and unset. The end keeps an empty page_id because the creation has no page yet, and it is
  // written as "" rather than null.
  QueuedCreate full;
  full.entry = entry_with_every_member();
  full.end = PendingUpdate{"", "2024-05-01T11:00:00+00:00", "End", "Status", "select", "Done"};
  full.maybe_made = true;
  // Times held as time points are formatted anew: .25Z comes out as .250+00:00, and a whole
  // second, as in first_sent_at, gets no fraction at all. The entry's start_time is a plain string
  // and keeps its spelling, .5 included.
  full.sent_at = parse_rfc3339("2024-05-01T11:00:01.25Z");
  full.first_sent_at = parse_rfc3339("2024-05-01T10:00:02Z");
  full.refused = "Could not find property";
  QueuedCreate bare;
  bare.entry.title = "Plain";
  bare.entry.mapping.database_id = "db-2";
  bare.entry.start_time = "2024-05-01T12:00:00+00:00";
  QueuedUpdate full_update;
  // The last value is archive. The end of the creation above leaves it out and is written with
  // false, so both values occur in the expected text.
  full_update.update = PendingUpdate{"page-1", "2024-05-01T13:00:00+00:00", "End", "Status", "status", "Done", true};
  full_update.sent_at = parse_rfc3339("2024-05-01T13:00:00Z");
  full_update.refused = "Archived";
  full_update.not_before = parse_rfc3339("2024-05-01T13:02:00Z");
  full_update.unsettled_until = parse_rfc3339("2024-05-01T13:03:00Z");
  QueuedUpdate bare_update;
  bare_update.update.page_id = "page-2";

  // Empty queues still give both arrays, each closed on its own line, and no line break after the
  // last brace. No log number is passed and no item has a write_id here, and the text has no key
  // for either.
  EXPECT_EQ(queue_file_text({}, {}), "{\n  \"pending_creates\": [],\n  \"pending_updates\": []\n}");
  EXPECT_EQ(queue_file_text({full, bare}, {full_update, bare_update}), R"({
  "pending_creates": [
    {
      "end": {
        "archive": false,
        "end_time": "2024-05-01T11:00:00+00:00",
        "end_time_prop": "End",
        "page_id": "",
        "status_prop": "Status",
        "status_prop_type": "select",
        "status_value": "Done"
      },
      "entry": {
        "database_id": "db-1",
        "description": "Notes",
        "person_id": "user-1",
        "person_prop": "Person",
        "start_time": "2024-05-01T10:00:00.5+00:00",
        "start_time_prop": "Start",
        "status_prop": "Status",
        "status_prop_type": "select",
        "status_running": "Running",
        "task": {
          "id": "task-1",
          "title": "One"
        },
        "task_prop": "Task",
        "title": "Writing"
      },
      "first_sent_at": "2024-05-01T10:00:02+00:00",
      "maybe_made": true,
      "refused": "Could not find property",
      "sent_at": "2024-05-01T11:00:01.250+00:00"
    },
    {
      "end": null,
      "entry": {
        "database_id": "db-2",
        "description": null,
        "person_id": null,
        "person_prop": null,
        "start_time": "2024-05-01T12:00:00+00:00",
        "start_time_prop": null,
        "status_prop": null,
        "status_prop_type": null,
        "status_running": null,
        "task": null,
        "task_prop": null,
        "title": "Plain"
      },
      "first_sent_at": null,
      "maybe_made": false,
      "refused": null,
      "sent_at": null
    }
  ],
  "pending_updates": [
    {
      "archive": true,
      "end_time": "2024-05-01T13:00:00+00:00",
      "end_time_prop": "End",
      "not_before": "2024-05-01T13:02:00+00:00",
      "page_id": "page-1",
      "refused": "Archived",
      "sent_at": "2024-05-01T13:00:00+00:00",
      "status_prop": "Status",
      "status_prop_type": "status",
      "status_value": "Done",
      "unsettled_until": "2024-05-01T13:03:00+00:00"
    },
    {
      "archive": false,
      "end_time": null,
      "end_time_prop": null,
      "not_before": null,
      "page_id": "page-2",
      "refused": null,
      "sent_at": null,
      "status_prop": null,
      "status_prop_type": null,
      "status_value": null
    }
  ]
})");
}

// Whatever the texts hold, the file is byte for byte what the store writes for the same value
// (json_to_pretty, its escaping included), and reads back as the same queues.
TEST(QueueFile, TextOfAnyTextsIsTheStoresOwnAndReadsBack) {
  // The text goes into every string member of an item, and read_back is what each of them must
  // hold after the round trip. The two differ only for broken UTF-8.
  struct Case {
    const char* name;
    std::string text;
    std::string read_back;
  };
  // In the last case the literals are split because b is a hex digit: written in one piece, \xFFb
  // would be read as a single escape. The stray byte FF and the unfinished sequence C3 each come
  // back as one U+FFFD, the bytes EF BF BD.
  const Case cases[] = {
      {"empty", "", ""},
      {"quotes and backslashes", "say \"hi\" \\ C:\\temp", "say \"hi\" \\ C:\\temp"},
      {"line breaks and controls", "a\nb\r\tc\b\f\x01\x1f\x7f", "a\nb\r\tc\b\f\x01\x1f\x7f"},
      {"non-ASCII", "Zeit f\xC3\xBCr Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "Zeit f\xC3\xBCr Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"broken UTF-8", "a\xFF" "b\xC3", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueuedCreate create;
    // Filling each string member, rather than one sample, shows a member that is written without
    // escaping or read back from another member's key as soon as the text or the comparison
    // differs.
    create.entry = PendingCreate{c.text, c.text, NotionTask{c.text, c.text},
                                 creation_mapping({c.text, c.text, c.text, c.text, c.text, c.text, c.text, c.text,
                                                   c.text, c.text}),
                                 c.text};
    // The string after the archive flag is a member that the layout test leaves unset and that has
    // no key there. Set here, it must survive the round trip as well.
    create.end = PendingUpdate{c.text, c.text, c.text, c.text, c.text, c.text, false, c.text};
    create.refused = c.text;
    // The fraction has nine digits, and the value read back is compared with this parsed one, so
    // the file must keep every digit that parse_rfc3339 kept.
    create.sent_at = parse_rfc3339("2024-05-01T11:00:00.123456789Z");
    QueuedUpdate update;
    update.update = PendingUpdate{c.text, c.text, c.text, c.text, c.text, c.text, true, c.text};
    update.refused = c.text;
    update.not_before = parse_rfc3339("2024-05-01T11:02:00Z");
    update.unsettled_until = parse_rfc3339("2024-05-01T11:03:00Z");

    // Each item goes in twice, which brings the separator between items into the text. The checks
    // below look at the second one, which is read only after a whole item before it.
    const std::string text = queue_file_text({create, create}, {update, update});
    auto parsed = parse_json_text(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(json_to_pretty(*parsed), text);

    const std::string& r = c.read_back;
    const auto creates = queued_creates_from_json((*parsed)["pending_creates"]);
    ASSERT_EQ(creates.size(), 2u);
    const EntryMapping mapped = creation_mapping({r, r, r, r, r, r, r, r, r, r});
    EXPECT_EQ(creates[1].entry, (PendingCreate{r, r, NotionTask{r, r}, mapped, r}));
    EXPECT_EQ(creates[1].end, (PendingUpdate{r, r, r, r, r, r, false, r}));
    EXPECT_EQ(creates[1].refused, r);
    EXPECT_EQ(creates[1].sent_at, create.sent_at);
    // A sent_at does not imply maybe_made: the flag was never set, so it must be read back as
    // false although the time is there.
    EXPECT_FALSE(creates[1].maybe_made);
    const auto updates = queued_updates_from_json((*parsed)["pending_updates"]);
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[1].update, (PendingUpdate{r, r, r, r, r, r, true, r}));
    EXPECT_EQ(updates[1].refused, r);
    // The update never got a sent_at. The null in the file must come back as unset, not as some
    // default time.
    EXPECT_EQ(updates[1].sent_at, std::nullopt);
    EXPECT_EQ(updates[1].not_before, update.not_before);
    EXPECT_EQ(updates[1].unsettled_until, update.unsettled_until);
  }
}

// Joins the chunks in their order into one vector, so that a snapshot read in pieces can be
// compared directly with the vector that the whole-value readers return.
template <typename Item>
std::vector<Item> flat(const ItemChunks<Item>& chunks) {
  std::vector<Item> items;
  for (const auto& chunk : chunks.chunks) items.insert(items.end(), chunk.begin(), chunk.end());
  return items;
}

// The start reads the file item by item, never as one value: it reads each item as the whole
// value reads it, drops what that drops, and takes a member named twice by its last value.
TEST(QueueFile, ReadingItemByItemGivesWhatTheWholeValueGives) {
  QueuedCreate create;
  create.entry = entry_with_every_member();
  create.end = PendingUpdate{"", "2024-05-01T11:00:00+00:00", "End", "Status", "select", "Done"};
  create.sent_at = parse_rfc3339("2024-05-01T11:00:01.25Z");
  create.write_id = 7;
  QueuedUpdate update;
  update.update = PendingUpdate{"page-1", "2024-05-01T13:00:00+00:00", "End", "Status", "status", "Done", true};
  update.not_before = parse_rfc3339("2024-05-01T13:02:00Z");
  update.write_id = 8;
  update.order = 3;
  // The same creation stands in the file twice with the same write_id, and the case below expects
  // two items: reading does not merge rows by id. The 12 is the log number, which the snapshot
  // must return as its log.
  const std::string file = queue_file_text({create, create}, {update}, 12);
  // Past one chunk of items, in the file's order.
  std::vector<QueuedUpdate> many;
  for (int i = 0; i < 9000; ++i) {
    QueuedUpdate item = update;
    item.update.page_id = "page-" + std::to_string(i);
    many.push_back(std::move(item));
  }
  // A complete file on one line, for the cases that nest it inside another value: the keys in it
  // must then not be taken for the file's own.
  const std::string one = json_to_compact(json::parse(queue_file_text({create}, {update})));
  // These two items name only a few members. The others are missing altogether, not null as in a
  // file that queue_file_text writes.
  const std::string bare_update = R"({"page_id": "page-9"})";
  const std::string entry = R"({"entry": {"title": "t", "database_id": "db", "start_time": "s"}})";
  // The counts are written out by hand besides the comparison with the whole-value readers, so a
  // mistake that both ways of reading share still shows.
  struct Case {
    const char* name;
    std::string text;
    std::size_t creates, updates;
  };
  // Of the eight creations that "items that cannot be read" lists, only the plain entry is kept.
  // Of its five updates two are kept: the bare one, and the last, whose page_id is good although
  // its order is negative and its archive is a string. In "named twice" the second list replaces
  // the first instead of adding to it, giving one update and log 4. When the second value is no
  // array, the first list is not brought back.
  const Case cases[] = {
      {"as written", file, 2, 1},
      {"long", queue_file_text({}, many), 0, 9000},
      {"older, bare items", "{\"pending_updates\": [" + bare_update + "], \"pending_creates\": [" + entry + "]}", 1, 1},
      {"items that cannot be read",
       "{\"pending_creates\": [1, \"x\", null, [" + entry + "], {\"entry\": 5}, {\"entry\": {\"title\": 1}}, " + entry +
           ", {}], \"pending_updates\": [true, {\"page_id\": 5}, [[" + bare_update + "]], " + bare_update +
           ", {\"page_id\": \"p\", \"sent_at\": \"1900-01-01T00:00:00Z\", \"order\": -1, \"archive\": \"x\"}]}",
       1, 2},
      {"arrays that are not", R"({"pending_creates": {"a": )" + entry + R"(}, "pending_updates": "x", "log": "3"})", 0, 0},
      {"named twice", "{\"pending_updates\": [" + bare_update + ", " + bare_update + "], \"log\": 1, \"pending_updates\": [" +
           bare_update + "], \"log\": 4}", 0, 1},
      {"named twice, last not an array", "{\"pending_updates\": [" + bare_update + "], \"pending_updates\": 5}", 0, 0},
      {"other members", "{\"x\": {\"pending_updates\": [" + bare_update + "]}, \"y\": [[" + one + "]]}", 0, 0},
      {"an empty object", "{}", 0, 0},
      {"no object", "[" + one + "]", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This is the reference for the reader under test. When a key occurs twice, nlohmann's parser
    // keeps the last value, which is the rule the item-by-item reader has to match.
    const json value = json::parse(c.text);
    const QueueSnapshot read = read_queue_snapshot(c.text);
    const auto creates = flat(read.creates);
    const auto updates = flat(read.updates);
    EXPECT_EQ(creates.size(), c.creates);
    EXPECT_EQ(updates.size(), c.updates);
    // A top-level array has no members to look up, and json::value would throw on it. The counts
    // above have already shown that nothing was read, so only the missing log number is left to
    // check.
    if (!value.is_object()) {
      EXPECT_EQ(read.log, std::nullopt);
      continue;
    }
    // A missing key is passed on as null, and the whole-value readers must turn that into an empty
    // queue, as in the case of the empty object.
    EXPECT_EQ(creates, queued_creates_from_json(value.value("pending_creates", json())));
    EXPECT_EQ(updates, queued_updates_from_json(value.value("pending_updates", json())));
    const json log = value.value("log", json());
    // Only an unsigned number counts as a log number: 12 in the first case is returned, while the
    // string "3" and a missing member both give nullopt.
    EXPECT_EQ(read.log, log.is_number_unsigned() ? std::optional(log.get<std::uint64_t>()) : std::nullopt);
  }
}

// A long file taken in at start, alone and with a log after it: every row, in the file's order,
// and the log's changes on top of them.
TEST(QueueFile, ALongFileIsTakenInWholeInItsOrderWithItsLogAfterIt) {
  constexpr int kUpdates = 9000;  // a few chunks of items
  std::vector<QueuedUpdate> updates;
  for (int i = 0; i < kUpdates; ++i) {
    QueuedUpdate item;
    item.update = PendingUpdate{"page-" + std::to_string(i), "2024-05-01T11:00:00+00:00", "End", "Status", "status", "Done"};
    // Ids start at 10, above the creation's 1, so page-i has the id 10 + i. The log records below
    // rely on this to name their rows, and the highest id is 9009.
    item.write_id = 10 + i;
    item.order = 10 + i;
    updates.push_back(std::move(item));
  }
  QueuedCreate create;
  create.entry.title = "From the file";
  create.entry.mapping.database_id = "db-1";
  create.entry.start_time = "2024-05-01T10:00:00+00:00";
  create.write_id = 1;
  for (const bool with_log : {false, true}) {
    SCOPED_TRACE(with_log ? "with a log" : "the file alone");
    testing::TempDir folder;
    std::filesystem::create_directories(folder.path());
    // The file names log number 5, and the log below is created under the same number, which ties
    // the two together. The stream is a temporary that closes at the end of this statement, so the
    // file is complete before anything opens it.
    std::ofstream(folder.path() / std::string(kWriteQueueFileName)) << queue_file_text({create}, updates, 5);
    std::vector<std::string> pages;
    for (const auto& item : updates) pages.push_back(item.update.page_id);
    std::vector<std::string> titles = {"From the file"};
    if (with_log) {
      // The folder handle and the log go out of scope with this block, before the program under
      // test opens the same folder.
      auto data = DataFolder::open(folder.path());
      ASSERT_TRUE(data);
      auto log = WriteLog::create(**data, 5);
      ASSERT_TRUE(log) << log.error();
      // The copy keeps the write_id 8010, so its record changes the row that the file gave instead
      // of adding one.
      QueuedUpdate changed = updates[8000];
      changed.update.status_value = "Running";
      QueuedCreate made = create;
      made.entry.title = "Logged";
      // An id that no row of the file has: this record adds a creation, which comes after the one
      // from the file.
      made.write_id = 20000;
      // One record of each kind: 10 + 4500 is the id of page-4500, which goes; page-8000 gets
      // another status; and a new creation arrives.
      for (const std::string& record : {gone_record(10 + 4500), update_record(changed), create_record(made)}) {
        ASSERT_TRUE((*log)->append(record));
      }
      ASSERT_TRUE((*log)->sync());
      pages.erase(pages.begin() + 4500);
      titles.push_back("Logged");
    }
    testing::TestApp program{{.data_dir = folder.path()}};
    testing::keep_queues(program);

    const auto rows = testing::write_rows(program, WriteKind::Update);
    std::vector<std::string> taken;
    for (const auto& row : rows) taken.push_back(row.update.page_id);
    EXPECT_EQ(taken, pages);
    // The comparison above lets the test go on when it fails, so this one has to stop it before
    // rows is indexed.
    ASSERT_EQ(rows.size(), pages.size());
    // With page-4500 gone, every later row moves up by one, so page-8000 is found at 7999 and
    // shows the status from the log. Without a log it stays at 8000 with the status from the file.
    EXPECT_EQ(rows[with_log ? 7999 : 8000].update.status_value, with_log ? "Running" : "Done");
    EXPECT_EQ(rows.back().update, updates.back().update);
    std::vector<std::string> made;
    for (const auto& row : testing::write_rows(program, WriteKind::Creation)) made.push_back(row.entry.title);
    EXPECT_EQ(made, titles);
  }
}

// Whatever stands in the file's place, the user hears once that the writes waiting in the
// queues would not outlive the program, with the cause; once the place is free again, the next
// change of the queues is saved.
TEST(QueueFile, AFileThatCannotBeWrittenIsReportedOnceAndTriedAgain) {
  // block puts something in the file's place before the program starts, and free clears that place
  // again while the program is running.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> block;
    std::function<void(const std::filesystem::path&)> free;
  };
  const auto remove = [](const std::filesystem::path& file) { std::filesystem::remove_all(file); };
  // A plain blocking open of a FIFO for writing waits until somebody reads from it, so that case
  // would show a writer that hangs as well as one that fails without a notice.
  const Case cases[] = {
      {"a folder", [](const std::filesystem::path& file) { std::filesystem::create_directory(file); }, remove},
      {"a FIFO", [](const std::filesystem::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, remove},
      {"a read-only file",
       [](const std::filesystem::path& file) {
         // The content is a valid file without items and mode 0400 still allows reading, so only
         // saving is blocked. The temporary stream has closed before the mode changes.
         std::ofstream(file) << "{}";
         ::chmod(file.c_str(), 0400);
       },
       [](const std::filesystem::path& file) { ::chmod(file.c_str(), 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeNotionServer server;
    TrackerTest::add_time_database(server);
    // Every creation is refused with a 429, so it stays queued and there is something to save.
    // Each refusal also raises a sync error, which must stay apart from the notice about the file.
    server.reply_always("POST", "/v1/pages", FakeReply::json(429, testing::notion_error(429, "rate_limited")));
    testing::TempDir folder;
    const auto file = folder.path() / std::string(kWriteQueueFileName);
    std::filesystem::create_directories(folder.path());
    c.block(file);
    testing::TestApp program{{.notion_base_url = server.base_url(), .data_dir = folder.path()}};
    testing::keep_queues(program);

    // Each run's creation fails and waits in the queue, which cannot be saved.
    for (int run = 0; run < 2; ++run) {
      // Two runs change the queue twice, with several save intervals after each. Without the
      // pauses both changes could fall into a single attempt to save, and one notice would prove
      // nothing about repeated failures.
      ASSERT_TRUE(program.invoke("timer_start", TrackerTest::start_args({{"description", "run " + std::to_string(run)}})));
      ASSERT_TRUE(program.invoke("timer_stop", TrackerTest::end_args()));
      std::this_thread::sleep_for(kQueueSaveInterval * 3);  // the writer tries the file again meanwhile
    }
    ASSERT_TRUE(testing::eventually([&] {
      return !program.shell->events_named(kQueueFileFailedEvent).empty() &&
             program.shell->events_named(kSyncErrorEvent).size() >= 2;
    }));
    // The file's failure is its own notice, with the cause; Notion's errors stay Notion's.
    const auto about_the_file = program.shell->events_named(kQueueFileFailedEvent);
    // The wait above only asks for at least one notice, since events arrive at their own pace. The
    // exact count is checked here, after the failed saves of both runs.
    ASSERT_EQ(about_the_file.size(), 1u);
    ASSERT_TRUE(about_the_file[0].payload.is_object()) << about_the_file[0].payload_json;
    EXPECT_EQ(about_the_file[0].payload.size(), 1u) << about_the_file[0].payload_json;
    EXPECT_NE(about_the_file[0].payload["error"].get<std::string>().find(kWriteQueueFileName), std::string::npos)
        << about_the_file[0].payload_json;
    const auto errors = program.shell->events_named(kSyncErrorEvent);
    ASSERT_EQ(errors.size(), 2u) << "the two creations";
    for (const auto& event : errors) {
      EXPECT_EQ(event.payload["error"].get<std::string>().find(kWriteQueueFileName), std::string::npos) << event.payload_json;
    }

    c.free(file);
    ASSERT_TRUE(program.invoke("timer_start", TrackerTest::start_args({{"description", "run 2"}})));
    ASSERT_TRUE(program.invoke("timer_stop", TrackerTest::end_args()));
    // Three creations are expected, not one: the first save that succeeds must also hold runs 0
    // and 1, which could not be saved earlier. The file may be read at a moment when it is no
    // usable object, so its shape is checked before its members.
    ASSERT_TRUE(testing::eventually([&] {
      const json kept = testing::read_json_file(file);
      return kept.is_object() && kept.contains("pending_creates") && kept["pending_creates"].size() == 3;
    })) << testing::read_json_file(file).dump(2);
  }
}

// A replay that settles many queued updates writes the file a few times a second, not once for
// each of them: its cost grows with the queue, not with its square.
TEST(QueueFile, SavingIsOneSnapshotPerBatchOfChanges) {
  testing::FakeNotionServer server;
  TrackerTest::add_time_database(server);
  testing::TempDir folder;
  constexpr int kUpdates = 2000;
  std::vector<QueuedUpdate> updates;
  for (int i = 0; i < kUpdates; ++i) {
    const std::string id = "page-" + std::to_string(i);
    // Each update needs its page on the server, or its write could not go through and the queue
    // would never become empty.
    server.add_page({{"id", id}, {"parent", {{"database_id", "db-1"}}}, {"properties", json::object()}});
    QueuedUpdate item;
    item.update = PendingUpdate{id, "2024-05-01T11:00:00+00:00", "End", "Status", "status", "Done"};
    updates.push_back(std::move(item));
  }
  std::filesystem::create_directories(folder.path());
  std::ofstream(folder.path() / std::string(kWriteQueueFileName))
      << queue_file_text({}, updates);

  testing::TestApp program{{.notion_base_url = server.base_url(), .data_dir = folder.path()}};
  testing::keep_queues(program);
  auto tracker = program.app->state()->time_tracker;
  // The counter is read before and after the replay and only the difference counts, so files
  // written during the start do not use up the allowance.
  auto snapshots = [&] { return block_on(program.app->runtime(), TimeTracker::write_figures(tracker)).file_writes; };
  const auto before = snapshots();
  const auto from = std::chrono::steady_clock::now();
  // The replay is followed by a wait of up to 30 s for the writes themselves. The time is taken
  // only after both, because the allowance below grows with it.
  ASSERT_TRUE(block_on(program.app->runtime(),
                       TimeTracker::replay_queues(program.app, program.app->state()->notion_service, tracker)));
  ASSERT_TRUE(block_on(program.app->runtime(), TimeTracker::wait_for_writes(tracker, 30s)));
  const auto took = std::chrono::steady_clock::now() - from;
  // The last batch's snapshot follows within a save interval or so; on a loaded machine later.
  json kept;
  EXPECT_TRUE(testing::eventually([&] {
    kept = testing::read_json_file(folder.path() / std::string(kWriteQueueFileName));
    return kept.is_object() && kept.contains("pending_updates") && kept["pending_updates"].empty();
  })) << (kept.is_object() ? kept["pending_updates"].size() : 0) << " updates still in the file";
  // A replay that sent an update twice would show here as a second request for the first page.
  EXPECT_EQ(server.requests_to("PATCH", "/v1/pages/page-0").size(), 1u);
  // The division gives the number of save intervals that fit into the replay, and 3 more are
  // allowed for its edges, such as the last snapshot, which comes after the time was taken. A
  // replay lasting ten intervals may write the file 13 times, where one write per update would
  // make 2000.
  EXPECT_LE(snapshots() - before, static_cast<uint64_t>(took / kQueueSaveInterval) + 3)
      << "replayed " << kUpdates << " updates in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms";
}

}  // namespace
}  // namespace kelvado
