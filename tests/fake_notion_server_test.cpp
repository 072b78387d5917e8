// The fake Notion server that the integration tests stand on: its default answers, its scripted
// replies and its prompt end.
#include "support/fake_notion_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "notion/http_client.h"
#include "shell/runtime.h"

namespace kelvado {
namespace {

using namespace std::chrono_literals;
using testing::FakeNotionServer;
using testing::FakeReply;
using Json = nlohmann::json;

// Gives each test a fresh server, client and runtime, so scripted replies, pages and limits set by
// one test do not reach the next.
class FakeNotionServerTest : public ::testing::Test {
 protected:
  // Sends a Notion request with the usual headers; `body` null means none.
  HttpResponse call(std::string method, const std::string& path, const Json& body = nullptr,
                    const std::string& token = "secret") {
    // The base URL already ends in "/v1": a test calls "/users" here, but scripts and looks up the
    // same request as "/v1/users".
    HttpRequest request = http_request(method, server.base_url() + path);
    http_header(request, "Authorization", "Bearer " + token);
    http_header(request, "Content-Type", "application/json");
    http_header(request, "Notion-Version", "2022-06-28");
    if (!body.is_null()) http_json_body(request, body);
    auto reply = block_on(runtime, client.send(std::move(request)));
    // A transport failure is recorded without ending the test, and the caller then gets an empty
    // response. An HTTP error status such as 404 is still a reply and passes here.
    EXPECT_TRUE(reply.has_value()) << reply.error().text;
    return reply.value_or(HttpResponse{});
  }
  // A body that cannot be read as JSON becomes null, so a following check of a field fails in
  // place of the parse.
  static Json json(const HttpResponse& response) { return http_response_json(response).value_or(Json()); }

  // Members are destroyed in reverse order: the client goes first, then the server, and the
  // runtime that drives the requests goes last.
  Runtime runtime;
  FakeNotionServer server;
  HttpClient client;
};

// The JSON library takes a list of pairs that begin with a string as an object. The extra braces
// therefore make the array of one rich-text item that a title needs.
Json title_property(const std::string& text) {
  return {{"title", {{{"text", {{"content", text}}}}}}};
}

// Follows two pages through creation, update and query. The answers of the server and its own
// `page` view are both checked, so a change must show in what it stores too.
TEST_F(FakeNotionServerTest, PagesAreCreatedUpdatedAndQueriedNewestFirst) {
  server.add_database({{"id", "db1"},
                       {"title", {{{"plain_text", "Time"}}}},
                       {"properties", {{"Name", {{"type", "title"}}}, {"End", {{"type", "date"}}}}}});
  const auto first = json(call("POST", "/pages", {{"parent", {{"database_id", "db1"}}}, {"properties", {{"Name", title_property("one")}}}}));
  const auto second = json(call("POST", "/pages", {{"parent", {{"database_id", "db1"}}}, {"properties", {{"Name", title_property("two")}}}}));
  ASSERT_TRUE(first["id"].is_string());
  EXPECT_NE(first["id"], second["id"]);
  // Only text.content was sent; the server derives plain_text from it.
  EXPECT_EQ(first["properties"]["Name"]["title"][0]["plain_text"], "one");
  EXPECT_EQ(first["parent"]["database_id"], "db1");

  const std::string id = first["id"];
  const auto patched = call("PATCH", "/pages/" + id, {{"properties", {{"End", {{"date", {{"start", "2024-01-15T10:00:00+00:00"}}}}}}}});
  EXPECT_EQ(patched.status, 200);
  // The date comes back with milliseconds, ".000", although it was sent without them. Comparing
  // with the sent string would fail.
  EXPECT_EQ(server.page(id).value()["properties"]["End"]["date"]["start"], "2024-01-15T10:00:00.000+00:00");
  // An explicit null clears the date.
  call("PATCH", "/pages/" + id, {{"properties", {{"End", {{"date", nullptr}}}}}});
  EXPECT_TRUE(server.page(id).value()["properties"]["End"]["date"].is_null());

  const auto listed = json(call("POST", "/databases/db1/query", {{"page_size", 20}}));
  ASSERT_EQ(listed["results"].size(), 2u);
  // The page created second is listed first. Both fit in the page size of 20, so has_more is
  // false.
  EXPECT_EQ(listed["results"][0]["id"], second["id"]);
  EXPECT_EQ(listed["has_more"], false);

  // "ON" is found in "one" but not in "two": the title filter ignores case.
  const auto found = json(call("POST", "/databases/db1/query", {{"filter", {{"property", "Name"}, {"title", {{"contains", "ON"}}}}}}));
  ASSERT_EQ(found["results"].size(), 1u);
  EXPECT_EQ(found["results"][0]["id"], first["id"]);

  // Notion's refusals.
  EXPECT_EQ(call("POST", "/pages", {{"parent", {{"database_id", "db1"}}}, {"properties", {{"Nope", title_property("x")}}}}).status, 400);
  // The empty properties hold nothing to refuse, so the 404 comes from the unknown page id alone.
  EXPECT_EQ(call("PATCH", "/pages/missing", {{"properties", Json::object()}}).status, 404);
  EXPECT_EQ(json(call("GET", "/databases/other"))["code"], "object_not_found");
  EXPECT_EQ(call("POST", "/nowhere", Json::object()).status, 404);
}

// Search filters the added objects by type and title until a scripted result list is set; the bot
// belongs to the workspace until an owner is named.
TEST_F(FakeNotionServerTest, SearchUsersAndTheBotOwner) {
  server.add_database({{"id", "db1"}, {"title", {{{"plain_text", "Projects"}}}}});
  server.add_page({{"id", "p1"}, {"properties", {{"Name", {{"title", {{{"plain_text", "Write report"}}}}}}}}});
  EXPECT_EQ(json(call("POST", "/search", {{"filter", {{"property", "object"}, {"value", "database"}}}}))["results"][0]["id"], "db1");
  EXPECT_EQ(json(call("POST", "/search", {{"query", "report"}, {"filter", {{"property", "object"}, {"value", "page"}}}}))["results"][0]["id"], "p1");
  EXPECT_TRUE(json(call("POST", "/search", {{"query", "zzz"}}))["results"].empty());
  // From here the scripted list is the answer, and the database and page added above no longer
  // come first.
  server.set_search_results(Json::array({{{"id", "scripted"}}}));
  EXPECT_EQ(json(call("POST", "/search", Json::object()))["results"][0]["id"], "scripted");

  server.set_users(Json::array({{{"object", "user"}, {"id", "u1"}, {"type", "person"}, {"name", "Ada"}}}));
  EXPECT_EQ(json(call("GET", "/users"))["results"][0]["name"], "Ada");

  EXPECT_EQ(json(call("GET", "/users/me"))["bot"]["owner"]["type"], "workspace");
  server.set_bot_owner("u1");
  const auto me = json(call("GET", "/users/me"));
  EXPECT_EQ(me["bot"]["owner"]["type"], "user");
  EXPECT_EQ(me["bot"]["owner"]["user"]["id"], "u1");
}

// The shapes Notion documents: rich text in pieces with annotations, every property of the
// database on each page with its id, date-times kept to the minute, lists paged at 100.
TEST_F(FakeNotionServerTest, AnswersInNotionsShapesAndLimits) {
  // The database is given sparsely, without plain_text, property ids or names. The checks below
  // show that the server fills them in.
  server.add_database({{"id", "db1"},
                       {"title", {{{"text", {{"content", "Time "}}}}, {{"text", {{"content", "Log"}}}, {"annotations", {{"bold", true}}}}}},
                       {"properties", {{"Name", {{"type", "title"}}}, {"Start", {{"type", "date"}}}, {"End", {{"type", "date"}}},
                                       {"Who", {{"type", "people"}}}}}});
  const Json database = json(call("GET", "/databases/db1"));
  EXPECT_EQ(database["title"][1]["plain_text"], "Log");
  EXPECT_EQ(database["title"][1]["annotations"]["bold"], true);
  // The title property has the fixed id "title", whatever its name is.
  EXPECT_EQ(database["properties"]["Name"]["id"], "title");
  EXPECT_EQ(database["properties"]["Start"]["name"], "Start");
  EXPECT_TRUE(database["properties"]["Start"]["date"].is_object());

  const Json link = {{"url", "https://example.com/"}};
  const Json created = json(call("POST", "/pages", {{"parent", {{"database_id", "db1"}}},
                                                    {"properties", {{"Name", {{"title", {{{"text", {{"content", "Write "}}}},
                                                                                         {{"text", {{"content", "report"}, {"link", link}}}}}}}},
                                                                    {"Start", {{"date", {{"start", "2026-12-17T09:12:34.567+00:00"}}}}}}}}));
  // The second piece is the one with a link, whose URL must also appear as href. Annotations that
  // were not sent come back as false.
  const Json& piece = created["properties"]["Name"]["title"][1];
  EXPECT_EQ(piece["type"], "text");
  EXPECT_EQ(piece["plain_text"], "report");
  EXPECT_EQ(piece["href"], "https://example.com/");
  EXPECT_EQ(piece["annotations"]["code"], false);
  // The seconds are cut off, not rounded: 09:12:34.567 is kept as 09:12:00.000.
  EXPECT_EQ(created["properties"]["Start"]["date"]["start"], "2026-12-17T09:12:00.000+00:00");
  EXPECT_TRUE(created["properties"]["End"]["date"].is_null()) << "a property not given is listed empty";
  EXPECT_EQ(created["properties"]["Who"]["people"], Json::array());
  EXPECT_TRUE(created["properties"]["Start"]["id"].is_string());

  // Kept exactly when switched so; the filter compares instants, or minutes when switched so.
  server.set_date_keeping(testing::DateKeeping::Exact);
  // This second page keeps 09:12:34.567 beside the first one, still at 09:12:00. The counts below
  // rely on exactly these two dates.
  const Json exact = json(call("POST", "/pages", {{"parent", {{"database_id", "db1"}}},
                                                  {"properties", {{"Start", {{"date", {{"start", "2026-12-17T09:12:34.567+00:00"}}}}}}}}));
  EXPECT_EQ(exact["properties"]["Start"]["date"]["start"], "2026-12-17T09:12:34.567+00:00");
  // Returns how many pages have a Start that stands in the given relation to the given time.
  const auto count = [&](const std::string& relation, const std::string& at) {
    return json(call("POST", "/databases/db1/query", {{"filter", {{"property", "Start"}, {"date", {{relation, at}}}}}}))["results"].size();
  };
  // By instants only the exact page matches: 34.567 seconds equals itself and is after 30, while
  // the first page is at 0 seconds.
  EXPECT_EQ(count("equals", "2026-12-17T09:12:34.567+00:00"), 1u);
  EXPECT_EQ(count("on_or_after", "2026-12-17T09:12:30+00:00"), 1u);
  server.set_date_filter(testing::DateFilter::Minutes);
  // By minutes both pages and both times are simply 09:12, so each query finds two pages. For the
  // same reason neither is before 09:12:59, though as instants both would be.
  EXPECT_EQ(count("equals", "2026-12-17T09:12:34.567+00:00"), 2u);
  EXPECT_EQ(count("on_or_after", "2026-12-17T09:12:30+00:00"), 2u);
  EXPECT_EQ(count("before", "2026-12-17T09:12:59+00:00"), 0u);

  // Notion's 400 for a rich-text array of more than 100 items.
  Json items = Json::array();
  for (int i = 0; i < 101; ++i) items.push_back({{"text", {{"content", "x"}}}});
  const auto refused = call("POST", "/pages", {{"parent", {{"database_id", "db1"}}}, {"properties", {{"Name", {{"title", items}}}}}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json(refused)["code"], "validation_error");
  EXPECT_EQ(json(refused)["message"], "body failed validation: body.properties.Name.title.length should be ≤ `100`, instead was `101`.");
  // One item fewer makes exactly 100, which is accepted: the limit is inclusive.
  items.erase(items.begin());
  EXPECT_EQ(call("POST", "/pages", {{"parent", {{"database_id", "db1"}}}, {"properties", {{"Name", {{"title", items}}}}}}).status, 200);

  // Users at most 100 a page, the next asked for with the cursor.
  Json users = Json::array();
  for (int i = 0; i < 150; ++i) {
    std::string id = "u";  // appended: GCC 12 takes "u" + a temporary for an overlapping copy (-Wrestrict)
    id += std::to_string(i);
    users.push_back({{"id", id}, {"type", "person"}, {"person", Json::object()}});
  }
  server.set_users(users);
  const Json first = json(call("GET", "/users"));
  ASSERT_EQ(first["results"].size(), 100u);
  EXPECT_EQ(first["has_more"], true);
  // The ids run from u0 to u149. The first page holds u0 to u99, and the cursor is the id of the
  // first user not yet sent, which leaves 50 for the second page.
  EXPECT_EQ(first["next_cursor"], "u100");
  EXPECT_EQ(first["results"][0]["avatar_url"], nullptr);
  const Json second = json(call("GET", "/users?start_cursor=u100"));
  ASSERT_EQ(second["results"].size(), 50u);
  EXPECT_EQ(second["has_more"], false);
  EXPECT_TRUE(second["next_cursor"].is_null());
  EXPECT_EQ(json(call("GET", "/users?page_size=10"))["results"].size(), 10u);
  // An unknown cursor is refused and does not restart the list.
  EXPECT_EQ(call("GET", "/users?start_cursor=nowhere").status, 400);
}

// What Notion refuses as the user leaves it: a body over 500 KB, a property renamed, an edit of a
// page in the trash (a page there is still read, and can be taken out again).
TEST_F(FakeNotionServerTest, RefusesWhatNotionRefuses) {
  server.add_database({{"id", "db1"}, {"properties", {{"Name", {{"type", "title"}}}, {"End", {{"type", "date"}}}}}});
  const Json page = json(call("POST", "/pages", {{"parent", {{"database_id", "db1"}}}, {"properties", {{"Name", title_property("one")}}}}));
  const std::string path = "/pages/" + page["id"].get<std::string>();
  const Json end = {{"properties", {{"End", {{"date", {{"start", "2026-12-17T09:12:00+00:00"}}}}}}}};
  // Checks status, code and a part of the message. The part matters because every refusal here
  // shares the same 400 and validation_error.
  const auto refused = [&](const HttpResponse& reply, const std::string& message) {
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(json(reply)["code"], "validation_error");
    EXPECT_NE(json(reply)["message"].get<std::string>().find(message), std::string::npos) << reply.body;
  };

  // The title alone is 500,000 bytes, so the JSON around it takes the body past that figure.
  const std::string long_title(500'000, 'a');
  refused(call("POST", "/pages", {{"parent", {{"database_id", "db1"}}}, {"properties", {{"Name", title_property(long_title)}}}}),
          "500KB");

  server.rename_property("db1", "End", "Finish");
  // The body still uses the old name "End". The page created before the renaming now lists its
  // property as "Finish".
  refused(call("PATCH", path, end), "End is not a property that exists.");
  EXPECT_TRUE(json(call("GET", path))["properties"].contains("Finish"));

  server.trash_page(page["id"].get<std::string>());
  const Json finish = {{"properties", {{"Finish", {{"date", {{"start", "2026-12-17T09:12:00+00:00"}}}}}}}};
  refused(call("PATCH", path, finish), "Can't edit block that is archived. You must unarchive the block before editing.");
  EXPECT_EQ(json(call("GET", path))["in_trash"], true);
  // Taking the page out of the trash is the one edit tried here that a trashed page accepts. The
  // body refused above then goes through unchanged.
  EXPECT_EQ(call("PATCH", path, {{"archived", false}}).status, 200);
  EXPECT_EQ(call("PATCH", path, finish).status, 200);
}

TEST_F(FakeNotionServerTest, TokenAndVersionAreChecked) {
  server.require_token("secret");
  EXPECT_EQ(call("GET", "/users").status, 200);
  // An empty token still sends an Authorization header, "Bearer " with nothing after it.
  const auto refused = call("GET", "/users", nullptr, "");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(json(refused)["code"], "unauthorized");

  // Built by hand because `call` adds the Notion-Version header to every request.
  HttpRequest bare = http_request("GET", server.base_url() + "/users");
  http_header(bare, "Authorization", "Bearer secret");
  const auto reply = block_on(runtime, client.send(bare));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(json(*reply)["code"], "missing_version");
  // A body that is not JSON.
  HttpRequest broken = http_request("POST", server.base_url() + "/search");
  // Token and version are both right here, so the refusal can come only from the body.
  http_header(broken, "Authorization", "Bearer secret");
  http_header(broken, "Notion-Version", "2022-06-28");
  // Set as raw text, since `call` takes a Json value and could not send a broken one.
  broken.body = "{";
  EXPECT_EQ(json(*block_on(runtime, client.send(broken)))["code"], "invalid_json");
}

TEST_F(FakeNotionServerTest, OneShotRepliesComeFirstThenStickyThenTheDefault) {
  // The sticky reply is registered first on purpose: the two one-shot replies added later must
  // still be used before it.
  server.reply_always("GET", "/v1/users", FakeReply::json(201, Json::object()));
  server.reply("GET", "/v1/users", FakeReply::text(500, "first"));
  // The wildcards match any method and path, but this reply waits its turn behind the 500 queued
  // before it.
  server.reply("*", "*", FakeReply::text(502, "second"));
  EXPECT_EQ(call("GET", "/users").status, 500);
  EXPECT_EQ(call("GET", "/users").status, 502);
  EXPECT_EQ(call("GET", "/users").status, 201);
  EXPECT_EQ(call("GET", "/users").status, 201);
  // The handler takes over from the sticky 201. Where it returns `standard()`, the server gives
  // its default 200 and does not fall back to that older reply.
  server.on("GET", "/v1/users", [](const testing::RecordedRequest& request) {
    return request.header("Authorization") == "Bearer a" ? FakeReply::text(203, "") : FakeReply::standard();
  });
  EXPECT_EQ(call("GET", "/users", nullptr, "a").status, 203);
  EXPECT_EQ(call("GET", "/users", nullptr, "b").status, 200);
  server.clear_replies();
  EXPECT_EQ(call("GET", "/users").status, 200);

  const auto received = server.requests_to("GET", "/v1/users");
  // Four calls, two to the handler and one after clearing make seven: clearing the replies keeps
  // the record of requests. Index 4 is thus the call with token "a".
  ASSERT_EQ(received.size(), 7u);
  EXPECT_EQ(received[4].header("Authorization"), "Bearer a");
  EXPECT_FALSE(received[0].json.has_value());
}

// Uses locals in place of the fixture, because the server must be destroyed in the middle of the
// test while client and runtime live on.
TEST(FakeNotionServerLifetime, EndsPromptlyWithHangingRequestsAndTheirClientsSeeTheClose) {
  Runtime runtime;
  HttpClient client;
  auto server = std::make_unique<FakeNotionServer>();
  server->reply_always("*", "*", FakeReply::hang());
  // Declared last and so destroyed first: a future from std::async waits for its thread, which
  // still uses the runtime and the client.
  std::vector<std::future<HttpResult<HttpResponse>>> replies;
  for (int i = 0; i < 3; ++i) {
    // The URL is built on the test's thread and copied into the task, so no task touches `server`
    // while it is being reset. Each request needs its own thread because `block_on` waits for the
    // reply.
    replies.push_back(std::async(std::launch::async, [&runtime, &client, url = server->base_url() + "/users"] {
      return block_on(runtime, client.send(http_request("GET", url)));
    }));
  }
  // All three requests must have arrived before the reset, or the test would not show the end of a
  // server with hanging requests.
  ASSERT_TRUE(server->wait_for_requests(3, 30s));
  const auto started = std::chrono::steady_clock::now();
  server.reset();
  // At once, not after the client's own time-outs of a minute and more (a busy machine may take
  // a few seconds).
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  for (auto& reply : replies) {
    ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
    // The closed connection reaches the client as an error, not as an empty response.
    EXPECT_FALSE(reply.get().has_value());
  }
}

// Past its rate limit the server answers as Notion does: 429 "rate_limited" with a Retry-After
// in whole seconds, to every request until that has passed, and it counts the requests that came
// inside the window. A limit of one request per ten seconds keeps the test clear of the clock.
TEST_F(FakeNotionServerTest, PastTheRateLimitRequestsAreAnswered429WithRetryAfter) {
  // The burst of 2 lets the first two requests through; at 0.1 per second the next is allowed only
  // about ten seconds later.
  server.limit_rate(testing::RateLimit{.requests_per_second = 0.1, .burst = 2});
  EXPECT_EQ(call("GET", "/users/me").status, 200);
  EXPECT_EQ(call("GET", "/users/me").status, 200);
  const HttpResponse limited = call("GET", "/users/me");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(json(limited)["code"], "rate_limited");
  const auto retry_after = http_response_header(limited, "Retry-After");
  ASSERT_TRUE(retry_after.has_value());
  // Nine is allowed as well as ten, as some of the wait may have passed before the third request.
  EXPECT_GE(std::stoi(*retry_after), 9);
  EXPECT_LE(std::stoi(*retry_after), 10);
  server.reply("GET", "/v1/users/me", FakeReply::text(200, "{}"));  // a limit comes before any script
  EXPECT_EQ(call("GET", "/users/me").status, 429);
  const auto figures = server.rate_figures();
  // Two requests passed and two got 429. Only the fourth counts as inside the window, because the
  // third was the one that first received a Retry-After.
  EXPECT_EQ(figures.requests, 4u);
  EXPECT_EQ(figures.rate_limited, 2u);
  EXPECT_EQ(figures.inside_retry_after, 1u);
  // Removing the limit takes effect at once, without waiting for the rest of the Retry-After. The
  // reply scripted above is a 200 too, so either answer fits.
  server.limit_rate(std::nullopt);
  EXPECT_EQ(call("GET", "/users/me").status, 200);
}

}  // namespace
}  // namespace kelvado
