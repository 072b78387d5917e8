/*
 * Exercises the HTTP client end to end against a local fake server, and its helper functions
 * directly. A typical test queues a reply for a method and path, sends through the coroutine
 * runtime, then checks both the result and what the server recorded. Failures come in two grades
 * that callers must keep apart: a result without a value means that no status arrived, while a
 * response with body_error has a status and headers but no readable body. Replies have to be
 * queued before the request that should receive them. Time bounds are generous, so that a slow
 * machine does not fail a correct client.
 */
#include "notion/http_client.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "shell/runtime.h"
#include "support/fake_notion_server.h"

namespace kelvado {
namespace {

using namespace std::chrono_literals;
using testing::FakeNotionServer;
using testing::FakeReply;
using Json = nlohmann::json;

// Transport errors begin with this, followed by the address and "): " and then the reason. The
// tests build the expected start from these parts.
constexpr std::string_view kTransportPrefix = "error sending request for url (";

// GoogleTest builds a new fixture for each test, so recorded requests, queued replies and pooled
// connections do not carry over from one to the next.
class HttpClientTest : public ::testing::Test {
 protected:
  // Blocks the test thread until the coroutine has finished. The request is taken by value, so a
  // test can pass a named request and still use it afterwards.
  HttpResult<HttpResponse> send(HttpRequest request) { return block_on(runtime, client.send(std::move(request))); }
  HttpResult<HttpResponse> send_with(HttpClient& other, HttpRequest request) {
    return block_on(runtime, other.send(std::move(request)));
  }
  std::string url(std::string_view path) const { return server.origin() + std::string(path); }

  // Declared first so that it is destroyed last, after every client.
  Runtime runtime;
  FakeNotionServer server;
  // Destroyed before the server and the runtime, since members go in reverse order of declaration.
  HttpClient client;
};

TEST_F(HttpClientTest, HeadersAndCompactJsonBodyArriveAsBuilt) {
  server.reply("POST", "/v1/pages", FakeReply::json(200, {{"id", "p1"}}));
  HttpRequest request = http_request("POST", url("/v1/pages"));
  http_header(request, "Authorization", "Bearer ");
  http_header(request, "Content-Type", "application/json");
  http_header(request, "Notion-Version", "2022-06-28");
  // Inserted as "object" then "id": the text must put "id" first and carry no blanks.
  Json body = Json::object();
  body["object"] = "page";
  body["id"] = 7;
  // nlohmann::json reads a braced list as an object when each element is a pair that starts with a
  // string. The outer list therefore becomes an object, while {1, 2.5, "x y"} stays an array.
  body["nested"] = {{"z", {1, 2.5, "x y"}}, {"a", nullptr}};
  http_json_body(request, body);

  const auto response = send(request);
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->status, 200);

  const auto received = server.requests();
  // ASSERT and not EXPECT, because the next line reads element 0 and must not run on an empty
  // list.
  ASSERT_EQ(received.size(), 1u);
  const auto& sent = received[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/v1/pages");
  EXPECT_EQ(sent.header("Authorization"), "Bearer ");
  EXPECT_EQ(sent.header("Notion-Version"), "2022-06-28");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  // http_json_body ran after the content type had been set by hand, so a count of 2 would mean
  // that it had added its own.
  EXPECT_EQ(sent.header_count("Content-Type"), 1u);
  // curl can add an "Expect: 100-continue" header to uploads by itself and then hold the body back
  // while it waits for the server's consent.
  EXPECT_FALSE(sent.header("Expect").has_value());
  EXPECT_EQ(sent.body, R"({"id":7,"nested":{"a":null,"z":[1,2.5,"x y"]},"object":"page"})");
}

// Looks at the request object alone; nothing is sent. The second half uses a lower-case name to
// show that an existing header is found in any letter case.
TEST_F(HttpClientTest, JsonBodyAddsContentTypeOnlyWhenMissing) {
  HttpRequest request = http_request("PATCH", url("/v1/pages/x"));
  http_json_body(request, Json{{"a", 1}});
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));

  HttpRequest typed = http_request("PATCH", url("/v1/pages/x"));
  http_header(typed, "content-type", "application/json");
  http_json_body(typed, Json{{"a", 1}});
  EXPECT_EQ(typed.headers.size(), 1u);
}

TEST_F(HttpClientTest, MethodTextSelectsPostAndPatchExactlyAndGetOtherwise) {
  struct Case {
    const char* text;
    const char* method;
  };
  // The match is exact: another letter case, a leading blank or an extra letter is enough to fall
  // back to GET, and so are real methods such as PUT and DELETE.
  const Case cases[] = {{"POST", "POST"}, {"PATCH", "PATCH"}, {"GET", "GET"},     {"post", "GET"},
                        {"Patch", "GET"}, {"PUT", "GET"},     {"", "GET"},        {"PATCHX", "GET"},
                        {" POST", "GET"}, {"DELETE", "GET"}};
  for (const auto& c : cases) {
    // Without this the records of earlier rows would add up and the size check below would fail
    // from the second row on.
    server.clear_requests();
    HttpRequest request = http_request(c.text, url("/v1/users"));
    http_header(request, "Content-Type", "application/json");
    // Looks at the method after selection, so the row "post" counts as GET and gets no body.
    if (request.method != "GET") request.body = "{}";
    ASSERT_EQ(request.method, c.method) << c.text;
    ASSERT_TRUE(send(request).has_value()) << c.text;
    const auto received = server.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, c.method) << c.text;
    // A GET carries the JSON content type too, but no body.
    EXPECT_EQ(received[0].header("Content-Type"), "application/json");
    if (std::string_view(c.method) == "GET") {
      EXPECT_EQ(received[0].body, "");
    } else {
      EXPECT_EQ(received[0].body, "{}");
    }
  }
}

// Parsing does not look at the status: a 401 with a JSON body parses, while a 200 with HTML does
// not.
TEST_F(HttpClientTest, ResponseOfAnyStatusIsReadAsJsonOrFailsWithTheDecodingText) {
  server.reply("GET", "/v1/a", FakeReply::json(200, {{"results", Json::array()}}));
  server.reply("GET", "/v1/b", FakeReply::json(401, {{"object", "error"}, {"status", 401}}));
  server.reply("GET", "/v1/c", FakeReply::text(200, "<html>proxy says no</html>", "text/html"));
  server.reply("GET", "/v1/d", FakeReply::text(500, ""));
  // A complete value followed by more text must fail as a whole, not yield the part that could be
  // read.
  server.reply("GET", "/v1/e", FakeReply::text(200, R"({"a":1} trailing)"));

  auto a = send(http_request("GET", url("/v1/a")));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(http_response_json(*a), Json({{"results", Json::array()}}));

  auto b = send(http_request("GET", url("/v1/b")));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->status, 401);
  ASSERT_TRUE(http_response_json(*b).has_value());
  EXPECT_EQ((*http_response_json(*b))["object"], "error");

  // HTML, an empty body and trailing text all give the same fixed message, without any detail from
  // the parser.
  for (const char* path : {"/v1/c", "/v1/d", "/v1/e"}) {
    auto reply = send(http_request("GET", url(path)));
    ASSERT_TRUE(reply.has_value()) << path;
    const auto parsed = http_response_json(*reply);
    ASSERT_FALSE(parsed.has_value()) << path;
    EXPECT_EQ(parsed.error(), "error decoding response body");
  }
}

// A sequence cut short counts as one error, so E2 82 before "z" gives a single U+FFFD. C0 can
// never begin a sequence and A0 may not follow ED, so in those rows each byte is replaced
// separately.
TEST(HttpResponseText, KeepsUtf8AndReplacesWhatIsNotUtf8) {
  struct Case {
    std::string body;
    std::string text;
  };
  // The literals are split after \x9F because a hex escape takes in as many hex digits as follow,
  // and the letter "e" is one of them.
  const Case cases[] = {
      {"plain", "plain"},
      {"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      {"a\xC3", "a\xEF\xBF\xBD"},                      // cut short at the end
      {"a\xE2\x82z", "a\xEF\xBF\xBDz"},                // one replacement for the cut sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},        // overlong form
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(http_response_text(HttpResponse{200, c.body, std::nullopt, {}}), c.text);
}

TEST(HttpStatus, TextIsCodeAndRegisteredPhrase) {
  struct Case {
    int status;
    const char* text;
  };
  // Codes without a registered phrase, such as 306 and 499, keep their number and get a fixed
  // placeholder. The wording for 413 and 422 is pinned as well: newer HTTP specifications renamed
  // both, so swapping in a current table would change these texts.
  const Case cases[] = {
      {200, "200 OK"},
      {203, "203 Non-Authoritative Information"},
      {400, "400 Bad Request"},
      {401, "401 Unauthorized"},
      {403, "403 Forbidden"},
      {404, "404 Not Found"},
      {409, "409 Conflict"},
      {413, "413 Payload Too Large"},
      {418, "418 I'm a teapot"},
      {422, "422 Unprocessable Entity"},
      {425, "425 Too Early"},
      {429, "429 Too Many Requests"},
      {499, "499 <unknown status code>"},
      {500, "500 Internal Server Error"},
      {502, "502 Bad Gateway"},
      {503, "503 Service Unavailable"},
      {504, "504 Gateway Timeout"},
      {510, "510 Not Extended"},
      {306, "306 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(http_status_text(c.status), c.text);
}

TEST_F(HttpClientTest, StatusOfTheReplyIsPassedOn) {
  // Error statuses still count as successful sends; it is left to the caller to judge them. 499
  // shows that an unregistered code passes unchanged.
  for (int status : {201, 204, 401, 418, 429, 499, 503}) {
    server.reply("GET", "/v1/s", FakeReply::text(status, ""));
    const auto reply = send(http_request("GET", url("/v1/s")));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, status);
  }
}

// The answer's headers reach the caller (Retry-After above all), also with a body that could not
// be read; names are found in any letter case, values come without the blanks around them.
TEST_F(HttpClientTest, TheAnswersHeadersArePassedOn) {
  server.reply("GET", "/v1/limited", FakeReply::text(429, "{}").header("Retry-After", "  2 ").header("X-Two", "a"));
  server.reply("GET", "/v1/cut", FakeReply::cut(429));
  server.reply("GET", "/v1/plain", FakeReply::text(200, ""));
  const auto limited = send(http_request("GET", url("/v1/limited")));
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(http_response_header(*limited, "retry-after"), "2");
  EXPECT_EQ(http_response_header(*limited, "X-TWO"), "a");
  // The length of the body "{}".
  EXPECT_EQ(http_response_header(*limited, "Content-Length"), "2");
  // The whole name must match; "Retry" is merely the beginning of "Retry-After".
  EXPECT_EQ(http_response_header(*limited, "Retry"), std::nullopt);
  const auto cut = send(http_request("GET", url("/v1/cut")));
  // Both conditions matter: the status and headers came in before the break, so the result has a
  // value, and the break itself is reported in body_error.
  ASSERT_TRUE(cut.has_value() && cut->body_error.has_value());
  EXPECT_EQ(http_response_header(*cut, "Content-Type"), "application/json");
  const auto plain = send(http_request("GET", url("/v1/plain")));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(http_response_header(*plain, "Retry-After"), std::nullopt);
}

TEST_F(HttpClientTest, RedirectsAreNotFollowed) {
  server.reply("GET", "/v1/users", FakeReply::text(302, "").header("Location", url("/v1/elsewhere")));
  const auto reply = send(http_request("GET", url("/v1/users")));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 302);
  // Following the redirect would have shown up here as a second request, to /v1/elsewhere.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, ConnectionsAreReusedFromRequestToRequest) {
  // Each send ends before the next begins, so the connection is idle again and can be taken up by
  // the following request.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(http_request("GET", url("/v1/users"))).has_value());
  const auto received = server.requests();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].connection, received[1].connection);
  EXPECT_EQ(received[1].connection, received[2].connection);
}

TEST_F(HttpClientTest, ARequestThatMustNotRepeatIsSentOnceEvenWhenItsConnectionDrops) {
  // The first answer to the creation is a silent drop; curl would send a request on a reused
  // connection once more, and the second one would be answered.
  server.reply("POST", "/v1/pages", FakeReply::drop());
  // Leaves an idle connection behind. Without it the creation would open a new connection anyway,
  // and the test would pass even if fresh_connection had no effect.
  ASSERT_TRUE(send(http_request("GET", url("/v1/users"))).has_value());
  HttpRequest create = http_request("POST", url("/v1/pages"));
  http_json_body(create, Json::object());
  // Keeps the creation off the idle connection, which is where curl's silent repeat would set in.
  // A repeated creation could make the same page twice.
  create.fresh_connection = true;
  EXPECT_FALSE(send(create).has_value());
  EXPECT_EQ(server.requests_to("POST", "/v1/pages").size(), 1u);
}

// A port with nothing listening on it.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which asks the kernel to pick a free one; getsockname then reads back which
  // one it chose. Closing the socket leaves that port without a listener.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST_F(HttpClientTest, NoResponseIsATransportFailureThatNamesTheAddress) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/users";
  // Set for every such request, not just one, so that a repeated attempt would meet the same drop
  // instead of an ordinary answer.
  server.reply_always("POST", "/v1/pages", FakeReply::drop());
  server.reply_always("GET", "/v1/late-drop", FakeReply::drop().delay(100ms));
  struct Case {
    std::string address;
    bool sent;  // whether the server can have seen the request
  };
  // The flag is false where the connection was refused and where the address is not a usable http
  // one. It is true where the server took the request and then dropped it, at once or after 100
  // ms: there the caller cannot know whether the request took effect.
  const Case cases[] = {{refused, false},           {url("/v1/pages"), true},        {url("/v1/late-drop"), true},
                        {"file:///etc/passwd", false}, {"not a url at all", false}, {"ftp://127.0.0.1/", false}};
  for (const auto& [address, sent] : cases) {
    // Each case after a good request, so that the broken ones arrive on a reused connection.
    ASSERT_TRUE(send(http_request("GET", url("/v1/users"))).has_value());
    // The immediate drop is registered for POST, so that address has to be sent with POST; the
    // others use GET.
    HttpRequest request = http_request(address == url("/v1/pages") ? "POST" : "GET", address);
    if (request.method == "POST") http_json_body(request, Json::object());
    const auto reply = send(request);
    ASSERT_FALSE(reply.has_value()) << address;
    EXPECT_TRUE(reply.error().text.starts_with(std::string(kTransportPrefix) + address + "): ")) << reply.error().text;
    // The 3 counts the characters of "): ", so the text has to go on after them with a reason.
    EXPECT_GT(reply.error().text.size(), kTransportPrefix.size() + address.size() + 3) << "no reason given";
    EXPECT_EQ(reply.error().request_sent, sent) << address;
  }
}

// Once the status line is in, the answer stands even when its body cannot be read: broken off,
// stalled, dripping past the overall limit, or larger than the limit.
TEST_F(HttpClientTest, AStatusWhoseBodyCannotBeReadIsStillAnAnswer) {
  // The limits are set apart so that each reply trips a different one. A drip with 800 ms pauses
  // exceeds the stall limit of 400 ms; one with 200 ms pauses stays below it and runs on until the
  // overall 1500 ms. The bodies of 1001 and 1000 bytes show that the size limit itself is still
  // allowed.
  HttpClient impatient({.connect_timeout = 10s, .stall_timeout = 400ms, .total_timeout = 1500ms,
                        .max_response_bytes = 1000});
  server.reply("GET", "/v1/cut", FakeReply::cut(503));
  server.reply("GET", "/v1/stall", FakeReply::drip(404, "not found", 800ms));
  server.reply("GET", "/v1/drip", FakeReply::drip(200, std::string(100, 'x'), 200ms));
  server.reply("GET", "/v1/large", FakeReply::text(429, std::string(1001, 'x')));
  server.reply("GET", "/v1/fits", FakeReply::text(200, std::string(1000, 'x')));
  struct Case {
    const char* path;
    int status;
    const char* detail;
  };
  const Case cases[] = {{"/v1/cut", 503, ""},
                        {"/v1/stall", 404, "no data received or sent for 400 ms"},
                        {"/v1/drip", 200, "timed out"},
                        {"/v1/large", 429, "response body too large"}};
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const auto reply = send_with(impatient, http_request("GET", url(c.path)));
    ASSERT_TRUE(reply.has_value()) << c.path << ": " << reply.error().text;
    // Well above the overall limit of 1.5 s, yet it still catches a transfer that ignores its
    // limits.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.path;
    EXPECT_EQ(reply->status, c.status) << c.path;
    ASSERT_TRUE(reply->body_error.has_value()) << c.path;
    EXPECT_TRUE(reply->body_error->starts_with(std::string(kTransportPrefix) + url(c.path) + "): "))
        << *reply->body_error;
    EXPECT_NE(reply->body_error->find(c.detail), std::string::npos) << *reply->body_error;
    EXPECT_EQ(http_response_text(*reply), "") << "an unreadable body counts as the empty text";
    // The JSON reader hands on the body error itself; "error decoding response body" is kept for
    // bodies that arrived complete but do not parse.
    EXPECT_EQ(http_response_json(*reply), Result<Json>(Error(*reply->body_error)));
  }
  const auto fits = send_with(impatient, http_request("GET", url("/v1/fits")));
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->body.size(), 1000u);
  EXPECT_FALSE(fits->body_error.has_value());
  // Pins the defaults of 16 MiB and 120 s, which the client above overrides, so that changing them
  // is a deliberate step.
  EXPECT_EQ(HttpClientOptions{}.max_response_bytes, 16u * 1024u * 1024u);
  EXPECT_EQ(HttpClientOptions{}.total_timeout, 120s);
  // A connection broken off mid-answer is not sent again.
  EXPECT_EQ(server.requests_to("GET", "/v1/cut").size(), 1u);
}

TEST_F(HttpClientTest, HeaderValuesWithLineBreaksOrNulAreRefusedBeforeSending) {
  const std::string secret = "secret_token";
  // A line break inside a value would end the header and let the rest pass as a header of its own,
  // like X-Injected here. A lone CR or LF, a NUL and DEL are refused as well.
  const std::string values[] = {secret + "\r\nX-Injected: 1", secret + "\n", "\r" + secret,
                                secret + std::string("\0", 1) + "x", secret + "\x7f"};
  for (const auto& value : values) {
    HttpRequest request = http_request("GET", url("/v1/users"));
    // A valid header comes first, so the error has to pick out the right one by name.
    http_header(request, "Notion-Version", "2022-06-28");
    http_header(request, "Authorization", "Bearer " + value);
    const auto reply = send(request);
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(reply.error().text.starts_with(kTransportPrefix)) << reply.error().text;
    EXPECT_NE(reply.error().text.find("Authorization"), std::string::npos) << reply.error().text;
    // The message may name the header but must not quote its value, as error texts tend to end up
    // in logs.
    EXPECT_EQ(reply.error().text.find(secret), std::string::npos) << "the token must not show: " << reply.error().text;
  }
  // Header names are stricter than values: a blank, a colon, a line break or an empty name is
  // refused.
  for (const char* name : {"Bad Name", "", "X:Y", "X\r\nY"}) {
    HttpRequest request = http_request("GET", url("/v1/users"));
    http_header(request, name, "v");
    EXPECT_FALSE(send(request).has_value()) << name;
  }
  // A tab and text beyond ASCII are fine in a value.
  HttpRequest fine = http_request("GET", url("/v1/users"));
  http_header(fine, "X-Note", "a\tb \xC3\xA9");
  ASSERT_TRUE(send(fine).has_value());
  ASSERT_TRUE(server.wait_for_requests(1, 30s));
  // Nine requests were refused above, five for their value and four for their name, so a total of
  // 1 shows that none of them got through.
  EXPECT_EQ(server.requests().size(), 1u) << "only the good request may reach the server";
  EXPECT_EQ(server.requests()[0].header("X-Note"), "a\tb \xC3\xA9");
}

TEST(PercentEncodePathSegment, EncodesEverythingOutsideTheUnreservedSetAndDotOnlyIds) {
  struct Case {
    std::string id;
    const char* segment;
  };
  // Encoding works byte by byte with upper-case hex, so a two-byte letter gives two escapes. An id
  // made of nothing but dots is encoded although dots are otherwise kept, because "." and ".." as
  // whole segments would be resolved as path steps. In "../query" the encoded slash is enough,
  // since the result is one segment and no longer just dots.
  const Case cases[] = {
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
      {"Az09-._~", "Az09-._~"},
      {"a.b", "a.b"},
      {".a", ".a"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "%2E%2E%2E"},
      {"a/b", "a%2Fb"},
      {"../query", "..%2Fquery"},
      {"a b?c#d%e", "a%20b%3Fc%23d%25e"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("\0\r\n", 3), "%00%0D%0A"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode_path_segment(c.id), c.segment);
}

TEST_F(HttpClientTest, PathIsSentAsFormedWithoutDotSegmentsResolved) {
  // URL handling commonly folds dot segments, which would turn /v1/databases/../query into
  // /v1/query and reach another endpoint. The last path shows that an escape is neither decoded
  // nor encoded a second time.
  const std::string paths[] = {"/v1/databases/" + percent_encode_path_segment("..") + "/query",
                               "/v1/databases/../query", "/v1/databases/./x", "/v1/pages/a%2Fb"};
  for (const auto& path : paths) {
    HttpRequest request = http_request("POST", url(path));
    http_json_body(request, Json::object());
    ASSERT_TRUE(send(request).has_value()) << path;
  }
  const auto received = server.requests();
  ASSERT_EQ(received.size(), std::size(paths));
  EXPECT_EQ(received[0].path, "/v1/databases/%2E%2E/query");
  for (std::size_t i = 0; i < std::size(paths); ++i) EXPECT_EQ(received[i].path, paths[i]);
}

TEST_F(HttpClientTest, StalledTransferEndsWithTheStallTimeOut) {
  // Options not named here keep their defaults.
  HttpClient impatient({.connect_timeout = 10s, .stall_timeout = 300ms});
  server.reply("GET", "/v1/users", FakeReply::hang());
  const auto started = std::chrono::steady_clock::now();
  const auto reply = send_with(impatient, http_request("GET", url("/v1/users")));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().text.starts_with(std::string(kTransportPrefix) + url("/v1/users") + "): "));
  // The reason names the limit that was hit, which tells a stall apart from other time-outs.
  EXPECT_NE(reply.error().text.find("300 ms"), std::string::npos) << reply.error().text;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 5s);

  // A slow answer that keeps within the time-out still arrives.
  server.reply("GET", "/v1/users", FakeReply::json(200, Json::object()).delay(100ms));
  // The hanging reply was used up by the first request, so this one gets the delayed reply; its
  // 100 ms stay below the limit of 300 ms.
  EXPECT_TRUE(send_with(impatient, http_request("GET", url("/v1/users"))).has_value());
}

TEST_F(HttpClientTest, ConnectionThatIsNeverAcceptedEndsWithTheConnectTimeOut) {
  // A listener whose queue is full leaves further handshakes unanswered.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The smallest possible queue, so that the few connections below are enough to fill it.
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect that gets no answer would otherwise hold up the test itself.
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(filler);
  }
  // Gives the handshakes time to take up the queue before the client tries to connect.
  std::this_thread::sleep_for(100ms);

  // With the stall limit at 60 s, only the connect limit can end the attempt within the 5 s
  // allowed below.
  HttpClient quick({.connect_timeout = 400ms, .stall_timeout = 60s});
  const std::string target = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1/users";
  const auto started = std::chrono::steady_clock::now();
  const auto reply = send_with(quick, http_request("GET", target));
  const auto waited = std::chrono::steady_clock::now() - started;
  // Closed before the checks, since a failed ASSERT leaves the function at once and would skip the
  // clean-up.
  for (int filler : fillers) ::close(filler);
  ::close(listener);
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().text.starts_with(std::string(kTransportPrefix) + target + "): ")) << reply.error().text;
  // Allows 50 ms below the configured 400 ms for differences between clocks and timers.
  EXPECT_GE(waited, 350ms);
  EXPECT_LT(waited, 5s);
}

TEST_F(HttpClientTest, CancelledWaitEndsTheTransfer) {
  using namespace asio::experimental::awaitable_operators;
  server.reply("GET", "/v1/users", FakeReply::hang());
  const auto started = std::chrono::steady_clock::now();
  // The || operator ends when the first side finishes, cancels the other and waits for it to wind
  // up; index 0 would be the answer and 1 is the timer. The closure is a temporary, but it lives
  // until block_on has returned, so the captured this stays valid for the whole coroutine.
  const auto outcome = block_on(runtime, [this]() -> Task<int> {
    auto result = co_await (client.send(http_request("GET", url("/v1/users"))) || sleep_for(200ms));
    co_return static_cast<int>(result.index());
  }());
  EXPECT_EQ(outcome, 1) << "the timer wins";
  // A transfer that ignored the cancellation would keep block_on waiting far beyond the 200 ms of
  // the timer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // The client goes on serving after a cancelled transfer.
  EXPECT_TRUE(send(http_request("GET", url("/v1/users"))).has_value());
}

// Sends through `client` and hands the result to `outcome`. A coroutine function rather than a
// lambda, so that what it uses lives in its own frame.
Task<void> send_into(HttpClient& client, HttpRequest request, std::promise<HttpResult<HttpResponse>>& outcome) {
  // The promise is held by reference, so its owner must keep it alive until this line has run.
  outcome.set_value(co_await client.send(std::move(request)));
}

// Ticks every 100 ms until `done`, recording the time between ticks.
Task<void> measure_ticks(std::atomic<bool>& done, std::vector<std::chrono::steady_clock::duration>& gaps,
                         std::promise<void>& finished) {
  Interval interval(co_await asio::this_coro::executor, 100ms);
  // The first tick is left out of the measurement, so that start-up time does not count as a gap.
  co_await interval.tick();
  auto last = std::chrono::steady_clock::now();
  // The flag is looked at once per tick, so the loop can go on for about one more period after it
  // has been set.
  while (!done.load()) {
    co_await interval.tick();
    const auto now = std::chrono::steady_clock::now();
    gaps.push_back(now - last);
    last = now;
  }
  // Tells the test that gaps is no longer written to. The vector has no lock, so it may be read
  // only after this signal.
  finished.set_value();
}

TEST_F(HttpClientTest, DestroyingTheClientFailsRequestsStillUnderWay) {
  server.reply("GET", "/v1/users", FakeReply::hang());
  auto doomed = std::make_unique<HttpClient>();
  std::promise<HttpResult<HttpResponse>> outcome;
  runtime.spawn(send_into(*doomed, http_request("GET", url("/v1/users")), outcome));
  // Makes sure that the transfer is really under way; otherwise the client might be destroyed
  // before the request had left it.
  ASSERT_TRUE(server.wait_for_requests(1, 30s));
  doomed.reset();
  auto future = outcome.get_future();
  // A bounded wait, so that a request that is never completed fails the test instead of hanging
  // it.
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  const auto reply = future.get();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().text, std::string(kTransportPrefix) + url("/v1/users") + "): client shut down");
}

// Twenty slow answers at once share the one client and hold no worker thread: they overlap,
// and a 100 ms timer on the same runtime keeps its beat meanwhile. A request that held a thread
// would hold the timer for a whole 2 s answer; a busy machine may hold it for a few periods.
TEST_F(HttpClientTest, ManyRequestsRunConcurrentlyWithoutStallingTheRuntime) {
  constexpr int kRequests = 20;
  server.reply_always("GET", "/v1/users", FakeReply::json(200, {{"results", Json::array()}}).delay(2s));

  std::atomic<bool> done{false};
  std::vector<std::chrono::steady_clock::duration> gaps;
  std::promise<void> ticker_finished;
  runtime.spawn(measure_ticks(done, gaps, ticker_finished));

  const auto started = std::chrono::steady_clock::now();
  // Sized once and not changed afterwards, because the coroutines hold references to the elements
  // and a reallocation would leave them dangling.
  std::vector<std::promise<HttpResult<HttpResponse>>> outcomes(kRequests);
  for (auto& outcome : outcomes) runtime.spawn(send_into(client, http_request("GET", url("/v1/users")), outcome));
  int succeeded = 0;
  for (auto& outcome : outcomes) {
    // Blocks until this request is done. Taking the results in order costs no extra time, as all
    // the requests are already running.
    const auto reply = outcome.get_future().get();
    if (reply && reply->status == 200) ++succeeded;
  }
  const auto total = std::chrono::steady_clock::now() - started;
  done = true;
  // Has to come before gaps is read, and before the locals that the ticking coroutine refers to go
  // out of scope.
  ticker_finished.get_future().wait();

  EXPECT_EQ(succeeded, kRequests);
  // One after another, twenty answers of 2 s would take 40 s; side by side they take little more
  // than 2 s.
  EXPECT_LT(total, 16s) << "the requests ran one after another";
  // About twenty ticks fit into 2 s, so five is a loose lower bound. It also makes sure that
  // max_element has something to point to.
  ASSERT_GE(gaps.size(), 5u);
  const auto longest = *std::max_element(gaps.begin(), gaps.end());
  EXPECT_LT(longest, 1s) << "the timer was held up";
}

}  // namespace
}  // namespace kelvado
