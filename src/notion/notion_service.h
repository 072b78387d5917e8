// The Notion client: the API's base address, the one HTTP client and the integration token, and
// the requests that create and update time-entry pages and read databases.
//
// Every request is built by `request`, which reads the token afresh; no lock is held while a
// request is under way. The service is shared by every command and tracker task; all members
// are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "common/wall_time.h"
#include "notion/http_client.h"
#include "notion/notion_entries.h"
#include "notion/notion_failure.h"
#include "notion/notion_pace.h"
#include "shell/task.h"
#include "state/records.h"

namespace kelvado {

class NotionService {
 public:
  // A service for the API at `base_url` (".../v1", no trailing slash) with an empty token, its
  // own HTTP client built with `client_options` and its own pace (default_notion_pace()).
  explicit NotionService(std::string base_url, HttpClientOptions client_options = {});
  NotionService(std::string base_url, HttpClientOptions client_options, NotionPaceOptions pace);

  // Replaces the token by `token` without leading and trailing Unicode white space. Thread-safe.
  void set_token(std::string_view token);
  // A copy of the current token (possibly empty). Thread-safe.
  std::string token() const;

  const std::string& base_url() const { return base_url_; }

  // The one client through which every Notion request travels (through `send`).
  HttpClient& client() { return *client_; }

  // The one pace of every request to Notion.
  NotionPace& pace() { return pace_; }

  // Sends `request` through the client in its turn of the pace; a 429 answer holds every later
  // request until its Retry-After has passed. The answer or failure as the client gives it.
  Task<HttpResult<HttpResponse>> send(HttpRequest request);

  // A request to `url` with the method chosen from `method` (exactly "POST" or "PATCH", else
  // GET) and the headers Authorization (bearer token, read now), Content-Type and
  // Notion-Version. Never fails; the caller attaches a body and sends it.
  HttpRequest request(std::string_view method, std::string url) const;

  // What a read does with a reply of Notion rate-limited or out of service (429, 5xx).
  enum class WhenUnavailable {
    ReadReply,  // read it as any other reply
    Fail,       // fail with "Notion API error: <reply>": the reply says nothing of what was asked
  };

  // Sends `request` through the client and reads the whole reply as JSON, whatever its status
  // (but for `when_unavailable`); fails with the client's text when no reply arrives or the body
  // is not JSON.
  Task<Result<nlohmann::json>> send_for_json(HttpRequest request,
                                             WhenUnavailable when_unavailable = WhenUnavailable::ReadReply);

  // Creates one time-entry page from `entry` (start date from `entry.start_time`) and returns
  // the new page's id, or the failure ("Notion API error: ...", "No page ID in response", the
  // client's text) with its status: creation_body, then send_creation. `entry` must outlive
  // the await.
  Task<NotionResult<std::string>> create_entry(const PendingCreate& entry);

  // The body of the creation of `entry`, printed as it will be sent. Reads the database's title
  // property (see title_property_for_creation, whose failure it passes on; nothing was sent)
  // unless `title_name` gives it and, when a person is wanted but not named, the bot's owner.
  // `entry` must outlive the await.
  Task<NotionResult<nlohmann::json>> creation_body(const PendingCreate& entry,
                                                   std::optional<std::string> title_name = std::nullopt);

  // Sends a creation body: the new page's id, or the failure. A 500, 502, 503 or 504 answer,
  // like no answer at all, may come after Notion made the page (`maybe_done`); any other status
  // means that it made none.
  Task<NotionResult<std::string>> send_creation(const nlohmann::json& body);

  // Looks for the pages that earlier attempts to create `entry` may have made. A page counts
  // only when all hold: it lies in the entry's database (`parent.database_id`); it was made by
  // the integration's own bot user (`created_by`, see bot_user); its `created_time` lies between
  // `created_from` and `created_until`; and it holds what the creation sent and nothing more of
  // what a creation writes: its whole title, its start at the same minute (Notion keeps
  // date-times to the minute; a start held to the second or finer must be the same) with no end
  // and no other date, exactly the person sent (the one
  // named, else the integration's owner) and the task sent, the status sent. With a start that
  // can be read the query asks for the pages whose start lies in that minute, else for those of
  // the title. The pages, oldest first (none when there is none), or the failure of the look-up:
  // while the bot user is unknown, a failure that a retry may cure. `entry` must outlive the
  // await.
  struct FoundPage {
    std::string id;
    // Its start is the one sent to the millisecond, kept so (not at a whole second): no other
    // run's page holds it, so the page is one of this entry's attempts.
    bool start_to_the_millisecond = false;
  };
  Task<NotionResult<std::vector<FoundPage>>> find_entry(const PendingCreate& entry, WallTime created_from,
                                                        WallTime created_until);

  // The integration's own bot user: its id (the `id` of the /users/me reply) and the user that
  // owns it, when a user does; read once per token. A failure (no answer, a refusal, no id) says
  // why it is unknown. Thread-safe.
  struct BotUser {
    std::string id;
    std::optional<std::string> owner_id;
  };
  Task<Result<BotUser>> bot_user();

  // The user that owns the integration behind the token, or nothing (with a warning line when
  // the reply names no user owner). The reply is printed compact and cut to a few KiB.
  Task<std::optional<std::string>> resolve_bot_owner();

  // Sets or clears the end date of a time-entry page and sets its status, in one request; no
  // request and success when there is nothing to write. An update marked `archive` moves the
  // page to Notion's trash instead. Failures: "Update failed: ..." with its status, or the
  // client's text. `update` must outlive the await.
  Task<NotionResult<void>> update_page(const PendingUpdate& update);

  // Page `page_id` as Notion answers it (one in Notion's trash too); nothing when it cannot be
  // read (no answer, a refusal, a body that is not a JSON object).
  Task<std::optional<nlohmann::json>> read_page(std::string page_id);
  // The title of page `page_id`, for a notice that names its entry; nothing when the page cannot
  // be read.
  Task<std::optional<std::string>> page_title(std::string page_id);

  // The name of the database's title property (the first of type "title" in key order), or
  // "Name" when the database cannot be read or has none. Never fails.
  Task<std::string> title_property_name(std::string database_id);
  // The same, but failing as send_for_json does with `when_unavailable`.
  Task<Result<std::string>> title_property_name(std::string database_id, WhenUnavailable when_unavailable);

  // As title_property_name, but a read that gets no usable answer, or 429 or a 5xx status, is a
  // failure that a retry may cure: a page sent under a guessed title name would be refused.
  Task<NotionResult<std::string>> title_property_for_creation(std::string database_id);

  // How long after its sending a request may still be carried out: the client's overall limit.
  std::chrono::milliseconds request_limit() const { return client_->options().total_timeout; }

  // The database's 20 newest pages (by creation) as tasks, kept only when their parent is that
  // database; fails with the client's text (no reply, or a body that is not JSON), and as
  // send_for_json does with `when_unavailable`.
  Task<Result<std::vector<NotionTask>>> query_recent_pages(std::string database_id,
                                                          WhenUnavailable when_unavailable = WhenUnavailable::ReadReply);

 private:
  // Whether an HTTP status is one of success (2xx).
  static bool is_success(int status);
  // A request that got no status: Notion may have carried it out when it was sent.
  static NotionFailure no_answer(HttpFailure failure);
  const std::string base_url_;
  const std::unique_ptr<HttpClient> client_;
  NotionPace pace_;
  // Keeps the /users/me reply's bot user for the token it was read with.
  void remember_bot_user(const std::string& token, BotUser bot);

  mutable std::shared_mutex token_mutex_;
  std::string token_;
  std::optional<BotUser> bot_user_;  // of token_; reset when the token changes
};

// A Notion id (of a page or a database) in one form however it was written: without dashes, in
// lower case, so that an id Notion writes back and one the user pasted compare as one.
std::string notion_plain_id(std::string_view id);

// The database a page object (as read_page answers it) lies in: its parent's "database_id".
std::optional<std::string> page_database_id(const nlohmann::json& page);

// A text as it goes to Notion in a rich-text array: items of at most 2,000 UTF-16 units, at most
// 100 of them, whose JSON form ({"text":{"content":...}} each, with the commas between) takes at
// most `most_json_bytes` bytes (what Notion takes; a longer text is cut there, between
// characters).
std::vector<std::string> notion_text_items(std::string_view text,
                                           std::size_t most_json_bytes = std::numeric_limits<std::size_t>::max());

// The properties of the page creation of `entry` under the database's title property
// `title_name`, with `person_id` for its people property (none: no people property); the title
// cut so that the creation's body stays within Notion's 500 KB.
nlohmann::json creation_properties(const PendingCreate& entry, const std::string& title_name,
                                   const std::optional<std::string>& person_id);

}  // namespace kelvado
