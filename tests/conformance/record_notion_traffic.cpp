// Records every kind of request the program sends to Notion, and the fake server's answers,
// from the real commands and tracker against the fake server, and writes them out as TypeScript
// that assigns each body to the type Notion's official SDK gives it. `tsc --strict` then judges
// them (check_notion_traffic.sh): a body or an answer that Notion's own definitions refuse fails
// the check. One creation body with a deliberate fault goes to a file of its own, which must fail.
//
//   record_notion_traffic <output folder>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "notion/notion_pace.h"
#include "common/rfc3339.h"
#include "notion/notion_service.h"
#include "tracker/time_tracker.h"
#include "shell/runtime.h"
#include "app/app_state.h"
#include "support/eventually.h"
#include "support/fake_notion_server.h"
#include "support/test_app.h"

namespace kelvado {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeNotionServer;
using testing::RecordedReply;
using testing::RecordedRequest;

// Set by main from the first argument and read by the test and write_file; when it stays empty the
// test stops with the usage line.
std::filesystem::path g_output;

// The SDK's type for the body (or, for a GET, the query or path parameters) of a request, by its
// method and path; empty for a request the check does not know, which fails the recording.
struct RequestKind {
  // Becomes part of the name of an exported constant, so it may hold only characters that a
  // TypeScript identifier allows. The test also uses it to check that each expected sort of
  // request occurred.
  std::string kind;  // a name for the file
  // Pasted into the output as it stands, so it can be a whole type expression such as Omit<...>.
  std::string type;  // the TypeScript type the parameters are assigned to
  json parameters;   // what is checked
};

// The patterns bar slashes and question marks inside an id, so "/v1/databases/x/query" fits the
// query pattern and not the one for a single database. A request that fits nothing comes back with
// an empty kind.
RequestKind request_kind(const RecordedRequest& request) {
  static const std::regex database(R"(^/v1/databases/([^/?]+)$)");
  static const std::regex query(R"(^/v1/databases/([^/?]+)/query$)");
  static const std::regex page(R"(^/v1/pages/([^/?]+)$)");
  static const std::regex users(R"(^/v1/users(\?(.*))?$)");
  std::smatch match;
  // Without a JSON body this is null, on which contains() is simply false, so the tests below need
  // no separate case.
  const json body = request.json.value_or(json());
  if (request.method == "POST" && request.path == "/v1/search") {
    // Both sorts of request go to the same address. A body whose one field is page_size counts as
    // the connection test, and a body with anything more counts as a search.
    const bool connection_test = body.is_object() && body.size() == 1 && body.contains("page_size");
    return {connection_test ? "connection_test" : "search", "SearchParameters", body};
  }
  if (request.method == "POST" && request.path == "/v1/pages") return {"create_page", "CreatePageParameters", body};
  if (request.method == "PATCH" && std::regex_match(request.path, match, page)) {
    // The presence of the field decides, not its value: a PATCH that mentions archived is filed as
    // trash, others as updates.
    const bool trash = body.contains("archived");
    return {trash ? "trash_page" : "update_page", "Omit<UpdatePageParameters, \"page_id\">", body};
  }
  if (request.method == "POST" && std::regex_match(request.path, match, query)) {
    // The database's id travels in the address and not in the body, so it is taken out of the
    // SDK's type; otherwise the compiler would miss a required field. The page id of an update is
    // left out in the same way.
    return {"query_database", "Omit<QueryDatabaseParameters, \"database_id\" | \"filter_properties\">", body};
  }
  if (!request.body.empty()) return {};  // a GET carries no body
  if (request.method == "GET" && std::regex_match(request.path, match, database)) {
    // This request has no body, so the id from the address is what gets checked against the type.
    return {"get_database", "GetDatabaseParameters", json{{"database_id", match[1].str()}}};
  }
  if (request.method == "GET" && request.path == "/v1/users/me") return {"get_self", "GetSelfParameters", json::object()};
  if (request.method == "GET" && std::regex_match(request.path, match, users)) {
    json parameters = json::object();
    // Splits the query string into fields: "page_size=100&start_cursor=abc" gives page_size and
    // start_cursor. A part without an equals sign becomes a field with an empty value, and values
    // are kept as they stand in the address, without decoding.
    std::string rest = match[2].str();
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      const std::string pair = rest.substr(0, amp);
      const auto equals = pair.find('=');
      parameters[pair.substr(0, equals)] = equals == std::string::npos ? "" : pair.substr(equals + 1);
      rest = amp == std::string::npos ? "" : rest.substr(amp + 1);
    }
    // Values from an address are text, but the SDK's type wants a number here, so "100" becomes
    // 100. Text that is not a number would make stoi throw and fail the test.
    if (parameters.contains("page_size")) parameters["page_size"] = std::stoi(parameters["page_size"].get<std::string>());
    return {"list_users", "ListUsersParameters", parameters};
  }
  return {};
}

// The SDK's type of a success answer, by the request's method and path.
std::string reply_type(const RecordedReply& reply) {
  static const std::regex database(R"(^/v1/databases/[^/?]+$)");
  static const std::regex query(R"(^/v1/databases/[^/?]+/query$)");
  static const std::regex page(R"(^/v1/pages/[^/?]+$)");
  // Asked before the address, since a refusal has the same error shape whichever request it
  // answers.
  if (reply.status < 200 || reply.status > 299) return "NotionErrorBody";
  if (reply.method == "POST" && reply.path == "/v1/search") return "SearchResponse";
  if (reply.method == "POST" && reply.path == "/v1/pages") return "CreatePageResponse";
  if (reply.method == "PATCH" && std::regex_match(reply.path, page)) return "UpdatePageResponse";
  if (reply.method == "POST" && std::regex_match(reply.path, query)) return "QueryDatabaseResponse";
  if (reply.method == "GET" && std::regex_match(reply.path, database)) return "GetDatabaseResponse";
  // Must come before the line for the user list, whose prefix also fits this address and would
  // give it the wrong type.
  if (reply.method == "GET" && reply.path == "/v1/users/me") return "GetSelfResponse";
  if (reply.method == "GET" && reply.path.starts_with("/v1/users")) return "ListUsersResponse";
  return {};
}

// Put at the top of each TypeScript file, so each can be compiled without the others. The error
// type is declared here, and its code must be one from the SDK's own list.
constexpr const char* kImports =
    "import type {\n"
    "  CreatePageParameters, CreatePageResponse, GetDatabaseParameters, GetDatabaseResponse,\n"
    "  GetSelfParameters, GetSelfResponse, ListUsersParameters, ListUsersResponse,\n"
    "  QueryDatabaseParameters, QueryDatabaseResponse, SearchParameters, SearchResponse,\n"
    "  UpdatePageParameters, UpdatePageResponse,\n"
    "} from \"@notionhq/client/build/src/api-endpoints\";\n"
    "import type { APIErrorCode } from \"@notionhq/client\";\n\n"
    "// Notion's error object, with a code of the SDK's list.\n"
    "export type NotionErrorBody = { object: \"error\"; status: number; code: `${APIErrorCode}`; message: string };\n\n";

// The assertion leaves only this function, so the test goes on to the other files after one could
// not be written, and still counts as failed.
void write_file(const std::string& name, const std::string& text) {
  std::ofstream out(g_output / name);
  out << text;
  ASSERT_TRUE(out.good()) << name;
}

// The number fixes the id, so the same person can be named again anywhere: user(2) has the id
// ending in 000000000002. The number is padded to twelve digits, which makes 36 characters and
// fits the buffer.
json user(int number) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", number);
  return {{"object", "user"}, {"id", id}, {"type", "person"}, {"name", "Person " + std::to_string(number)},
          {"avatar_url", nullptr}, {"person", {{"email", "person" + std::to_string(number) + "@example.com"}}}};
}

// A title in three pieces: plain, bold with a link, and a mention of a person.
json title_in_pieces(const std::string& first, const std::string& bold, const json& mentioned) {
  // Each piece carries its own plain_text, so "Time " and "Log" with the first person read
  // together as "Time Log@Person 1". The mention repeats only the person's id, not the whole user.
  return json::array(
      {{{"type", "text"}, {"text", {{"content", first}, {"link", nullptr}}}, {"plain_text", first}},
       {{"type", "text"},
        {"text", {{"content", bold}, {"link", {{"url", "https://example.com/"}}}}},
        {"annotations", {{"bold", true}, {"italic", false}, {"strikethrough", false}, {"underline", false},
                         {"code", false}, {"color", "default"}}},
        {"plain_text", bold},
        {"href", "https://example.com/"}},
       {{"type", "mention"},
        {"mention", {{"type", "user"}, {"user", {{"object", "user"}, {"id", mentioned["id"]}}}}},
        {"plain_text", "@" + mentioned["name"].get<std::string>()},
        {"href", nullptr}}});
}

// Fills the server with 103 databases, one task page, 150 people and one bot. The ids are fixed
// because start_args and the test name the same databases and the same page again.
void add_workspace(FakeNotionServer& server) {
  const json person = user(1);
  // The time database has both a status and a select property with the options Running and Done,
  // so one set of option names serves both timer runs. Its Task relation points at the second
  // database, which the related-database command looks up.
  server.add_database({{"id", "0a0a0a0a-0000-4000-8000-000000000001"},
                       {"title", title_in_pieces("Time ", "Log", person)},
                       {"icon", {{"type", "emoji"}, {"emoji", "⏱"}}},
                       {"properties",
                        {{"Name", {{"type", "title"}}},
                         {"Start", {{"type", "date"}}},
                         {"End", {{"type", "date"}}},
                         {"Person", {{"type", "people"}}},
                         {"Task", {{"type", "relation"},
                                   {"relation", {{"database_id", "0a0a0a0a-0000-4000-8000-000000000002"},
                                                 {"type", "single_property"},
                                                 {"single_property", json::object()}}}}},
                         {"Status", {{"type", "status"},
                                     {"status", {{"options", json::array({{{"name", "Running"}}, {{"name", "Done"}}})},
                                                 {"groups", json::array({{{"name", "To-do"}, {"option_ids", json::array()}}})}}}}},
                         {"Kind", {{"type", "select"},
                                   {"select", {{"options", json::array({{{"name", "Running"}}, {{"name", "Done"}}})}}}}}}}});
  server.add_database({{"id", "0a0a0a0a-0000-4000-8000-000000000002"},
                       {"title", json::array({{{"type", "text"}, {"text", {{"content", "Tasks"}}}}})},
                       {"properties", {{"Task name", {{"type", "title"}}}}}});
  // More databases than one page of the search holds: the list is read on a second page.
  for (int i = 0; i < 101; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "0b0b0b0b-0000-4000-8000-%012d", i);
    server.add_database({{"id", id},
                         {"title", json::array({{{"type", "text"}, {"text", {{"content", "Other " + std::to_string(i)}}}}})},
                         {"properties", {{"Name", {{"type", "title"}}}}}});
  }
  // The page belongs to the task database, and its title contains "report", the word the test
  // searches for. The timer runs name it as their task.
  server.add_page({{"id", "0c0c0c0c-0000-4000-8000-000000000001"},
                   {"created_by", {{"object", "user"}, {"id", person["id"]}}},
                   {"last_edited_by", {{"object", "user"}, {"id", person["id"]}}},
                   {"cover", nullptr},
                   {"icon", nullptr},
                   {"archived", false},
                   {"in_trash", false},
                   {"url", "https://www.notion.so/0c0c0c0c000040008000000000000001"},
                   {"public_url", nullptr},
                   {"parent", {{"type", "database_id"}, {"database_id", "0a0a0a0a-0000-4000-8000-000000000002"}}},
                   {"properties", {{"Task name", {{"title", title_in_pieces("Write ", "report", person)}}}}}});
  json users = json::array();
  for (int i = 1; i <= 150; ++i) users.push_back(user(i));
  users.push_back({{"object", "user"}, {"id", "bot-0000"}, {"type", "bot"}, {"name", "kelvado"}, {"avatar_url", nullptr},
                   {"bot", json::object()}});
  server.set_users(users);
  // The owner is person 1, while the test passes person 2 explicitly, so the two ways of choosing
  // a person lead to different ids in the recorded bodies.
  server.set_bot_owner(person["id"].get<std::string>());
}

// The status type must be the kind of the property named beside it: Status goes with status and
// Kind with select. An empty person id stands for no person chosen.
json start_args(const std::string& status_prop, const std::string& status_type, const std::string& person_id) {
  return {{"task", {{"id", "0c0c0c0c-0000-4000-8000-000000000001"}, {"title", "Write report"}}},
          {"description", "Design review"},
          {"defaultTitle", "Work"},
          {"databaseId", "0a0a0a0a-0000-4000-8000-000000000001"},
          {"startTimeProp", "Start"},
          {"taskProp", "Task"},
          {"personProp", "Person"},
          {"personId", person_id},
          {"statusProp", status_prop},
          {"statusPropType", status_type},
          {"statusRunning", "Running"},
          {"statusStopped", "Done"}};
}

// Works in a fixed order: run the commands, write down the requests so far, provoke one refusal,
// write down the answers, and last make the faulty body. The refused creation comes after the
// requests are collected, so its body stays out of requests.ts while its answer is included in
// replies.ts.
TEST(NotionTraffic, EveryRequestKindAndAnswerIsRecorded) {
  ASSERT_FALSE(g_output.empty()) << "usage: record_notion_traffic <output folder>";
  std::filesystem::create_directories(g_output);
  FakeNotionServer server;
  add_workspace(server);
  testing::TestApp app({.notion_base_url = server.base_url()});
  const std::string time_db = "0a0a0a0a-0000-4000-8000-000000000001";
  const std::string task_db = "0a0a0a0a-0000-4000-8000-000000000002";
  const std::string person = user(2)["id"];

  app.invoke_ok("notion_update_token", {{"token", "secret"}});
  app.invoke_ok("notion_test_connection");
  // The 2 named databases and the 101 others; a list read from one page only would be shorter.
  EXPECT_EQ(app.invoke_ok("notion_fetch_databases").size(), 103u);
  app.invoke_ok("notion_fetch_properties", {{"databaseId", time_db}});
  app.invoke_ok("notion_fetch_related_database_id", {{"databaseId", time_db}, {"relationPropertyName", "Task"}});
  // The server holds 151 users, and the bot among them must be left out.
  EXPECT_EQ(app.invoke_ok("notion_fetch_users").size(), 150u);
  // The task look-ups run once without a database and once with one, so whatever they send in
  // either case is recorded.
  app.invoke_ok("notion_fetch_recent_tasks", {{"optionalTaskDbId", nullptr}, {"taskDbId", nullptr}});
  app.invoke_ok("notion_fetch_recent_tasks", {{"optionalTaskDbId", task_db}, {"taskDbId", nullptr}});
  app.invoke_ok("notion_search_tasks", {{"query", "report"}, {"filterDatabaseId", nullptr}});
  app.invoke_ok("notion_search_tasks", {{"query", "report"}, {"filterDatabaseId", task_db}});

  auto state = app.app->state();
  // The page is created in the background after timer_start returns, so this asks the tracker
  // until it knows the id. The assignment inside the condition keeps the last answer; after a
  // timeout the failure is recorded and the result is an empty string.
  const auto page_id = [&] {
    std::optional<std::string> id;
    EXPECT_TRUE(testing::eventually([&] {
      return (id = block_on(app.app->runtime(), TimeTracker::get_state(state->time_tracker)).notion_page_id).has_value();
    }));
    return id.value_or("");
  };
  // Waits up to 30 seconds for the tracker's writes, so that the write of one timer step is
  // finished before the next command is given.
  const auto settle = [&] {
    EXPECT_TRUE(block_on(app.app->runtime(), TimeTracker::wait_for_writes(state->time_tracker, 30s)));
  };
  // A run with every property kind (a status property), paused, resumed and stopped; then one
  // with a select property and the integration's owner as the person.
  const json end = {{"endTimeProp", "End"}};
  app.invoke_ok("timer_start", start_args("Status", "status", person));
  const std::string first_page = page_id();
  app.invoke_ok("timer_pause", end);
  settle();
  app.invoke_ok("timer_resume", end);
  settle();
  app.invoke_ok("timer_stop", end);
  settle();
  app.invoke_ok("timer_start", start_args("Kind", "select", ""));
  // Called for its waiting alone: the timer is stopped only once the page of this run is known.
  page_id();
  app.invoke_ok("timer_stop", end);
  settle();
  app.invoke_ok("notion_fetch_history", {{"databaseId", time_db}, {"startTimeProp", "Start"}, {"endTimeProp", "End"},
                                         {"personProp", "Person"}, {"filterPersonId", person}});

  // The trash and the look-ups of a creation that may have been made, with a start and without.
  NotionService& notion = *state->notion_service;
  PendingUpdate trash;
  trash.page_id = first_page;
  // Makes the update one that request_kind files as trash_page. It uses the first run's page and
  // comes after the history is read.
  trash.archive = true;
  EXPECT_TRUE(block_on(app.app->runtime(), notion.update_page(trash)).has_value());
  PendingCreate entry;
  entry.title = "Design review";
  entry.mapping.database_id = time_db;
  entry.mapping.start_time_prop = "Start";
  entry.mapping.person_prop = "Person";
  entry.mapping.person_id = person;
  entry.start_time = format_rfc3339(std::chrono::system_clock::now());
  // Twenty minutes around the present, so the start time set just above lies inside the window.
  const auto window_from = std::chrono::system_clock::now() - 10min;
  const auto window_until = std::chrono::system_clock::now() + 10min;
  EXPECT_TRUE(block_on(app.app->runtime(), notion.find_entry(entry, window_from, window_until)).has_value());
  entry.mapping.start_time_prop.reset();
  EXPECT_TRUE(block_on(app.app->runtime(), notion.find_entry(entry, window_from, window_until)).has_value());

  // Every request of the program, each assigned to the SDK's type of its parameters.
  std::string requests = kImports;
  std::set<std::string> kinds;
  // Keeps the body of a creation that has a Status property. Only the first run makes one, as the
  // second uses Kind, and the body is reused below for the refused creation and for the faulty
  // one.
  std::optional<json> creation_with_status;
  int number = 0;
  for (const RecordedRequest& request : server.requests()) {
    const RequestKind kind = request_kind(request);
    ASSERT_FALSE(kind.kind.empty()) << "a request the check does not know: " << request.method << " " << request.path
                                    << " " << request.body;
    kinds.insert(kind.kind);
    char name[64];
    // The running number keeps the constants apart when a kind occurs more than once, as in
    // request_001_search and request_002_search.
    std::snprintf(name, sizeof name, "request_%03d_%s", ++number, kind.kind.c_str());
    requests += "// " + request.method + " " + request.path + "\nexport const " + name + ": " + kind.type + " = " +
                kind.parameters.dump(2) + ";\n\n";
    if (kind.kind == "create_page" && kind.parameters["properties"].contains("Status")) creation_with_status = kind.parameters;
  }
  // Guards against a check that passes because a command no longer sends its request: a kind that
  // is absent would otherwise leave nothing for the compiler to refuse.
  for (const char* wanted : {"connection_test", "search", "get_database", "query_database", "list_users", "get_self",
                             "create_page", "update_page", "trash_page"}) {
    EXPECT_TRUE(kinds.contains(wanted)) << "no request of the kind " << wanted << " was recorded";
  }
  EXPECT_GE(server.requests_to("GET", "/v1/users").size(), 1u);

  // A creation refused for a title of 101 items: Notion's error object.
  json too_long = *creation_with_status;
  // Only the title is replaced, so the number of its items is the one difference from a body the
  // server took before.
  too_long["properties"]["Name"]["title"] = json::array();
  for (int i = 0; i < 101; ++i) too_long["properties"]["Name"]["title"].push_back({{"text", {{"content", "x"}}}});
  EXPECT_FALSE(block_on(app.app->runtime(), notion.send_creation(too_long)).has_value());

  // Every answer of the fake server, each assigned to the SDK's type of that answer.
  std::string replies = kImports;
  number = 0;
  bool refusal = false;
  for (const RecordedReply& reply : server.replies()) {
    const std::string type = reply_type(reply);
    ASSERT_FALSE(type.empty()) << "an answer the check does not know: " << reply.method << " " << reply.path;
    // Parsing with exceptions off gives a discarded value for text that is not JSON, so the
    // assertion can show the answer and its address.
    const json body = json::parse(reply.body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << reply.path << ": " << reply.body;
    refusal = refusal || type == "NotionErrorBody";
    char name[64];
    std::snprintf(name, sizeof name, "reply_%03d", ++number);
    replies += "// " + std::to_string(reply.status) + " to " + reply.method + " " + reply.path + "\nexport const " +
               name + ": " + type + " = " + body.dump(2) + ";\n\n";
  }
  EXPECT_TRUE(refusal) << "Notion's refusal of 101 title items was not recorded";

  // The same creation with one fault: a status given as a bare name, not as {"name": ...}.
  ASSERT_TRUE(creation_with_status.has_value());
  json wrong = *creation_with_status;
  // The rest of the body stays as it was sent, so a compiler error in this file can be put down to
  // this one value.
  wrong["properties"]["Status"]["status"] = "Running";
  std::string wrong_text = kImports;
  wrong_text += "export const wrong_create_page: CreatePageParameters = " + wrong.dump(2) + ";\n";

  write_file("requests.ts", requests);
  write_file("replies.ts", replies);
  write_file("wrong_request.ts", wrong_text);
  // With noEmit the compiler only checks and writes nothing. The empty types list keeps it from
  // loading type packages that happen to be installed around the folder.
  const json options = {{"strict", true}, {"noEmit", true}, {"types", json::array()}, {"target", "es2020"},
                        {"module", "commonjs"}, {"moduleResolution", "node"}};
  // Two projects, because the faulty file has to be refused on its own while the recorded traffic
  // has to pass; in one project a single error would decide both.
  write_file("tsconfig.json", json{{"compilerOptions", options}, {"files", {"requests.ts", "replies.ts"}}}.dump(2));
  write_file("tsconfig.wrong.json", json{{"compilerOptions", options}, {"files", {"wrong_request.ts"}}}.dump(2));
}

}  // namespace
}  // namespace kelvado

int main(int argc, char** argv) {
  // The fake Notion server takes any pace.
  kelvado::set_default_notion_pace(kelvado::kUnpacedNotion);
  ::testing::InitGoogleTest(&argc, argv);
  // Read after InitGoogleTest, which removes its own flags from argv, so the folder is the first
  // argument even when such flags come before it.
  if (argc > 1) kelvado::g_output = argv[1];
  return RUN_ALL_TESTS();
}
