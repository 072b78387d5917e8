// The Notion service against the fake Notion server: request headers, the exact bodies of page
// creation and update, their error texts and diagnostic lines, and the database readers.
#include "notion/notion_service.h"
#include "shell/runtime.h"
#include "tracker/writes/notion_writes.h"

#include <gtest/gtest.h>

#include "common/rfc3339.h"
#include "notion/notion_readers.h"
#include "support/fake_notion_server.h"
#include "support/nested_json.h"

namespace kelvado {
namespace {

using nlohmann::json;
using testing::FakeNotionServer;
using testing::FakeReply;
using testing::RecordedRequest;

// Written exactly as the service sends it, whole seconds with a "+00:00" offset, so the expected
// bodies below can hold the same text literally.
constexpr const char* kStart = "2024-05-01T08:00:00+00:00";

// Each test gets its own fake server and a service pointed at it, so canned replies and recorded
// requests never leak from one test into the next. Tests set a reply, run a task to its end with
// run(), then read back what the server recorded.
class NotionServiceTest : public ::testing::Test {
 protected:
  // "secret" is the token that the later checks for "Bearer secret" count on.
  NotionServiceTest() : service(server.base_url()) { service.set_token("secret"); }

  template <typename T>
  T run(Task<T> task) {
    // Blocks the test's thread until the task has finished, so the requests it awaited are already
    // recorded when the next statement looks at the server.
    return block_on(runtime, std::move(task));
  }

  // The one request that reached `method` `path`.
  RecordedRequest only_request(std::string_view method, std::string_view path) {
    auto requests = server.requests_to(method, path);
    // A wrong count is a non-fatal failure, because a helper that returns a value cannot use
    // ASSERT. The test goes on, which is why the next step must cope with an empty list.
    EXPECT_EQ(requests.size(), 1u) << method << " " << path;
    // Calling front() on an empty vector would be undefined behaviour, so a missing request gives
    // a default one instead.
    return requests.empty() ? RecordedRequest{} : requests.front();
  }

  // Answers the title look-up of "db1" with a title property called `name`.
  void title_property_is(const std::string& name) {
    // The reply holds just what the title look-up needs: a property whose "type" is "title". Its
    // key is the name under which a creation must then send the title.
    server.reply_always("GET", "/v1/databases/db1",
                        FakeReply::json(200, {{"object", "database"}, {"properties", {{name, {{"type", "title"}}}}}}));
  }

  Runtime runtime{2};
  // Must stay declared above service: members are built in declaration order, and the constructor
  // passes server.base_url() to the service. Destruction runs the other way, so the service goes
  // before the server it talks to.
  FakeNotionServer server;
  NotionService service;
};

// The smallest entry the body tests build on. It has a start time but no start property, person,
// task or status, so by itself it sends a title and nothing else; each case then sets the fields
// it is about.
PendingCreate entry_in_db1() {
  PendingCreate entry;
  entry.title = "Writing";
  entry.mapping.database_id = "db1";
  entry.start_time = kStart;
  return entry;
}

TEST_F(NotionServiceTest, TokenIsTrimmedAndEveryRequestCarriesTheThreeHeaders) {
  // The trailing U+00A0 is a no-break space, two bytes in UTF-8. Trimming by ASCII white space
  // alone would leave it in the token and so in the Authorization header.
  service.set_token(" \t tok-1\n\u00a0");
  EXPECT_EQ(service.token(), "tok-1");
  HttpRequest request = service.request("GET", "http://x/v1/users");
  // Compared as a whole vector, so the order of the headers counts, and an added header fails the
  // test as much as a missing one.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Authorization", "Bearer tok-1"}, {"Content-Type", "application/json"}, {"Notion-Version", "2022-06-28"}};
  EXPECT_EQ(request.headers, expected);
  // A request starts without a body; that is different from having an empty one.
  EXPECT_FALSE(request.body);

  service.set_token(" \r\n ");
  EXPECT_EQ(service.token(), "");
  // A blank token does not drop the header or stop the request from being built: it goes out as
  // "Bearer " with nothing after it.
  EXPECT_EQ(service.request("GET", "http://x").headers.front().second, "Bearer ");
}

TEST_F(NotionServiceTest, MethodTextSelectsPostAndPatchExactlyElseGet) {
  // The match is on the whole text and its exact case. "post" and "Patch" fail on case, "PATCHY"
  // shows that a prefix is not enough, and "PUT" is no exception although it is a real HTTP
  // method.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"POST", "POST"}, {"PATCH", "PATCH"}, {"post", "GET"},  {"Patch", "GET"},
      {"PUT", "GET"},   {"", "GET"},        {"PATCHY", "GET"}, {"GET", "GET"}};
  for (const auto& [text, method] : cases) EXPECT_EQ(service.request(text, "http://x").method, method) << text;
}

TEST_F(NotionServiceTest, CreateEntryBodies) {
  // Differs from the "user-1" that other cases set, so the body shows whether the person came from
  // the mapping or from the bot's owner.
  server.set_bot_owner("owner-7");
  struct Case {
    std::string name;
    std::function<void(PendingCreate&)> change;
    std::string properties;  // the expected "properties" member, compact, in byte order
    // Whether the creation must ask /users/me. That extra request is expected just where a person
    // property is set without a person id.
    bool asks_owner = false;
  };
  // The title member that each case shares. It stands under "Name" because no title property is
  // set up for db1 in this test.
  const std::string title = R"("Name":{"title":[{"text":{"content":"Writing"}}]})";
  // The expected texts have their keys in byte order because nlohmann::json keeps object members
  // sorted. In "everything" that gives Name, Project, Start, State, Who, whatever order the
  // service set them in.
  const std::vector<Case> cases = {
      {"title only", [](PendingCreate&) {}, "{" + title + "}"},
      {"everything",
       [](PendingCreate& e) {
         e.mapping.start_time_prop = "Start";
         e.mapping.task_prop = "Project";
         // The task's title "Book" must not show up in the body: a relation is sent by page id
         // alone.
         e.task = NotionTask{"task-1", "Book"};
         e.mapping.person_prop = "Who";
         e.mapping.person_id = "user-1";
         e.mapping.status_prop = "State";
         e.mapping.status_running = "Running";
       },
       R"({"Name":{"title":[{"text":{"content":"Writing"}}]},"Project":{"relation":[{"id":"task-1"}]},)"
       R"("Start":{"date":{"start":"2024-05-01T08:00:00+00:00"}},"State":{"status":{"name":"Running"}},)"
       R"("Who":{"people":[{"id":"user-1","object":"user"}]}})"},
      {"select status",
       [](PendingCreate& e) {
         e.mapping.status_prop = "State";
         // Exactly "select" chooses the {"select":{"name":...}} shape. An unset type, as in the
         // case before, gives the status shape.
         e.mapping.status_prop_type = "select";
         e.mapping.status_running = "On";
       },
       "{" + title + R"(,"State":{"select":{"name":"On"}}})"},
      {"other letter case is a status",
       [](PendingCreate& e) {
         e.mapping.status_prop = "State";
         // With a capital S this is not "select", so the value goes out as a status.
         e.mapping.status_prop_type = "Select";
         e.mapping.status_running = "On";
       },
       "{" + title + R"(,"State":{"status":{"name":"On"}}})"},
      {"empty running value",
       [](PendingCreate& e) {
         e.mapping.status_prop = "State";
         // An empty value leaves the status property out altogether; it is not sent with an empty
         // name.
         e.mapping.status_running = "";
       },
       "{" + title + "}"},
      {"empty person id asks for the owner",
       [](PendingCreate& e) {
         e.mapping.person_prop = "Who";
         // Empty counts the same as unset here: the person property is still wanted, so the id is
         // looked up.
         e.mapping.person_id = "";
       },
       "{" + title + R"(,"Who":{"people":[{"id":"owner-7","object":"user"}]}})", true},
      {"no person property",
       [](PendingCreate& e) { e.mapping.person_id = "user-1"; },
       "{" + title + "}"},
      {"task without relation property", [](PendingCreate& e) { e.task = NotionTask{"task-1", "Book"}; },
       "{" + title + "}"},
      {"relation property without task", [](PendingCreate& e) { e.mapping.task_prop = "Project"; }, "{" + title + "}"},
      {"empty start property name", [](PendingCreate& e) { e.mapping.start_time_prop = ""; },
       R"({"":{"date":{"start":"2024-05-01T08:00:00+00:00"}},)" + title + "}"},
      {"status replaces the start on the same property",
       [](PendingCreate& e) {
         // Both values are stored under the key "S" and an object holds a key once, so the one
         // written later stays. The status must therefore be set after the start.
         e.mapping.start_time_prop = "S";
         e.mapping.status_prop = "S";
         e.mapping.status_running = "Running";
       },
       "{" + title + R"(,"S":{"status":{"name":"Running"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // only_request() expects exactly one match, so the requests of the case before have to go
    // first.
    server.clear_requests();
    // A fresh entry for each case, or the mapping fields set by one case would carry over into the
    // next.
    PendingCreate entry = entry_in_db1();
    c.change(entry);
    ::testing::internal::CaptureStdout();
    auto created = run(service.create_entry(entry));
    // Taken before the first ASSERT: a failed ASSERT returns from the test at once, and a capture
    // left open would break the next one, since GoogleTest allows one stdout capture at a time.
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(created) << created.error().text;
    EXPECT_FALSE(created->empty());
    const RecordedRequest post = only_request("POST", "/v1/pages");
    // Compares the raw bytes and not parsed JSON, so the compact form and the key order are
    // checked as well.
    EXPECT_EQ(post.body, R"({"parent":{"database_id":"db1"},"properties":)" + c.properties + "}");
    EXPECT_EQ(server.requests_to("GET", "/v1/users/me").size(), c.asks_owner ? 1u : 0u);
    // The log shows the body indented by two spaces while the wire carries it compact. Just the
    // head is compared, up to the opening of "properties", which is the same in each case.
    EXPECT_NE(printed.find("[notion] Creating entry with body: {\n  \"parent\": {\n    \"database_id\": \"db1\"\n  },\n"
                           "  \"properties\": {\n"),
              std::string::npos)
        << printed;
  }
}

TEST_F(NotionServiceTest, CreateEntryUsesTheDatabasesTitleProperty) {
  title_property_is("Task");
  auto created = run(service.create_entry(entry_in_db1()));
  ASSERT_TRUE(created) << created.error().text;
  // The creation sends one property here, so the first key is the title's. A service that ignored
  // the database's answer would have used "Name".
  EXPECT_EQ(only_request("POST", "/v1/pages").json->at("properties").begin().key(), "Task");
  EXPECT_EQ(only_request("GET", "/v1/databases/db1").header("Authorization"), "Bearer secret");
}

// The failure carries the status of Notion's answer, or none when no usable answer came back;
// an accepted creation whose reply cannot be read may have made the page.
TEST_F(NotionServiceTest, CreateEntryReplies) {
  struct Case {
    FakeReply reply;
    NotionResult<std::string> expected;
  };
  // maybe_done tells the caller that the page may exist in spite of the failure. It is false
  // unless a case says otherwise.
  const auto failure = [](std::string text, std::optional<int> status, bool maybe_done = false) {
    return std::unexpected(NotionFailure{std::move(text), status, maybe_done});
  };
  // An accepted reply without a usable id fails with no status and maybe_done set, even when the
  // id is there but is a number. A refusal keeps its status; of those listed, 500, 502, 503 and
  // 504 leave open whether the page was made, while 400, 409, 429 and 501 do not.
  const std::vector<Case> cases = {
      {FakeReply::json(200, {{"id", "page-9"}, {"object", "page"}}), "page-9"},
      {FakeReply::json(201, {{"id", "page-10"}}), "page-10"},
      {FakeReply::json(200, {{"id", 12}}), failure("No page ID in response", std::nullopt, true)},
      {FakeReply::json(200, {{"object", "page"}}), failure("No page ID in response", std::nullopt, true)},
      {FakeReply::text(200, "<html>ok</html>"), failure("error decoding response body", std::nullopt, true)},
      {FakeReply::text(400, R"({"code":"validation_error"})"),
       failure(R"(Notion API error: {"code":"validation_error"})", 400)},
      // A gateway or an overloaded Notion may answer so after making the page; the other
      // statuses come before any work is done.
      {FakeReply::text(500, ""), failure("Notion API error: ", 500, true)},
      {FakeReply::text(502, "bad gateway"), failure("Notion API error: bad gateway", 502, true)},
      {FakeReply::text(504, ""), failure("Notion API error: ", 504, true)},
      {FakeReply::text(501, ""), failure("Notion API error: ", 501)},
      {FakeReply::text(409, "conflict"), failure("Notion API error: conflict", 409)},
      {FakeReply::text(429, "slow down"), failure("Notion API error: slow down", 429)},
      // The status line arrived, the body broke off: the status still decides, the body is empty.
      {FakeReply::cut(503), failure("Notion API error: ", 503, true)},
  };
  for (const Case& c : cases) {
    server.reply("POST", "/v1/pages", c.reply);
    EXPECT_EQ(run(service.create_entry(entry_in_db1())), c.expected);
  }
  // A broken-off 200 has its own check because the client's error text goes on with details after
  // the URL, so just its start can be compared. Unlike the cut 503 above, no status is reported:
  // the acceptance is known but the page id is lost.
  server.reply("POST", "/v1/pages", FakeReply::cut(200));
  auto cut = run(service.create_entry(entry_in_db1()));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().text.starts_with("error sending request for url (" + server.base_url() + "/pages)"))
      << cut.error().text;
  EXPECT_EQ(cut.error().status, std::nullopt);
  EXPECT_TRUE(cut.error().maybe_done);
}

TEST_F(NotionServiceTest, CreateEntryTransportFailureIsTheClientsText) {
  // The drop is set for the creation's POST and not for the database read before it, so the
  // failure comes from the request that can make a page.
  server.reply_always("POST", "/v1/pages", FakeReply::drop());
  auto created = run(service.create_entry(entry_in_db1()));
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().text.starts_with("error sending request for url (" + server.base_url() + "/pages)"))
      << created.error().text;
  EXPECT_EQ(created.error().status, std::nullopt);
  EXPECT_TRUE(created.error().maybe_done) << "the request went out before the connection dropped";

  // The test counts on nothing listening at that local port, so that the connection is refused
  // before any request is sent. This is the counterpart of the drop above: the same kind of
  // failure without a status, but with no doubt about a page.
  NotionService unreachable("http://127.0.0.1:9/v1");
  auto refused = run(unreachable.create_entry(entry_in_db1()));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().maybe_done) << "nothing was sent, so nothing can have been made";
}

TEST_F(NotionServiceTest, ResolveBotOwnerLines) {
  struct Case {
    FakeReply reply;
    std::optional<std::string> expected;
    std::vector<std::string> lines;  // each must appear in the output, in order
  };
  // A bot owned by the workspace has no user in its owner, so there is no person to name. The
  // warning then prints the bot's own id, or "?" when the reply has none.
  const json workspace_bot = {{"object", "user"}, {"id", "bot-1"}, {"bot", {{"owner", {{"type", "workspace"}}}}}};
  const json user_bot = {{"id", "bot-2"}, {"bot", {{"owner", {{"type", "user"}, {"user", {{"id", "u-5"}}}}}}}};
  const json no_id = {{"bot", json::object()}};
  // The HTTP status plays no part in these results: the 401 body is read like a 200 one and leads
  // to the same warning. A reply that cannot be read, or none at all, gives no owner and prints
  // nothing.
  const std::vector<Case> cases = {
      {FakeReply::json(200, user_bot), "u-5",
       {"[notion] /users/me response: {\"bot\":{\"owner\":{\"type\":\"user\",\"user\":{\"id\":\"u-5\"}}},\"id\":\"bot-2\"}\n",
        "[notion] Resolved bot owner user ID: u-5\n"}},
      {FakeReply::json(200, workspace_bot), std::nullopt,
       {"[notion] /users/me response: {", "[notion] WARNING: Could not resolve bot owner, bot id=bot-1\n"}},
      {FakeReply::json(401, no_id), std::nullopt, {"[notion] WARNING: Could not resolve bot owner, bot id=?\n"}},
      {FakeReply::text(200, "not json"), std::nullopt, {}},
      // Printed pretty, its indentation alone would take gigabytes: read as no JSON.
      {FakeReply::text(200, R"({"id": "bot-3", "bot": )" + testing::nested_arrays(100'000) + "}"), std::nullopt, {}},
      {FakeReply::drop(), std::nullopt, {}},
  };
  for (const Case& c : cases) {
    server.reply_always("GET", "/v1/users/me", c.reply);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run(service.resolve_bot_owner()), c.expected);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    std::size_t at = 0;
    for (const std::string& line : c.lines) {
      // Each search starts where the last match was found, so the lines must appear in the listed
      // order while other output may stand between them.
      at = printed.find(line, at);
      ASSERT_NE(at, std::string::npos) << line << "\nin:\n" << printed;
    }
    // An empty list is a stricter demand and not a missing one: the output must be empty.
    if (c.lines.empty()) {
      EXPECT_EQ(printed, "");
    }
  }
}

// A reply nested deep and megabytes long is printed compact and cut to a few KiB (between
// characters, marked): printed indented in full, a 4 MB reply nested 126 levels deep took
// half a gigabyte.
TEST_F(NotionServiceTest, ADeepUsersMeReplyIsPrintedCompactAndCut) {
  // Each round adds six bytes, so the text ends at 4,000,002 bytes. The two-byte letters make it
  // likely that a cut at a fixed byte count would land inside a character.
  std::string long_text;
  while (long_text.size() < 4'000'000) long_text += "\u00e9t\u00e9 ";  // two bytes each, then ASCII
  // The keys are already in byte order, so the reply printed again from parsed JSON starts with
  // the same text. The padding comes last, which leaves the owner and the id within the part that
  // is kept.
  const std::string reply = R"({"bot":{"owner":{"type":"workspace"}},"id":"bot-3","padding":)" +
                            testing::nested_arrays(124, "\"" + long_text + "\"") + "}";
  server.reply_always("GET", "/v1/users/me", FakeReply::text(200, reply, "application/json"));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run(service.resolve_bot_owner()), std::nullopt);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  const std::string prefix = "[notion] /users/me response: ";
  // The brackets must follow each other directly. Indented output would put a line break after the
  // first one.
  ASSERT_TRUE(printed.starts_with(prefix + R"({"bot":{"owner":{"type":"workspace"}},"id":"bot-3","padding":[[[)"))
      << printed.substr(0, 200);
  const std::string line = printed.substr(0, printed.find('\n'));
  // 4096 bytes of the reply at most, plus three for the ellipsis, which is U+2026 and takes three
  // bytes in UTF-8.
  EXPECT_LE(line.size(), prefix.size() + 4096 + 3) << "the whole reply was printed";
  EXPECT_TRUE(line.ends_with("\u2026")) << "not marked as cut";
  EXPECT_EQ(line.find("\n  "), std::string::npos);
  // The id comes from the parsed reply and not from the shortened text, so cutting the log line
  // does not affect it.
  EXPECT_NE(printed.find("[notion] WARNING: Could not resolve bot owner, bot id=bot-3\n"), std::string::npos);
  // Bounds the output as a whole: the cut line is at most 29 + 4096 + 3 = 4128 bytes, which leaves
  // room for the warning but not for a second copy of the reply.
  EXPECT_LT(printed.size(), 8192u);
}

TEST_F(NotionServiceTest, OwnerThatIsNoUserLeavesThePersonOut) {
  // With a person property but no person id the service has to ask for the owner, and the answer
  // names no user. The entry is still made, without the person.
  server.set_bot_owner(std::nullopt);
  PendingCreate entry = entry_in_db1();
  entry.mapping.person_prop = "Who";
  ASSERT_TRUE(run(service.create_entry(entry)));
  EXPECT_FALSE(only_request("POST", "/v1/pages").json->at("properties").contains("Who"));
}

TEST_F(NotionServiceTest, CreateEntryWithoutStartTimeTakesTheCurrentTime) {
  PendingCreate entry = entry_in_db1();
  entry.start_time.clear();
  entry.mapping.start_time_prop = "Start";
  // The start must lie between two readings of the clock. This lower bound also checks precision:
  // a start written more coarsely than utc_now() counts could come out earlier than this reading.
  const auto before = utc_now();
  ASSERT_TRUE(run(service.create_entry(entry)));
  const auto sent = parse_rfc3339(
      only_request("POST", "/v1/pages").json->at("properties").at("Start").at("date").at("start").get<std::string>());
  ASSERT_TRUE(sent);
  EXPECT_GE(*sent, before);
  EXPECT_LE(*sent, utc_now());
}

TEST_F(NotionServiceTest, UpdatePageBodies) {
  struct Case {
    std::string name;
    // Filled by position in the cases: page id, end time, end property, status property, status
    // type, status value. A field inserted between these would shift the values after it.
    PendingUpdate update;
    std::optional<std::string> body;  // none: no request at all
  };
  // The end property decides whether an end is written, and the end time decides what: with a time
  // it is a date, without one it is null, which clears the end when a run resumes. A time without
  // a property is dropped. The status follows the rules of a creation: exactly "select" or else a
  // status, and nothing for an empty or unset value.
  const std::vector<Case> cases = {
      {"end and status", {"p1", "2024-05-01T09:00:00+00:00", "End", "State", std::nullopt, "Done"},
       R"({"properties":{"End":{"date":{"start":"2024-05-01T09:00:00+00:00"}},"State":{"status":{"name":"Done"}}}})"},
      {"resume clears the end", {"p1", std::nullopt, "End", "State", "select", "Running"},
       R"({"properties":{"End":{"date":null},"State":{"select":{"name":"Running"}}}})"},
      {"status only", {"p1", "2024-05-01T09:00:00+00:00", std::nullopt, "State", "Select", "Done"},
       R"({"properties":{"State":{"status":{"name":"Done"}}}})"},
      {"end only, empty status", {"p1", "2024-05-01T09:00:00+00:00", "End", "State", std::nullopt, ""},
       R"({"properties":{"End":{"date":{"start":"2024-05-01T09:00:00+00:00"}}}})"},
      {"end only, no status value", {"p1", "2024-05-01T09:00:00+00:00", "End", "State", std::nullopt, std::nullopt},
       R"({"properties":{"End":{"date":{"start":"2024-05-01T09:00:00+00:00"}}}})"},
      {"status replaces the end on the same property", {"p1", "2024-05-01T09:00:00+00:00", "X", "X", std::nullopt, "Done"},
       R"({"properties":{"X":{"status":{"name":"Done"}}}})"},
      {"nothing to write", {"p1", "2024-05-01T09:00:00+00:00", std::nullopt, std::nullopt, std::nullopt, "Done"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    server.reply_always("PATCH", "/v1/pages/p1", FakeReply::json(200, {{"object", "page"}}));
    auto updated = run(service.update_page(c.update));
    EXPECT_TRUE(updated) << updated.error().text;
    if (!c.body) {
      // Looks at all requests, not just PATCH: an update with nothing to write succeeds without
      // contacting Notion.
      EXPECT_TRUE(server.requests().empty());
      continue;
    }
    const RecordedRequest patch = only_request("PATCH", "/v1/pages/p1");
    EXPECT_EQ(patch.body, *c.body);
    EXPECT_EQ(patch.header("Authorization"), "Bearer secret");
  }
}

TEST_F(NotionServiceTest, UpdatePageReplies) {
  // No end time, so this asks to clear the end. The space in the id is there on purpose, to show
  // that the id is escaped before it goes into the path.
  const PendingUpdate update{"p 1", std::nullopt, "End", std::nullopt, std::nullopt, std::nullopt};
  const std::string path = "/v1/pages/p%201";
  // An update needs nothing from the reply, so an accepting status is enough. A creation fails on
  // the same reply because it has to read the page id.
  server.reply("PATCH", path, FakeReply::text(200, "not json"));
  EXPECT_TRUE(run(service.update_page(update)));
  server.reply("PATCH", path, FakeReply::cut(200));
  EXPECT_TRUE(run(service.update_page(update))) << "an accepted update whose reply broke off";
  server.reply("PATCH", path, FakeReply::text(404, R"({"code":"object_not_found"})"));
  EXPECT_EQ(run(service.update_page(update)),
            NotionResult<void>(std::unexpected(NotionFailure{R"(Update failed: {"code":"object_not_found"})", 404})));
  // The status line decides even when the body breaks off; the text after "Update failed: " is
  // then empty.
  server.reply("PATCH", path, FakeReply::cut(404));
  EXPECT_EQ(run(service.update_page(update)),
            NotionResult<void>(std::unexpected(NotionFailure{"Update failed: ", 404})));
  server.reply_always("PATCH", path, FakeReply::drop());
  auto dropped = run(service.update_page(update));
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().text.starts_with("error sending request for url (")) << dropped.error().text;
  EXPECT_EQ(dropped.error().status, std::nullopt);

  // Moving to the trash a page that is gone already has nothing left to do; other refusals stay.
  PendingUpdate archive;
  archive.page_id = "p 1";
  // This flag alone turns the 404 from a failure into a success. The same reply to the plain
  // update above was reported as an error.
  archive.archive = true;
  server.reply("PATCH", path, FakeReply::text(404, R"({"code":"object_not_found"})"));
  EXPECT_TRUE(run(service.update_page(archive)));
  // A 403 means that the page may still be there, so the request to trash it has not been
  // fulfilled and the failure must reach the caller.
  server.reply("PATCH", path, FakeReply::text(403, R"({"code":"restricted_resource"})"));
  EXPECT_EQ(run(service.update_page(archive)),
            NotionResult<void>(std::unexpected(NotionFailure{R"(Update failed: {"code":"restricted_resource"})", 403})));
}

TEST_F(NotionServiceTest, TitlePropertyName) {
  struct Case {
    FakeReply reply;
    std::string expected;
  };
  // With two title properties the first in byte order wins, and capitals sort before small
  // letters: "Zeta" comes before "alpha". When no title can be read the answer is "Name", even
  // after a dropped connection, because this method has no way to report a failure.
  const std::vector<Case> cases = {
      {FakeReply::json(200, {{"properties", {{"Task", {{"type", "title"}}}, {"Date", {{"type", "date"}}}}}}), "Task"},
      {FakeReply::json(200, {{"properties", {{"alpha", {{"type", "title"}}}, {"Zeta", {{"type", "title"}}}}}}), "Zeta"},
      {FakeReply::json(200, {{"properties", {{"Date", {{"type", "date"}}}}}}), "Name"},
      {FakeReply::json(404, {{"object", "error"}, {"status", 404}}), "Name"},
      {FakeReply::text(200, "<html>"), "Name"},
      {FakeReply::drop(), "Name"},
  };
  for (const Case& c : cases) {
    server.reply_always("GET", "/v1/databases/db1", c.reply);
    EXPECT_EQ(run(service.title_property_name("db1")), c.expected);
  }
}

// A creation does not guess its title property when the database read fails for a passing
// reason: under "Name" Notion would refuse the page of a database whose title is named
// otherwise. A read that answers keeps the fallback.
TEST_F(NotionServiceTest, ACreationFailsAsRetryableWhenTheDatabaseReadFailsForAPassingReason) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::optional<int> status;  // of the failure; nothing: the creation goes out under "Name"
    bool fails = true;
  };
  // A dropped connection and a body that breaks off give a failure without a status; 429, 500 and
  // 503 hand their status on. A 404 and a reply that is not JSON count as answers, so trying again
  // would not help and the creation goes ahead.
  const std::vector<Case> cases = {
      {"no answer", FakeReply::drop(), std::nullopt},
      {"429", FakeReply::json(429, {{"object", "error"}}), 429},
      {"500", FakeReply::text(500, ""), 500},
      {"503", FakeReply::json(503, {{"object", "error"}}), 503},
      {"body broken off", FakeReply::cut(200), std::nullopt},
      {"404 answers", FakeReply::json(404, {{"object", "error"}, {"status", 404}}), std::nullopt, false},
      {"not JSON answers", FakeReply::text(200, "<html>"), std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    server.reply_always("GET", "/v1/databases/db1", c.reply);
    ::testing::internal::CaptureStdout();
    // Run with stdout captured and thrown away, since a creation that goes out prints its whole
    // body.
    auto created = run(service.create_entry(entry_in_db1()));
    (void)::testing::internal::GetCapturedStdout();
    if (!c.fails) {
      ASSERT_TRUE(created) << created.error().text;
      EXPECT_EQ(only_request("POST", "/v1/pages").json->at("properties").begin().key(), "Name");
      continue;
    }
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().status, c.status);
    // Must hold without a status too, as after a dropped connection; otherwise a short network
    // fault would make the caller give up on the entry.
    EXPECT_TRUE(is_retryable_notion_failure(created.error())) << created.error().text;
    EXPECT_FALSE(created.error().maybe_done) << "nothing that makes a page was sent";
    // The title's name is needed to build the body, so a failed read has to end the creation
    // before its POST.
    EXPECT_TRUE(server.requests_to("POST", "/v1/pages").empty());
  }
}

// A query result with the members the readers use: id, parent database and properties.
json page(std::string id, std::string parent, json properties) {
  return {{"object", "page"}, {"id", std::move(id)}, {"parent", {{"database_id", std::move(parent)}}},
          {"properties", std::move(properties)}};
}

// Uses "plain_text", the member that Notion fills in when it returns a title. The bodies sent
// above use "text.content" instead, which the readers do not take as a title.
json titled(std::string text) { return {{"Name", {{"title", {{{"plain_text", std::move(text)}}}}}}}; }

TEST_F(NotionServiceTest, QueryRecentPages) {
  const std::string path = "/v1/databases/db-1/query";
  // One page for each filter rule. "b" belongs to another database and is dropped; "d" is dropped
  // because "db1" and "db-1" are compared as plain texts, hyphen included. "c" stays: dropping
  // untitled pages is not the query's task.
  const json results = json::array({page("a", "db-1", titled("First")), page("b", "db-2", titled("Elsewhere")),
                                    page("c", "db-1", titled("Untitled")), page("d", "db1", titled("No hyphen"))});
  server.reply("POST", path, FakeReply::json(200, {{"results", results}, {"has_more", true}}));
  auto tasks = run(service.query_recent_pages("db-1"));
  ASSERT_TRUE(tasks) << tasks.error();
  EXPECT_EQ(*tasks, (std::vector<NotionTask>{{"a", "First"}, {"c", "Untitled"}}));
  // The reply said has_more, yet exactly one query must have gone out: the list is the newest 20
  // pages and no second batch is fetched.
  EXPECT_EQ(only_request("POST", path).body,
            R"({"page_size":20,"sorts":[{"direction":"descending","timestamp":"created_time"}]})");

  // Valid JSON without a "results" array gives an empty list and no error, although the status is
  // 400. Callers cannot tell this from a database without pages.
  for (const json& reply : {json{{"object", "error"}}, json{{"results", "x"}}}) {
    server.reply("POST", path, FakeReply::json(400, reply));
    auto empty = run(service.query_recent_pages("db-1"));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());
  }
  // A body that is not JSON is an error, unlike the replies above.
  server.reply("POST", path, FakeReply::text(200, "<html>"));
  EXPECT_EQ(run(service.query_recent_pages("db-1")), Result<std::vector<NotionTask>>(Error("error decoding response body")));
}

// ---- the plain readers ----

TEST(NotionReadersTest, CollectResultPagesSkipsWhatIsNoUsablePage) {
  // Skipped whatever the filter: an id that is not a text, missing properties, and properties that
  // are not an object. A missing parent does not make a page unusable; it matters just for the
  // database filter.
  const json results = json::array({
      page("a", "db", titled("One")),
      {{"id", 5}, {"parent", {{"database_id", "db"}}}, {"properties", json::object()}},
      {{"id", "no-properties"}, {"parent", {{"database_id", "db"}}}},
      {{"id", "list-properties"}, {"parent", {{"database_id", "db"}}}, {"properties", json::array()}},
      {{"id", "no-parent"}, {"properties", titled("Orphan")}},
      page("b", "other", titled("Two")),
  });
  EXPECT_EQ(collect_result_pages(results, std::string("db")), (std::vector<NotionTask>{{"a", "One"}}));
  EXPECT_EQ(collect_result_pages(results, std::nullopt),
            (std::vector<NotionTask>{{"a", "One"}, {"no-parent", "Orphan"}, {"b", "Two"}}));
  // A missing parent reads as an empty database id, so an empty filter picks exactly the page
  // without a parent. It does not mean "no filter"; that is nullopt.
  EXPECT_EQ(collect_result_pages(results, std::string("")), (std::vector<NotionTask>{{"no-parent", "Orphan"}}));
  // An object where the array should be gives an empty list, not an exception.
  EXPECT_TRUE(collect_result_pages(json::object(), std::nullopt).empty());
}

TEST(NotionReadersTest, ExtractPageTitle) {
  const auto title = [](json pieces) { return json{{"title", std::move(pieces)}}; };
  // White space alone counts as no title, so the search has to go on to the next property.
  const json blank = title({{{"plain_text", "  \t"}}});
  struct Case {
    std::string name;
    json properties;
    std::string expected;
  };
  // Fixed names are tried first, with "Name" ahead of "Title" and "Title" ahead of "Task", then
  // the remaining properties in key order, and "Untitled" if none has text. Pieces are joined
  // before trimming, so spaces between them survive: " Write " + "report" + " @Anna " gives "Write
  // report @Anna".
  const std::vector<Case> cases = {
      {"Name wins", {{"Name", title({{{"plain_text", " Report "}}})}, {"Title", title({{{"plain_text", "T"}}})}}, "Report"},
      {"empty Name falls to Title", {{"Name", title(json::array())}, {"Title", title({{{"plain_text", "T"}}})}}, "T"},
      {"list order, not key order", {{"Task", title({{{"plain_text", "by key"}}})}, {"Title", title({{{"plain_text", "by list"}}})}},
       "by list"},
      {"walk in key order",
       {{"Zebra", title({{{"plain_text", "z"}}})}, {"Alpha", title({{{"plain_text", "a"}}})}, {"Name", blank}}, "a"},
      // Notion holds a title in pieces wherever its formatting changes: every piece counts.
      {"pieces joined", {{"Name", title({{{"plain_text", "Part one"}}, {{"plain_text", " and two"}}})}}, "Part one and two"},
      {"bold piece, then a mention",
       {{"Name", title({{{"type", "text"}, {"plain_text", " Write "}},
                        {{"type", "text"}, {"annotations", {{"bold", true}}}, {"plain_text", "report"}},
                        {{"type", "mention"}, {"mention", {{"type", "user"}, {"user", {{"id", "u1"}}}}},
                         {"plain_text", " @Anna "}}})}},
       "Write report @Anna"},
      {"a piece without plain text adds nothing",
       {{"Name", title({{{"plain_text", "Design"}}, {{"text", {{"content", " lost"}}}}, {{"plain_text", " review"}}})}},
       "Design review"},
      {"the program's own 2,100 characters, in two items",
       {{"Name", title({{{"plain_text", std::string(2000, 'a')}}, {{"plain_text", std::string(100, 'b')}}})}},
       std::string(2000, 'a') + std::string(100, 'b')},
      {"blank pieces around blanks", {{"Name", title({{{"plain_text", " "}}, {{"plain_text", "\t"}}})}}, "Untitled"},
      {"blanks only", {{"Name", blank}}, "Untitled"},
      {"plain text not a text", {{"Name", title({{{"plain_text", 3}}})}}, "Untitled"},
      {"no properties", json::object(), "Untitled"},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_page_title(c.properties), c.expected) << c.name;
  // A value that is no object at all has no title to read, which is nullopt and not an empty text.
  EXPECT_EQ(property_title_text(json("x")), std::nullopt);
}

TEST(NotionReadersTest, ReadPageTimes) {
  // Passed in as the current time, so the cases that fall back to it have a fixed result.
  const auto now = *parse_rfc3339("2030-01-02T03:04:05Z");
  const auto dated = [](std::string start) { return json{{"date", {{"start", std::move(start)}}}}; };
  // A date with its own end, which may also be null, as Notion sends it for a date without a
  // range.
  const auto span = [](std::string start, json end) { return json{{"date", {{"start", std::move(start)}, {"end", end}}}}; };
  struct Case {
    std::string name;
    json properties;
    std::optional<std::string> start, end;
    PageTimes expected;
  };
  const std::optional<std::string> S = "Start", E = "End";
  using namespace std::chrono;
  // Counted in whole days, because a difference in 64-bit nanoseconds stops at about 292 years. It
  // comes to 182,621 days, or 15,778,454,400 seconds.
  const double kFiveHundredYears =
      static_cast<double>((sys_days{2200y / January / 1} - sys_days{1700y / January / 1}).count()) * 86400;
  // The duration is in whole seconds with the fraction dropped, and it is 0 when the end is
  // missing, unreadable or before the start. A start without a time of day, or with no property
  // name, becomes the given time, and the duration counts from there: an end at 03:05:05 against
  // 03:04:05 gives 60.
  const std::vector<Case> cases = {
      {"90.9 s gives 90", {{"Start", dated("2024-05-01T08:00:00Z")}, {"End", dated("2024-05-01T08:01:30.900Z")}}, S, E,
       {"2024-05-01T08:00:00+00:00", 90}},
      {"offset read as UTC", {{"Start", dated("2024-05-01T10:00:00.5+02:00")}}, S, E, {"2024-05-01T08:00:00.500+00:00", 0}},
      {"end before start", {{"Start", dated("2024-05-01T08:00:00Z")}, {"End", dated("2024-05-01T07:00:00Z")}}, S, E,
       {"2024-05-01T08:00:00+00:00", 0}},
      {"no end name", {{"Start", dated("2024-05-01T08:00:00Z")}, {"End", dated("2024-05-01T09:00:00Z")}}, S, std::nullopt,
       {"2024-05-01T08:00:00+00:00", 0}},
      {"date-only start is now", {{"Start", dated("2024-05-01")}}, S, E, {"2030-01-02T03:04:05+00:00", 0}},
      {"no start name is now", {{"End", dated("2030-01-02T03:05:05Z")}}, std::nullopt, E, {"2030-01-02T03:04:05+00:00", 60}},
      {"unreadable end", {{"Start", dated("2024-05-01T08:00:00Z")}, {"End", json{{"date", nullptr}}}}, S, E,
       {"2024-05-01T08:00:00+00:00", 0}},
      // Further apart than 64-bit nanoseconds reach.
      {"500 years", {{"Start", dated("1700-01-01T00:00:00Z")}, {"End", dated("2200-01-01T00:00:00.5Z")}}, S, E,
       {"1700-01-01T00:00:00+00:00", kFiveHundredYears}},
      {"500 years back", {{"Start", dated("2200-01-01T00:00:00Z")}, {"End", dated("1700-01-01T00:00:00Z")}}, S, E,
       {"2200-01-01T00:00:00+00:00", 0}},
      // One property for both: the date's own end ends the entry.
      {"one property's span", {{"Start", span("2024-05-01T08:00:00Z", "2024-05-01T08:01:30.900Z")}}, S, S,
       {"2024-05-01T08:00:00+00:00", 90}},
      {"one property without an end", {{"Start", span("2024-05-01T08:00:00Z", nullptr)}}, S, S,
       {"2024-05-01T08:00:00+00:00", 0}},
      {"separate end's own end unread", {{"Start", dated("2024-05-01T08:00:00Z")},
                                         {"End", span("2024-05-01T09:00:00Z", "2024-05-01T10:00:00Z")}}, S, E,
       {"2024-05-01T08:00:00+00:00", 3600}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_page_times(c.properties, c.start, c.end, now), c.expected) << c.name;

  const auto before = utc_now();
  // Called without a time, the reader takes the clock itself. With no properties to read, the
  // returned date must lie between the two readings around it.
  const auto read = parse_rfc3339(read_page_times(json::object(), S, E).date);
  ASSERT_TRUE(read);
  EXPECT_GE(*read, before);
  EXPECT_LE(*read, utc_now());
}

TEST(NotionReadersTest, FilterUntitledTasks) {
  // Dropped are the exact text "Untitled" and titles that are empty or all white space. The
  // comparison neither trims nor ignores case, so " Untitled" and "untitled" are kept as names
  // somebody may have typed.
  const std::vector<NotionTask> tasks = {{"1", "Untitled"}, {"2", ""}, {"3", " \t "}, {"4", " Untitled"},
                                         {"5", "Real"},     {"6", "untitled"}};
  EXPECT_EQ(filter_untitled_tasks(tasks), (std::vector<NotionTask>{{"4", " Untitled"}, {"5", "Real"}, {"6", "untitled"}}));
}

}  // namespace
}  // namespace kelvado
