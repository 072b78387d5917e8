// A fake Notion API on 127.0.0.1 for tests: a real HTTP/1.1 server on a free port that answers
// with Notion's JSON shapes, lets a test script replies and faults per route, and records every
// request it receives.
//
// Default answers (all under /v1, each needs a "Notion-Version" header, and the bearer token when
// one is required), in Notion's documented shapes: rich text in pieces, each with its type,
// annotations, plain_text and href; every property with its id and type; lists paged with
// "has_more" and "next_cursor" (at most 100 items a page):
//   POST  /pages                  creates a page in the named database, made by the bot user
//                                 ("created_by") at the current minute ("created_time", which
//                                 Notion keeps to the minute), listing every property of the
//                                 database (those not given empty), answers the page; date-times
//                                 kept to the minute and written back as Notion does
//                                 ("2026-12-17T09:12:00.000+00:00"), unless switched to exact;
//                                 a rich-text array of more than 100 items or an item of more than
//                                 2,000 characters refused with Notion's 400 validation_error
//   PATCH /pages/{id}             sets the given properties of a known page ("archived" too),
//                                 answers the page; an edit of a page in the trash refused as
//                                 Notion refuses it (400 validation_error "Can't edit block that
//                                 is archived. ..."), but for taking it out of the trash
//   GET   /pages/{id}             answers the page, one in the trash too
//   GET   /databases/{id}         answers the database object
//   POST  /databases/{id}/query   the database's pages, newest first (oldest first when sorted
//                                 "ascending"), paged; "and" and "or" of title and text
//                                 ("equals", "contains"), date ("equals", "before", "after",
//                                 "on_or_before", "on_or_after"; comparing instants, or minutes
//                                 when switched), people ("contains"), status and select
//                                 filters; archived pages left out, as Notion does
//   POST  /search                 the set search results, or else the databases or pages
//                                 ("filter" value), matched by "query" against their titles, paged
//   GET   /users                  the users list, paged ("start_cursor", "page_size" in the query)
//   GET   /users/me               the bot user with its owner
// Anything else, an unknown id, a body that is not JSON, a missing version header or a wrong
// token gets Notion's error object with the fitting status; so does a property name the database
// does not have (400 validation_error "<name> is not a property that exists.") and a request
// body over Notion's 500 KB (400 validation_error).
//
// Every member is thread-safe. Handlers run on the server's own threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_rate_limit.h"

namespace kelvado::testing {

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;  // the request target exactly as sent, e.g. "/v1/databases/%2E%2E/query"
  // In arrival order; names as sent; values without the blanks after the colon, the rest kept
  // as sent (a trailing blank stays).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<nlohmann::json> json;  // the body parsed, or nothing when it is not JSON
  std::uint64_t connection = 0;        // which TCP connection carried it (1, 2, ... in accept order)
  std::chrono::steady_clock::time_point at;  // when it had arrived whole

  // The first header of that name (letter case ignored), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  // How many headers of that name arrived.
  std::size_t header_count(std::string_view name) const;
};

// One answer as the server sent it (not for faults that send no whole answer).
struct RecordedReply {
  std::string method;
  std::string path;
  int status = 0;
  std::string body;
};

// How the server keeps the date-times of page properties: to the minute, as Notion does, or
// exactly as sent.
enum class DateKeeping { Minute, Exact };
// What its date filter compares: the instants, or their minutes.
enum class DateFilter { Instants, Minutes };

// What the server does with one request.
class FakeReply {
 public:
  // Answers `status` with `body` as compact JSON.
  static FakeReply json(int status, const nlohmann::json& body);
  // Answers `status` with `body` as it is.
  static FakeReply text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  // Answers as the server's default route would.
  static FakeReply standard();
  // Never answers; the connection stays open until the server stops.
  static FakeReply hang();
  // Reads the request, then closes the connection without a byte of answer. A client that
  // sent the request over a reused connection may send it once more on a new one (curl does, as
  // the close looks like a keep-alive race): where every attempt must fail, use reply_always.
  static FakeReply drop();
  // Starts an answer with `status` (status line, headers announcing 100 bytes, a few of them)
  // and closes the connection: an answer broken off, which no client retries. With a success
  // status the request is carried out first, as the default route would.
  static FakeReply cut(int status = 200);
  // Carries the request out as the default route would, then closes the connection without a
  // byte of answer: Notion did the work, the reply got lost on the way.
  static FakeReply lost();
  // Carries the request out at once as the default route would, and sends that answer only
  // after `wait`: a reply later than the client's patience.
  static FakeReply late(std::chrono::milliseconds wait);
  // Sends no answer and carries the request out only `wait` after it arrived, as the default
  // route would: Notion still at work after the client gave up (choose `wait` beyond the
  // client's patience and within its overall limit). The connection closes when the client
  // leaves.
  static FakeReply done_after_give_up(std::chrono::milliseconds wait);
  // Carries the request out as the default route would, then answers `status` with Notion's
  // error object: a gateway or an overloaded Notion that failed after the work was done.
  static FakeReply done_then_status(int status);
  // Answers `status` with `body`, announcing its whole length, but sends the body one byte every
  // `interval`.
  static FakeReply drip(int status, std::string body, std::chrono::milliseconds interval);

  // The same reply, given after `wait` (the request is recorded at once).
  FakeReply delay(std::chrono::milliseconds wait) const;
  // The same reply with one more response header.
  FakeReply header(std::string name, std::string value) const;

  enum class Kind { Answer, Standard, Hang, Drop, Cut, Lost, Late, Drip, DoneAfterGiveUp, DoneThenStatus };
  Kind kind() const { return kind_; }
  int status() const { return status_; }
  const std::string& body() const { return body_; }
  std::chrono::milliseconds wait() const { return wait_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

 private:
  Kind kind_ = Kind::Standard;
  int status_ = 200;
  std::string body_;
  std::chrono::milliseconds wait_{0};
  std::vector<std::pair<std::string, std::string>> headers_;
};

class FakeNotionServer {
 public:
  // Listens on 127.0.0.1 at a free port and serves at once.
  FakeNotionServer();
  // Stops at once: open connections, hanging and delayed requests included, are closed.
  ~FakeNotionServer();
  FakeNotionServer(const FakeNotionServer&) = delete;
  FakeNotionServer& operator=(const FakeNotionServer&) = delete;

  // "http://127.0.0.1:<port>/v1", the base address to give the Notion client.
  std::string base_url() const;
  // "http://127.0.0.1:<port>".
  std::string origin() const;
  std::uint16_t port() const;

  // -- scripted replies. For each request the server takes, in this order: the oldest one-shot
  // reply of the route, the route's sticky reply or handler, the default answer. `method` and
  // `path` match exactly (path as sent, with "/v1"); "*" matches any method or any path.

  // One-shot: used by the next matching request only. Several queue up in order.
  void reply(std::string method, std::string path, FakeReply reply);
  // Sticky: used by every matching request until cleared (replaces an earlier sticky one).
  void reply_always(std::string method, std::string path, FakeReply reply);
  // Sticky handler that chooses the reply from the request; runs on a server thread.
  void on(std::string method, std::string path, std::function<FakeReply(const RecordedRequest&)> handler);
  // Removes every one-shot and sticky reply.
  void clear_replies();

  // -- data behind the default answers.

  // Requires "Authorization: Bearer <token>" on every request; others get 401 "unauthorized".
  // Without a call, any token is accepted.
  void require_token(std::string token);
  // Adds or replaces a database (a Notion database object with a string "id"), completed with
  // the members of Notion's database object that it lacks.
  void add_database(nlohmann::json database);
  // Adds or replaces a page (a Notion page object with a string "id"); pages added later count
  // as newer. A missing "object", "created_time" or "last_edited_time" is filled in (the
  // current minute); "created_by" stays as given (none: a page of unknown origin); properties
  // get their type, id and completed rich text, their dates stay as given.
  void add_page(nlohmann::json page);
  // The users that GET /users lists (Notion user objects).
  void set_users(nlohmann::json users);
  // What POST /search answers as "results", whatever the body asks; nothing restores the
  // computed search.
  void set_search_results(std::optional<nlohmann::json> results);
  // The owner of the bot user of GET /users/me: a user id, or nothing for a workspace-owned bot.
  void set_bot_owner(std::optional<std::string> user_id);
  // The bot user's own id (default "bot-0000").
  void set_bot_id(std::string id);
  // How page date-times are kept (default: to the minute) and what the date filter compares
  // (default: instants).
  void set_date_keeping(DateKeeping keeping);
  void set_date_filter(DateFilter filter);

  // Notion's rate limit: past it (and inside the Retry-After window of an earlier 429) every
  // request is answered 429 "rate_limited" with a Retry-After header in whole seconds, before
  // any scripted reply. Figures start from zero; nothing switches it off (the default).
  void limit_rate(std::optional<RateLimit> limit);
  // What the limit saw since it was switched on.
  RateFigures rate_figures() const;
  // Renames a property of a database the test added, on its pages too, as a rename in Notion
  // does: a write that names the old one is refused from now on.
  void rename_property(const std::string& database_id, const std::string& from, const std::string& to);
  // Moves a page to Notion's trash, as the user can (its edits are refused from then on), or
  // takes it out again.
  void trash_page(std::string_view id, bool in_trash = true);

  // A page as it stands now, or nothing.
  std::optional<nlohmann::json> page(std::string_view id) const;
  // Every page, oldest first.
  std::vector<nlohmann::json> pages() const;

  // -- what was received.

  std::vector<RecordedRequest> requests() const;
  // The requests of one method and path (path as sent).
  std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const;
  // Waits until at least `count` requests arrived; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // The answers sent, in order (cleared with the requests).
  std::vector<RecordedReply> replies() const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvado::testing
