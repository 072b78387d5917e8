// The Notion commands through the dispatcher, against the fake Notion server: request bodies,
// the readers of each reply, error texts and the history's diagnostic lines.
#include <atomic>

#include <gtest/gtest.h>

#include "common/rfc3339.h"
#include "app/app_state.h"
#include "shell/runtime.h"
#include "support/eventually.h"
#include "support/fake_notion_server.h"
#include "support/test_app.h"
#include "support/tracker_fixture.h"

namespace kelvado {
namespace {

using nlohmann::json;
using testing::FakeNotionServer;
using testing::FakeReply;
using testing::RecordedRequest;
using testing::TestApp;
using testing::TestAppOptions;

// Runs commands through a whole TestApp whose Notion address points at a local FakeNotionServer.
// Tests queue replies on server, invoke commands through ok() or error(), then look at the
// recorded requests. Member order matters: server is declared before test, so its address exists
// when the app is built and the app is destroyed before the server it talks to.
class NotionCommandsTest : public ::testing::Test {
 protected:
  // Reads server.base_url() in the initializer list, which works because server is the earlier
  // member. The token set in the body lets commands get past the missing-token check; tests about
  // tokens replace it.
  NotionCommandsTest() : test(TestAppOptions{.notion_base_url = server.base_url()}) {
    test.app->state()->notion_service->set_token("secret");
  }

  // The reply of `command`, parsed; the test fails on an error reply.
  json ok(const std::string& command, json args = json::object()) { return test.invoke_ok(command, std::move(args)); }

  // The error text of `command`; the test fails on a success.
  std::string error(const std::string& command, json args = json::object()) {
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and cannot
    // stand in a function returning a string. The result is therefore tested again below before
    // error() is read, and an unexpected success yields an empty text.
    auto result = test.invoke(command, std::move(args));
    EXPECT_FALSE(result) << command << " answered " << result.value_or("");
    return result ? std::string() : result.error();
  }

  // Returns a copy of the one request recorded for this method and path. A count other than one
  // fails the test but does not stop it, so an empty list must give a default record instead of
  // calling front() on nothing.
  RecordedRequest only_request(std::string_view method, std::string_view path) {
    auto requests = server.requests_to(method, path);
    EXPECT_EQ(requests.size(), 1u) << method << " " << path;
    return requests.empty() ? RecordedRequest{} : requests.front();
  }

  // Must stay above test: the constructor takes the address from here, and members are destroyed
  // in reverse order.
  FakeNotionServer server;
  TestApp test;
};

json page(std::string id, std::string parent, std::string title) {
  // nlohmann::json turns a braced list into an object when each element is a pair starting with a
  // string, and into an array otherwise. The extra pair of braces around plain_text therefore
  // makes the title an array holding one object; dropping it would change the shape the readers
  // see.
  return {{"object", "page"},
          {"id", std::move(id)},
          {"parent", {{"database_id", std::move(parent)}}},
          {"properties", {{"Name", {{"title", {{{"plain_text", std::move(title)}}}}}}}}};
}

// Wraps rows as a complete single-page list: has_more is false, so a paging reader stops after
// this one reply.
json results(json list) { return {{"object", "list"}, {"results", std::move(list)}, {"has_more", false}}; }

// ---- connection, token, users ----

TEST_F(NotionCommandsTest, ConnectionTestNeedsAToken) {
  // A token of blanks is accepted by the update, yet counts as no token afterwards. It also
  // displaces the fixture's "secret", or the connection test would send a request instead of
  // stopping with its own error.
  EXPECT_EQ(ok("notion_update_token", {{"token", "  "}}), nullptr);
  EXPECT_EQ(error("notion_test_connection"), "No API token provided");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(NotionCommandsTest, ConnectionTestLooksAtTheStatusOnly) {
  // Tabs, spaces and the newline around the token are trimmed before it is stored: the
  // Authorization header checked at the end carries just "tok-2".
  ok("notion_update_token", {{"token", "\t tok-2 \n"}});
  // The error is made of the status number and its standard reason phrase, and the reply body
  // plays no part. 499 has no standard phrase, so it shows the placeholder for unknown codes.
  const std::vector<std::pair<int, std::string>> refusals = {
      {401, "HTTP 401 Unauthorized"},         {499, "HTTP 499 <unknown status code>"},
      {413, "HTTP 413 Payload Too Large"},    {418, "HTTP 418 I'm a teapot"},
      {422, "HTTP 422 Unprocessable Entity"}, {503, "HTTP 503 Service Unavailable"}};
  for (const auto& [status, text] : refusals) {
    server.reply("POST", "/v1/search", FakeReply::json(status, {{"object", "error"}}));
    EXPECT_EQ(error("notion_test_connection"), text);
  }
  // A success status other than 200 is enough, even though the body would fail any JSON parse.
  server.reply("POST", "/v1/search", FakeReply::text(202, "not json at all"));
  EXPECT_EQ(ok("notion_test_connection"), true);
  // The status line arrived, the body broke off: the answer still comes from the status.
  server.reply("POST", "/v1/search", FakeReply::cut(200));
  EXPECT_EQ(ok("notion_test_connection"), true);
  // The same broken-off body with a refusing status gives the status text, not a transport or
  // decoding error.
  server.reply("POST", "/v1/search", FakeReply::cut(401));
  EXPECT_EQ(error("notion_test_connection"), "HTTP 401 Unauthorized");

  const auto searches = server.requests_to("POST", "/v1/search");
  // Six refusals plus the 202 and the two cut replies make nine searches. An exact count also
  // shows that a cut body does not cause a second attempt. ASSERT guards the back() calls that
  // follow.
  ASSERT_EQ(searches.size(), refusals.size() + 3);
  // The connection test asks for a single result, as the content is not used. The body is compared
  // as text, so spacing and extra keys would be noticed too.
  EXPECT_EQ(searches.back().body, R"({"page_size":1})");
  EXPECT_EQ(searches.back().header("Authorization"), "Bearer tok-2");
  EXPECT_EQ(searches.back().header("Notion-Version"), "2022-06-28");
  // A count and not just a value, because a client that adds its own Content-Type beside an
  // explicit one would send the header twice.
  EXPECT_EQ(searches.back().header_count("Content-Type"), 1u);
}

TEST_F(NotionCommandsTest, UpdateTokenNeedsAText) {
  EXPECT_EQ(error("notion_update_token", {{"token", 5}}),
            "invalid args `token` for command `notion_update_token`: invalid type: integer `5`, expected a string");
  // A rejected argument leaves the stored token as it was; the failed update must not clear it.
  EXPECT_EQ(test.app->state()->notion_service->token(), "secret");
}

// A plain TEST without the fixture, so that no fake server runs and the default TestApp address
// refuses the connection.
TEST(NotionCommandsOfflineTest, TransportFailureIsTheClientsText) {
  TestApp test;  // nothing listens at its Notion address
  // Without a token the connection test would end with "No API token provided" before trying to
  // connect, and the transport error would not be reached.
  test.app->state()->notion_service->set_token("secret");
  for (const char* command : {"notion_test_connection", "notion_fetch_users", "notion_fetch_databases"}) {
    auto result = test.invoke(command);
    ASSERT_FALSE(result) << command;
    EXPECT_TRUE(result.error().starts_with("error sending request for url (http://127.0.0.1:9/v1/")) << result.error();
  }
  // The related-database lookup differs from the three commands above: it answers null when the
  // connection fails instead of passing on the transport error.
  EXPECT_EQ(test.invoke_ok("notion_fetch_related_database_id", {{"databaseId", "db"}, {"relationPropertyName", "R"}}),
            nullptr);
}

TEST_F(NotionCommandsTest, FetchUsers) {
  // Six rows cover the reader's choices. The bot, the row with a numeric id and the row typed
  // "Person" with a capital are left out, so the type is matched exactly. A missing name becomes
  // "Unknown" while an empty name stays empty, and a missing email becomes null.
  server.reply("GET", "/v1/users",
               FakeReply::json(200, {{"results",
                                      {{{"type", "person"}, {"id", "u1"}, {"name", "Ada"}, {"person", {{"email", "a@x"}}}},
                                       {{"type", "bot"}, {"id", "b1"}, {"name", "Bot"}},
                                       {{"type", "person"}, {"id", "u2"}, {"person", json::object()}},
                                       {{"type", "person"}, {"id", "u3"}, {"name", ""}},
                                       {{"type", "person"}, {"id", 7}, {"name", "No id"}},
                                       {{"type", "Person"}, {"id", "u4"}}}},
                                     {"has_more", false},
                                     {"next_cursor", nullptr}}));
  auto reply = test.invoke("notion_fetch_users");
  ASSERT_TRUE(reply) << reply.error();
  // The raw reply is compared because its key order (id, name, email) is part of the expectation.
  // Going through ok() would lose that order, as nlohmann::json sorts object keys.
  EXPECT_EQ(*reply,
            R"([{"id":"u1","name":"Ada","email":"a@x"},{"id":"u2","name":"Unknown","email":null},)"
            R"({"id":"u3","name":"","email":null}])");
  EXPECT_EQ(server.requests_to("GET", "/v1/users").size(), 1u);
  EXPECT_EQ(only_request("GET", "/v1/users").body, "");

  // A 401 with a JSON error object has no results and reads as an empty list, whereas a 200 whose
  // body is not JSON is an error. The caller sees a failure in the second case only.
  server.reply("GET", "/v1/users", FakeReply::json(401, {{"object", "error"}, {"status", 401}}));
  EXPECT_EQ(ok("notion_fetch_users"), json::array());
  server.reply("GET", "/v1/users", FakeReply::text(200, "<html>proxy</html>", "text/html"));
  EXPECT_EQ(error("notion_fetch_users"), "error decoding response body");
}

// Builds a numbered user whose id, name and email all follow from the number: 101 gives
// "user-101", "Person 101" and "101@x". The paging test relies on this to predict both the order
// and the cursor.
json person(int number) {
  return {{"object", "user"}, {"id", "user-" + std::to_string(number)}, {"type", "person"},
          {"name", "Person " + std::to_string(number)}, {"person", {{"email", std::to_string(number) + "@x"}}}};
}

// Notion answers at most 100 users a page: a workspace of 150 comes on two pages, and every one
// of them can be chosen.
TEST_F(NotionCommandsTest, UsersAreReadPageAfterPage) {
  json users = json::array();
  for (int i = 1; i <= 150; ++i) users.push_back(person(i));
  // Hands the whole list to the fake server, which cuts it into pages itself. 150 users give a
  // page of 100 and one of 50, so the command must make two requests to see them all.
  server.set_users(users);
  const json listed = ok("notion_fetch_users");
  ASSERT_EQ(listed.size(), 150u);
  for (int i = 0; i < 150; ++i) {
    std::string id = "user-";  // appended: GCC 12 takes "user-" + a temporary for an overlapping copy
    id += std::to_string(i + 1);
    // Compared as texts: the json that a comparison with a json makes of the string, inlined,
    // GCC 12 takes for an access out of bounds (-Warray-bounds) in Release.
    EXPECT_EQ(listed[i].value("id", ""), id) << i;
  }
  // The second page asked for with the first page's cursor: the 101st user's id.
  const auto requests = server.requests();
  // The first request carries no query string at all; the cursor parameter appears from the second
  // page on.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/users");
  EXPECT_EQ(requests[1].path, "/v1/users?start_cursor=user-101");

  // A failure on a later page fails the command: a list with people missing is no list.
  server.clear_requests();
  // Replaces the second page only. The first page still comes from set_users, so the failure
  // happens when 100 users have already been read.
  server.reply("GET", "/v1/users?start_cursor=user-101", FakeReply::text(200, "<html>proxy</html>", "text/html"));
  EXPECT_EQ(error("notion_fetch_users"), "error decoding response body");
}

TEST_F(NotionCommandsTest, UsersPagingStopsAtARepeatedCursorAndAfterAHundredPages) {
  // Hides the namespace-level page() helper inside this test. Each reply holds one user and claims
  // there is more, so the reader's own stop rules are what end the loop.
  const auto page = [](int number, const std::string& cursor) {
    return json{{"object", "list"}, {"results", {person(number)}}, {"has_more", true}, {"next_cursor", cursor}, {"type", "user"}};
  };
  server.reply_always("GET", "/v1/users", FakeReply::json(200, page(1, "loop")));
  server.reply_always("GET", "/v1/users?start_cursor=loop", FakeReply::json(200, page(2, "loop")));
  // The first page gives the cursor "loop", and the page read with it gives "loop" again, so no
  // third request is made. The user on the repeating page still counts, hence two users from two
  // requests.
  EXPECT_EQ(ok("notion_fetch_users").size(), 2u);
  EXPECT_EQ(server.requests().size(), 2u);

  server.clear_replies();
  server.clear_requests();
  // Numbers the pages from 0 upward, so no cursor comes twice and the repeated-cursor rule cannot
  // end this run. Being atomic, the count stays right even if the server calls the handler from a
  // thread of its own.
  std::atomic<int> served = 0;
  // The wildcard is needed because the request path includes start_cursor and so differs from page
  // to page.
  server.on("GET", "*", [&](const RecordedRequest&) {
    const int n = served++;
    return FakeReply::json(200, page(n, "cursor-" + std::to_string(n)));
  });
  // Pages 0 to 99 are read and the offered "cursor-99" is not followed. Reaching the cap is not an
  // error: the hundred users read so far are returned.
  EXPECT_EQ(ok("notion_fetch_users").size(), 100u);
  EXPECT_EQ(server.requests().size(), 100u);
}

// ---- databases ----

json database(std::string id, json extra) {
  // Starts from the two fields shared by these databases and merges extra over them at the top
  // level. A key in extra with the same name would replace the one set here.
  json value = {{"object", "database"}, {"id", std::move(id)}};
  value.update(extra);
  return value;
}

TEST_F(NotionCommandsTest, DatabaseTitlesAndIcons) {
  const json title_prop = {{"type", "title"}};
  // The rows walk through the title rules. The pieces of d1 are joined and then trimmed: "
  // Projects " + "2024" gives "Projects 2024". With no usable title the name of a title property
  // is taken; d2 has two and gets "Name", which sorts before "name". In d4 the literal "Untitled
  // Database" counts as no title, so "Task" wins. Blank d5 has no property to fall back on.
  server.reply("POST", "/v1/search",
               FakeReply::json(200, results({
                                        database("d1", {{"title", {{{"plain_text", "  Projects "}}, {{"plain_text", "2024"}}}},
                                                        {"icon", {{"type", "emoji"}, {"emoji", "📁"}}}}),
                                        database("d2", {{"title", json::array()},
                                                        {"properties", {{"name", title_prop}, {"Name", title_prop}}}}),
                                        database("d3", {{"title", json::array()}}),
                                        database("d4", {{"title", {{{"plain_text", "Untitled Database"}}}},
                                                        {"properties", {{"Task", title_prop}}}}),
                                        database("d5", {{"title", {{{"plain_text", "   "}}}},
                                                        {"icon", {{"type", "external"}, {"external", {{"url", "u"}}}}}}),
                                        {{"object", "database"}, {"id", nullptr}},
                                    })));
  auto reply = test.invoke("notion_fetch_databases");
  ASSERT_TRUE(reply) << reply.error();
  // An emoji icon is passed on, but the external one of d5 becomes null. The row with a null id is
  // left out, so six results give five entries.
  EXPECT_EQ(*reply,
            R"([{"id":"d1","title":"Projects 2024","icon":"📁"},{"id":"d2","title":"Name","icon":null},)"
            R"({"id":"d3","title":"Untitled Database","icon":null},{"id":"d4","title":"Task","icon":null},)"
            R"({"id":"d5","title":"Untitled Database","icon":null}])");
  EXPECT_EQ(only_request("POST", "/v1/search").body,
            R"({"filter":{"property":"object","value":"database"},"page_size":100})");
}

// has_more and cursor are json rather than bool and string, so that a test can send null or a
// value of the wrong type.
json database_page(std::string id, json has_more, json cursor) {
  return {{"results", {database(std::move(id), {{"title", {{{"plain_text", "T"}}}}})}},
          {"has_more", std::move(has_more)},
          {"next_cursor", std::move(cursor)}};
}

std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> ids;
  // at() throws on an entry without an id, and the conversion throws when the id is not a string,
  // so a malformed entry ends the test instead of passing as an empty text.
  for (const json& item : list) ids.push_back(item.at("id"));
  return ids;
}

TEST_F(NotionCommandsTest, DatabasePaging) {
  server.reply("POST", "/v1/search", FakeReply::json(200, database_page("a", true, "c1")));
  server.reply("POST", "/v1/search", FakeReply::json(200, database_page("b", true, "c2")));
  // The last page claims more but has a null cursor, which ends the loop. Its own row is still
  // kept, giving a, b and c from three requests.
  server.reply("POST", "/v1/search", FakeReply::json(200, database_page("c", true, nullptr)));
  EXPECT_EQ(ids_of(ok("notion_fetch_databases")), (std::vector<std::string>{"a", "b", "c"}));
  const auto searches = server.requests_to("POST", "/v1/search");
  ASSERT_EQ(searches.size(), 3u);
  // Later pages repeat the filter and page size and add the previous reply's cursor. The second
  // request carries "c1" and the third "c2".
  EXPECT_EQ(searches[1].body,
            R"({"filter":{"property":"object","value":"database"},"page_size":100,"start_cursor":"c1"})");
  EXPECT_EQ(searches[2].json->at("start_cursor"), "c2");

  // "has_more" must be the boolean true.
  server.clear_requests();
  // Here has_more is the text "true" beside a usable cursor, so a loose truth test would ask for a
  // second page.
  server.reply("POST", "/v1/search", FakeReply::json(200, database_page("a", "true", "c1")));
  EXPECT_EQ(ids_of(ok("notion_fetch_databases")), (std::vector<std::string>{"a"}));
  EXPECT_EQ(server.requests_to("POST", "/v1/search").size(), 1u);

  // A page that fails drops the pages read before it.
  server.reply("POST", "/v1/search", FakeReply::json(200, database_page("a", true, "c1")));
  server.reply("POST", "/v1/search", FakeReply::text(200, "oops"));
  EXPECT_EQ(error("notion_fetch_databases"), "error decoding response body");

  // A Notion error object lists nothing and ends the loop.
  server.clear_requests();
  server.reply("POST", "/v1/search", FakeReply::json(401, {{"object", "error"}, {"status", 401}}));
  EXPECT_EQ(ok("notion_fetch_databases"), json::array());
  EXPECT_EQ(server.requests_to("POST", "/v1/search").size(), 1u);
}

TEST_F(NotionCommandsTest, DatabasePagingStopsAtARepeatedCursorAndAfterAHundredPages) {
  server.reply_always("POST", "/v1/search", FakeReply::json(200, database_page("same", true, "loop")));
  // Both replies are identical, and the repeated cursor stops the loop after the second. Rows are
  // not deduplicated by id, so "same" appears twice.
  EXPECT_EQ(ids_of(ok("notion_fetch_databases")), (std::vector<std::string>{"same", "same"}));
  EXPECT_EQ(server.requests_to("POST", "/v1/search").size(), 2u);

  server.clear_replies();
  server.clear_requests();
  std::atomic<int> served = 0;
  server.on("POST", "/v1/search", [&](const RecordedRequest&) {
    const int n = served++;
    return FakeReply::json(200, database_page("db" + std::to_string(n), true, "cursor-" + std::to_string(n)));
  });
  // Fresh ids and cursors on each reply leave the page cap as the sole reason to stop: 100 pages
  // of one database each.
  EXPECT_EQ(ok("notion_fetch_databases").size(), 100u);
  EXPECT_EQ(server.requests_to("POST", "/v1/search").size(), 100u);
}

// ---- titles in pieces ----

// Notion holds a title in pieces wherever its formatting changes: every reader shows it whole.
TEST_F(NotionCommandsTest, TitlesInSeveralPiecesAreReadWhole) {
  const json bold = {{"bold", true}, {"italic", false}, {"strikethrough", false}, {"underline", false},
                     {"code", false}, {"color", "default"}};
  // Builds a piece with text.content and no plain_text, the form in which pages are written. The
  // mention below is the opposite case, having plain_text and no text object.
  const auto text = [](const std::string& content) { return json{{"text", {{"content", content}}}}; };
  json bold_log = text("Log");
  bold_log["annotations"] = bold;
  json bold_report = text("report");
  bold_report["annotations"] = bold;
  json linked = text("review");
  linked["text"]["link"] = {{"url", "https://example.com/"}};
  const json mention = {{"type", "mention"},
                        {"mention", {{"type", "user"}, {"user", {{"object", "user"}, {"id", "u1"}}}}},
                        {"plain_text", "@Anna"}};
  // The space between words belongs to the first piece: "Time " + "Log" reads "Time Log". A reader
  // that trimmed the pieces one by one, or put its own separator between them, would give another
  // title.
  server.add_database({{"id", "tasks"}, {"title", {text("Time "), bold_log}}, {"properties", {{"Name", {{"type", "title"}}}}}});
  server.add_page({{"id", "t1"},
                   {"parent", {{"type", "database_id"}, {"database_id", "tasks"}}},
                   {"properties", {{"Name", {{"title", {text("Write "), bold_report}}}}}}});
  // Four pieces of different kinds: plain, linked, plain and a mention. A reader that looked at
  // text.content alone would lose the last one and end at "with".
  server.add_page({{"id", "t2"},
                   {"parent", {{"type", "database_id"}, {"database_id", "tasks"}}},
                   {"properties", {{"Name", {{"title", {text("Design "), linked, text(" with "), mention}}}}}}});
  struct Case {
    const char* name;
    const char* command;
    json args;
    const char* id_key;
    const char* title_key;
    std::string id, expected;
  };
  // The same pages are read along the workspace and database routes, since a title may be put
  // together in more than one place. History names its fields page_id and task_title, so the keys
  // are part of the case.
  const Case cases[] = {
      {"database list", "notion_fetch_databases", json::object(), "id", "title", "tasks", "Time Log"},
      {"recent tasks, workspace", "notion_fetch_recent_tasks", {{"optionalTaskDbId", nullptr}}, "id", "title", "t1", "Write report"},
      {"recent tasks, database", "notion_fetch_recent_tasks", {{"optionalTaskDbId", "tasks"}}, "id", "title", "t1", "Write report"},
      {"task search, workspace", "notion_search_tasks", {{"query", "report"}}, "id", "title", "t1", "Write report"},
      {"task search, database", "notion_search_tasks", {{"query", "report"}, {"filterDatabaseId", "tasks"}}, "id", "title",
       "t1", "Write report"},
      {"history", "notion_fetch_history", {{"databaseId", "tasks"}}, "page_id", "task_title", "t2",
       "Design review with @Anna"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json listed = ok(c.command, c.args);
    // Looks the entry up by id, as the list may hold the other page as well and its order is not
    // under test. The item is const, and operator[] on a const json requires the key to be
    // present.
    const auto found = std::ranges::find_if(listed, [&](const json& item) { return item[c.id_key] == c.id; });
    ASSERT_NE(found, listed.end()) << listed.dump();
    EXPECT_EQ((*found)[c.title_key], c.expected);
  }

  // A restart from that history entry, as the popup sends it (the entry's title as the
  // description, no task), makes a page with the whole title.
  const json history = ok("notion_fetch_history", {{"databaseId", "tasks"}});
  const auto entry = std::ranges::find_if(history, [](const json& item) { return item["page_id"] == "t2"; });
  ASSERT_NE(entry, history.end());
  // Borrows the tracker fixture's start arguments and overrides what matters here. The null time
  // and status properties keep the created page's relevant content down to its title.
  json args = testing::TrackerTest::start_args({{"databaseId", "tasks"}, {"startTimeProp", nullptr}, {"statusProp", nullptr}});
  args["description"] = (*entry)["task_title"];
  ASSERT_EQ(test.invoke("timer_start", args), CommandResult("null"));
  // The answer to timer_start does not promise that the page request has already reached the
  // server, so the test waits for it before counting.
  EXPECT_TRUE(testing::eventually([&] { return !server.requests_to("POST", "/v1/pages").empty(); }));
  const auto created = server.requests_to("POST", "/v1/pages");
  ASSERT_EQ(created.size(), 1u);
  // The four pieces read from history go back as a single piece of plain content. Formatting and
  // the mention are not rebuilt, but no words are lost.
  EXPECT_EQ(created[0].json.value()["properties"]["Name"]["title"],
            json::parse(R"([{"text":{"content":"Design review with @Anna"}}])"));
  // Ends the timer started above, so that none is left running when the fixture is torn down.
  test.invoke_ok("timer_stop", {{"endTimeProp", nullptr}});
}

// ---- properties and related database ----

TEST_F(NotionCommandsTest, FetchProperties) {
  // The status property shows how group names join the options. "Archived" has no option_ids and
  // is added; "To-do" and "Complete" have the key, even if empty, and are not; "Done" has none but
  // is already listed and is not repeated. For the select, the option without a name is dropped
  // while the duplicate "A" stays. "Broken" has no type and is left out.
  const json properties = json::parse(R"({
    "Zeta": {"type": "date"},
    "Alpha": {"type": "select", "select": {"options": [{"name": "A"}, {"name": "A"}, {"id": "x"}]}},
    "beta": {"type": "status", "status": {
      "options": [{"name": "Not started"}, {"name": "Done"}],
      "groups": [{"name": "To-do", "option_ids": ["1"]}, {"name": "Done"}, {"name": "Archived"},
                 {"name": "Complete", "option_ids": []}]}},
    "Tags": {"type": "multi_select", "multi_select": {"options": [{"name": "t"}]}},
    "Broken": {"name": "no type"}
  })");
  // The id "db 1" must be percent-encoded in the path. A raw space would miss this reply and fall
  // through to the unknown-database answer.
  server.reply("GET", "/v1/databases/db%201", FakeReply::json(200, {{"object", "database"}, {"properties", properties}}));
  auto reply = test.invoke("notion_fetch_properties", {{"databaseId", "db 1"}});
  ASSERT_TRUE(reply) << reply.error();
  // Entries come sorted by name in byte order, which puts capitals first: Zeta stands before beta.
  // Options are listed for select and status; multi_select reports an empty list although it has
  // an option.
  EXPECT_EQ(*reply,
            R"([{"id":"Alpha","name":"Alpha","type":"select","options":["A","A"]},)"
            R"({"id":"Tags","name":"Tags","type":"multi_select","options":[]},)"
            R"({"id":"Zeta","name":"Zeta","type":"date","options":[]},)"
            R"({"id":"beta","name":"beta","type":"status","options":["Not started","Done","Archived"]}])");

  EXPECT_EQ(ok("notion_fetch_properties", {{"databaseId", "unknown"}}), json::array());
  // Notion out of service or rate-limited fails the command (the popup then starts without its
  // check) rather than listing no properties, which the check would read as all of them gone.
  for (const int status : {429, 502, 503}) {
    server.reply("GET", "/v1/databases/db%201",
                 FakeReply::json(status, {{"object", "error"}, {"status", status}, {"code", "service_unavailable"},
                                          {"message", "Notion is unavailable"}}));
    // Uses invoke() directly because Notion's message is embedded in a longer error text, which is
    // checked by its prefix and a search instead of by equality.
    auto failed = test.invoke("notion_fetch_properties", {{"databaseId", "db 1"}});
    ASSERT_FALSE(failed) << status;
    EXPECT_TRUE(failed.error().starts_with("Notion API error: ")) << failed.error();
    EXPECT_NE(failed.error().find("Notion is unavailable"), std::string::npos) << failed.error();
  }
  // A missing key has its own wording, unlike the "invalid type" text given for a value of the
  // wrong kind.
  EXPECT_EQ(error("notion_fetch_properties"),
            "invalid args `databaseId` for command `notion_fetch_properties`: command notion_fetch_properties "
            "missing required key databaseId");
}

TEST_F(NotionCommandsTest, FetchRelatedDatabaseId) {
  // Set with reply_always because each case below reads the same database again. The property name
  // is matched with its case, and a property without a relation, one whose database_id is a number
  // and one that does not exist all answer null.
  server.reply_always("GET", "/v1/databases/db",
                      FakeReply::json(200, {{"properties",
                                             {{"Project", {{"type", "relation"}, {"relation", {{"database_id", "tasks-db"}}}}},
                                              {"Date", {{"type", "date"}, {"date", json::object()}}},
                                              {"Odd", {{"relation", {{"database_id", 5}}}}}}}}));
  const std::vector<std::pair<std::string, json>> cases = {
      {"Project", "tasks-db"}, {"project", nullptr}, {"Date", nullptr}, {"Odd", nullptr}, {"Missing", nullptr}};
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(ok("notion_fetch_related_database_id", {{"databaseId", "db"}, {"relationPropertyName", name}}), expected)
        << name;
  }
  server.clear_replies();
  // An undecodable body gives null here too, where the list commands report "error decoding
  // response body".
  server.reply("GET", "/v1/databases/db", FakeReply::text(200, "nope"));
  EXPECT_EQ(ok("notion_fetch_related_database_id", {{"databaseId", "db"}, {"relationPropertyName", "Project"}}), nullptr);
}

// ---- tasks ----

const json kTaskResults = json::array({page("t1", "tasks", "Write"), page("t2", "tasks", "Untitled"),
                                       page("t3", "other", "  "), page("t4", "tasks", "Read")});

// All cases answer with the same four rows, so the differing ids show what the command filters
// itself. Without a database t2 ("Untitled") and t3 (blank) are dropped, leaving t1 and t4. With
// the database "tasks" titles no longer matter, but t3 goes because its parent is "other".
TEST_F(NotionCommandsTest, RecentTasksRoads) {
  // The search endpoint takes one "sort" object and orders by last edit; the database query below
  // takes a "sorts" array and orders by creation. Keys are in alphabetical order, as the body is
  // compared as text.
  const std::string search = R"({"filter":{"property":"object","value":"page"},"page_size":20,)"
                             R"("sort":{"direction":"descending","timestamp":"last_edited_time"}})";
  const std::string query = R"({"page_size":20,"sorts":[{"direction":"descending","timestamp":"created_time"}]})";
  struct Case {
    std::string name;
    json args;
    std::string path;  // where the one request goes
    std::vector<std::string> ids;
  };
  // The first id that is present decides, and the second is then ignored. Null counts as absent,
  // but an empty string is present: it gives the path with a double slash, and no row has an empty
  // parent, so the list is empty.
  const std::vector<Case> cases = {
      {"no database: search, untitled dropped", json::object(), "/v1/search", {"t1", "t4"}},
      {"both null", {{"optionalTaskDbId", nullptr}, {"taskDbId", nullptr}}, "/v1/search", {"t1", "t4"}},
      {"first id wins, parent checked, untitled kept",
       {{"optionalTaskDbId", "tasks"}, {"taskDbId", "other"}}, "/v1/databases/tasks/query", {"t1", "t2", "t4"}},
      {"second id", {{"taskDbId", "other"}}, "/v1/databases/other/query", {"t3"}},
      {"empty id is a database", {{"optionalTaskDbId", ""}, {"taskDbId", "tasks"}}, "/v1/databases//query", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    server.reply("POST", c.path, FakeReply::json(200, results(kTaskResults)));
    EXPECT_EQ(ids_of(ok("notion_fetch_recent_tasks", c.args)), c.ids);
    EXPECT_EQ(only_request("POST", c.path).body, c.path == "/v1/search" ? search : query);
    // only_request() looks at one path; this total shows that no extra request, such as a read of
    // the database, was sent elsewhere.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(NotionCommandsTest, RecentTasksFailures) {
  for (const std::string path : {"/v1/search", "/v1/databases/tasks/query"}) {
    // The arguments pick the route, so both failures are tried on the workspace search and on the
    // database query.
    const json args = path == "/v1/search" ? json::object() : json{{"taskDbId", "tasks"}};
    server.reply("POST", path, FakeReply::json(401, {{"object", "error"}}));
    EXPECT_EQ(ok("notion_fetch_recent_tasks", args), json::array()) << path;
    server.reply("POST", path, FakeReply::text(200, "<html>"));
    EXPECT_EQ(error("notion_fetch_recent_tasks", args), "error decoding response body") << path;
  }
  EXPECT_TRUE(error("notion_fetch_recent_tasks", {{"taskDbId", 3}}).starts_with("invalid args `taskDbId`"));
}

TEST_F(NotionCommandsTest, SearchTasksRoads) {
  // The title property is called "Task" here, not "Name", so the filter below can be right only if
  // the name was found through the property's type.
  server.reply_always("GET", "/v1/databases/tasks",
                      FakeReply::json(200, {{"properties", {{"Task", {{"type", "title"}}}, {"Due", {{"type", "date"}}}}}}));
  server.reply("POST", "/v1/databases/tasks/query", FakeReply::json(200, results(kTaskResults)));
  // The blank query is sent untrimmed, and the rows come back as Notion gave them: neither
  // untitled t2 and t3 nor the foreign parent of t3 is filtered, unlike in the recent tasks.
  EXPECT_EQ(ids_of(ok("notion_search_tasks", {{"query", "  "}, {"filterDatabaseId", "tasks"}})),
            (std::vector<std::string>{"t1", "t2", "t3", "t4"}));
  EXPECT_EQ(only_request("POST", "/v1/databases/tasks/query").body,
            R"({"filter":{"property":"Task","title":{"contains":"  "}},"page_size":20})");
  // The database is read before it is queried, because the filter needs the name of its title
  // property.
  EXPECT_EQ(server.requests().front().path, "/v1/databases/tasks");

  // A database that cannot be read filters on "Name".
  server.reply("POST", "/v1/databases/gone/query", FakeReply::json(200, results(json::array())));
  EXPECT_EQ(ok("notion_search_tasks", {{"query", "x"}, {"filterDatabaseId", "gone"}}), json::array());
  EXPECT_EQ(only_request("POST", "/v1/databases/gone/query").json->at("filter").at("property"), "Name");

  server.reply("POST", "/v1/search", FakeReply::json(200, results(kTaskResults)));
  // An empty query is still searched for, and a null database id means the whole workspace. The
  // body has neither a page size nor a sort.
  EXPECT_EQ(ids_of(ok("notion_search_tasks", {{"query", ""}, {"filterDatabaseId", nullptr}})),
            (std::vector<std::string>{"t1", "t2", "t3", "t4"}));
  EXPECT_EQ(only_request("POST", "/v1/search").body, R"({"filter":{"property":"object","value":"page"},"query":""})");
}

TEST_F(NotionCommandsTest, SearchTasksFailures) {
  server.clear_requests();
  // Null is not taken as an empty query. The argument is rejected before any request goes out,
  // which the empty request list confirms.
  EXPECT_EQ(error("notion_search_tasks", {{"query", nullptr}}),
            "invalid args `query` for command `notion_search_tasks`: invalid type: null, expected a string");
  EXPECT_TRUE(server.requests().empty());
  server.reply("POST", "/v1/search", FakeReply::json(400, {{"object", "error"}, {"code", "validation_error"}}));
  EXPECT_EQ(ok("notion_search_tasks", {{"query", "q"}}), json::array());
  // Closes the connection without an answer. It is set for all further requests, so a repeated
  // attempt by the client would meet the same failure.
  server.reply_always("POST", "/v1/search", FakeReply::drop());
  EXPECT_TRUE(error("notion_search_tasks", {{"query", "q"}}).starts_with("error sending request for url ("));
}

// ---- history ----

json entry_page(std::string id, json properties) {
  // Leaves out the parent, which history does not need in order to accept a row.
  return {{"object", "page"}, {"id", std::move(id)}, {"properties", std::move(properties)}};
}

TEST_F(NotionCommandsTest, HistoryEntries) {
  const auto dated = [](std::string start) { return json{{"date", {{"start", std::move(start)}}}}; };
  const json title = {{"title", {{{"plain_text", "Write"}}}}};
  // Worked values for the rows: p1 runs 90.9 seconds and reports 90.0, so the fraction is cut, not
  // rounded. p2 starts at 09:00+02:00, which is 07:00 UTC, and ends at 06:00 UTC; the negative
  // span becomes 0.0. p3 has a bare date, which is not taken as a start time. The rows with a
  // numeric id or without properties are skipped.
  server.reply_always(
      "POST", "/v1/databases/times/query",
      FakeReply::json(200, results({
                               entry_page("p1", {{"Name", title},
                                                 {"Start", dated("2024-05-01T08:00:00Z")},
                                                 {"End", dated("2024-05-01T08:01:30.900Z")},
                                                 {"Description", {{"rich_text", {{{"plain_text", "ignored"}}}}}}}),
                               entry_page("p2", {{"Start", dated("2024-05-01T09:00:00+02:00")},
                                                 {"End", dated("2024-05-01T06:00:00Z")}}),
                               entry_page("p3", {{"Start", dated("2024-05-01")}}),
                               {{"id", 4}, {"properties", json::object()}},
                               {{"id", "p5"}},
                           })));
  // Taken before the command so that a date filled in from the clock can be bounded from both
  // sides.
  const auto before = utc_now();
  auto reply = test.invoke("notion_fetch_history", {{"databaseId", "times"}, {"startTimeProp", "Start"}, {"endTimeProp", "End"}});
  ASSERT_TRUE(reply) << reply.error();
  const std::string prefix =
      R"([{"page_id":"p1","task_title":"Write","description":"","duration":90.0,"date":"2024-05-01T08:00:00+00:00",)"
      R"("task":null,"is_paused":false},{"page_id":"p2","task_title":"Untitled","description":"","duration":0.0,)"
      R"("date":"2024-05-01T07:00:00+00:00","task":null,"is_paused":false},{"page_id":"p3",)";
  // Only a prefix is compared, because the date of p3 is the time of reading and changes from run
  // to run. It is parsed and checked separately below.
  EXPECT_TRUE(reply->starts_with(prefix)) << *reply;
  const json list = json::parse(*reply);
  ASSERT_EQ(list.size(), 3u);
  const auto p3_date = parse_rfc3339(list[2].at("date").get<std::string>());
  ASSERT_TRUE(p3_date);
  EXPECT_GE(*p3_date, before);
  EXPECT_LE(*p3_date, utc_now());

  // Without the property names every duration is 0 and every date the time of reading.
  const json bare = ok("notion_fetch_history", {{"databaseId", "times"}});
  ASSERT_EQ(bare.size(), 3u);
  // The same p1 gave 90.0 above; start and end are found by the property names in the arguments,
  // not guessed from the page.
  EXPECT_EQ(bare[0].at("duration"), 0.0);
  EXPECT_GE(*parse_rfc3339(bare[0].at("date").get<std::string>()), before);
}

// Notion rate-limited or out of service fails the command, so that the popup keeps the entries
// it lists; any other error object still gives an empty list.
TEST_F(NotionCommandsTest, HistoryFailsWhileNotionIsUnavailable) {
  for (const int status : {429, 500, 502, 503}) {
    server.reply("POST", "/v1/databases/times/query",
                 FakeReply::json(status, {{"object", "error"}, {"status", status}, {"code", "rate_limited"},
                                          {"message", "Try again later"}}));
    const std::string text = error("notion_fetch_history", {{"databaseId", "times"}});
    EXPECT_TRUE(text.starts_with("Notion API error: ")) << status << ": " << text;
    EXPECT_NE(text.find("Try again later"), std::string::npos) << status << ": " << text;
  }
  // These errors are not passing conditions, so they read as an empty history instead of failing
  // the command.
  for (const int status : {400, 401, 404}) {
    server.reply("POST", "/v1/databases/times/query",
                 FakeReply::json(status, {{"object", "error"}, {"status", status}, {"code", "validation_error"}}));
    EXPECT_EQ(ok("notion_fetch_history", {{"databaseId", "times"}}), json::array()) << status;
  }
}

// So do the lists of databases, users and tasks: the settings page and the task picker keep what
// they show rather than empty it while Notion is busy.
TEST_F(NotionCommandsTest, EveryListFailsWhileNotionIsUnavailable) {
  struct Case {
    std::string command;
    json args;
    std::string method, path;  // the request Notion refuses
  };
  // A task search inside a database makes two requests, so it appears twice, refused once at the
  // database read and once at the query. A refused read must fail the command here, although a
  // database that simply cannot be found falls back to the title property "Name".
  const std::vector<Case> cases = {
      {"notion_fetch_databases", json::object(), "POST", "/v1/search"},
      {"notion_fetch_users", json::object(), "GET", "/v1/users"},
      {"notion_fetch_recent_tasks", json::object(), "POST", "/v1/search"},
      {"notion_fetch_recent_tasks", {{"taskDbId", "tasks"}}, "POST", "/v1/databases/tasks/query"},
      {"notion_search_tasks", {{"query", "q"}}, "POST", "/v1/search"},
      {"notion_search_tasks", {{"query", "q"}, {"filterDatabaseId", "tasks"}}, "GET", "/v1/databases/tasks"},
      {"notion_search_tasks", {{"query", "q"}, {"filterDatabaseId", "tasks"}}, "POST", "/v1/databases/tasks/query"},
  };
  for (const Case& c : cases) {
    for (const int status : {429, 503}) {
      SCOPED_TRACE(c.command + " " + c.args.dump() + " " + c.path + " " + std::to_string(status));
      server.clear_replies();
      // Gives the database read a good answer so that the query after it is reached. In the case
      // that refuses the read itself, the reply queued next has to take precedence over this
      // standing one.
      server.reply_always("GET", "/v1/databases/tasks", FakeReply::json(200, {{"properties", {{"Task", {{"type", "title"}}}}}}));
      server.reply(c.method, c.path,
                   FakeReply::json(status, {{"object", "error"}, {"status", status}, {"code", "rate_limited"},
                                            {"message", "Try again later"}}));
      const std::string text = error(c.command, c.args);
      EXPECT_TRUE(text.starts_with("Notion API error: ")) << text;
      EXPECT_NE(text.find("Try again later"), std::string::npos) << text;
    }
  }
}

TEST_F(NotionCommandsTest, HistoryFilterAndLines) {
  struct Case {
    std::string name;
    json args;
    std::string persons;                 // the debug forms in both "person_prop" lines
    std::optional<std::string> filter;   // the filter line's values, or no filter
  };
  // A person filter needs both the property and the user id; one alone is reported in the lines
  // but not applied. An empty user id still counts as present. The quote in the property name
  // shows the two notations: escaped in the Some(...) form, raw in the filter line.
  const std::vector<Case> cases = {
      {"neither", json::object(), "person_prop=None, filter_person_id=None", std::nullopt},
      {"only the property", {{"personProp", "Who"}}, "person_prop=Some(\"Who\"), filter_person_id=None", std::nullopt},
      {"only the user", {{"filterPersonId", "u1"}, {"personProp", nullptr}},
       "person_prop=None, filter_person_id=Some(\"u1\")", std::nullopt},
      {"both", {{"personProp", "Wh\"o"}, {"filterPersonId", "u1"}},
       "person_prop=Some(\"Wh\\\"o\"), filter_person_id=Some(\"u1\")", "prop=Wh\"o, user_id=u1"},
      {"empty user id is present", {{"personProp", "Who"}, {"filterPersonId", ""}},
       "person_prop=Some(\"Who\"), filter_person_id=Some(\"\")", "prop=Who, user_id="},
  };
  // The request body as it is printed, indented by two spaces. The request itself carries the same
  // content in compact form, as the check further down shows.
  const std::string base_body =
      "{\n  \"page_size\": 20,\n  \"sorts\": [\n    {\n      \"direction\": \"descending\",\n"
      "      \"timestamp\": \"created_time\"\n    }\n  ]\n}";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    json args = c.args;
    args["databaseId"] = "times";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ok("notion_fetch_history", args), json::array());  // an unknown database: Notion's error object
    const std::string printed = ::testing::internal::GetCapturedStdout();

    const RecordedRequest query = only_request("POST", "/v1/databases/times/query");
    // The person line appears twice with the same values, first from the command and then from the
    // history reader, so both must receive the arguments unchanged.
    std::string expected = "[cmd] fetch_history: " + c.persons + "\n[history] " + c.persons + "\n";
    if (c.filter) {
      const json body = *query.json;
      EXPECT_EQ(body.at("filter"),
                (json{{"people", {{"contains", args["filterPersonId"]}}}, {"property", args["personProp"]}}));
      // The comparison as json above ignores key order, so the text is checked too: the filter
      // comes first and people stands before property.
      EXPECT_TRUE(query.body.starts_with(R"({"filter":{"people":{"contains":)")) << query.body;
      expected += "[history] Filtering by person: " + *c.filter + "\n[history] Query body: {\n  \"filter\": {\n";
      EXPECT_TRUE(printed.starts_with(expected)) << printed;
      // Checks that the printed filter object closes and the page size follows. Together with the
      // prefix this covers the layout without spelling out the whole filter.
      EXPECT_NE(printed.find("  },\n  \"page_size\": 20,\n"), std::string::npos) << printed;
    } else {
      EXPECT_EQ(query.body, R"({"page_size":20,"sorts":[{"direction":"descending","timestamp":"created_time"}]})");
      expected += "[history] No person filter applied\n[history] Query body: " + base_body + "\n";
      // Equality, not a prefix: without a filter nothing else may be printed, even though the
      // reply is an error object.
      EXPECT_EQ(printed, expected);
    }
  }
}

TEST_F(NotionCommandsTest, HistoryArgumentErrorPrintsNothing) {
  ::testing::internal::CaptureStdout();
  const std::string text = error("notion_fetch_history", {{"databaseId", "times"}, {"endTimeProp", 1}});
  // Arguments are checked before the first line is printed, so a rejected call leaves no trace in
  // the output and sends no request.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(text.starts_with("invalid args `endTimeProp` for command `notion_fetch_history`: ")) << text;
  EXPECT_TRUE(server.requests().empty());

  server.reply("POST", "/v1/databases/times/query", FakeReply::text(200, "<html>"));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(error("notion_fetch_history", {{"databaseId", "times"}}), "error decoding response body");
  // The query lines are there even though the command fails on the reply, so the output still
  // shows what was asked.
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("[history] Query body: {"), std::string::npos);
}

}  // namespace
}  // namespace kelvado
