// The program's one HTTP client (libcurl): requests with method, address, headers and a JSON
// body; responses as status and body, read as JSON or as text.
//
// Every request travels over one curl multi handle, so connections and DNS answers are reused
// from request to request. One background thread of the client drives all transfers; a task
// that awaits `send` holds no worker thread while the network is slow and resumes on its own
// executor. Safe forms kept on every request: TLS verification against the system CA store,
// no redirects followed, the path sent as formed, only http and https, header values with CR,
// LF or NUL refused before anything is sent, a connect time-out and a stall time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "common/timings.h"
#include "shell/runtime.h"

namespace kelvado {

// One request: method "GET", "POST" or "PATCH", the full address, headers in sending order, and
// the body text (POST and PATCH only).
struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // A request that must not reach the server twice (a page creation): it goes out on a new
  // connection, because curl silently sends a request again when a reused connection turns
  // out to be closed, and the first one may have been processed.
  bool fresh_connection = false;
};

// One answer: the HTTP status and the whole body as received. When the status arrived but the
// body could not be read whole (broken off, stalled, too large, over the overall limit),
// `body_error` holds the client's text for that and `body` is empty: the status still counts.
struct HttpResponse {
  int status = 0;
  std::string body;
  std::optional<std::string> body_error;
  // The headers of the answer (not of an interim 1xx one), in arrival order: names as sent,
  // values without the blanks around them.
  std::vector<std::pair<std::string, std::string>> headers;
};

// A request that got no answer (no status arrived).
struct HttpFailure {
  // The client's text; it names the address but never a header value.
  std::string text;
  // Whether the request may have reached the server: false only when it certainly did not
  // (refused before sending, no connection made), so that the server cannot have acted on it.
  bool request_sent = false;
};

template <typename T>
using HttpResult = std::expected<T, HttpFailure>;

struct HttpClientOptions {
  // Longest wait for the connection (TCP and TLS) to be set up.
  std::chrono::milliseconds connect_timeout = timings::kConnectTimeout;
  // Longest time without any byte going either way once the transfer has started.
  std::chrono::milliseconds stall_timeout = timings::kStallTimeout;
  // Longest time for the whole request, however steadily bytes arrive.
  std::chrono::milliseconds total_timeout = timings::kRequestTimeout;
  // Replies with a larger body are refused as too large.
  std::size_t max_response_bytes = 16u * 1024u * 1024u;
};

// The text of a response body that is not JSON.
inline constexpr std::string_view kErrorDecodingResponseBody = "error decoding response body";

// Starts a request. The method text is taken exactly: "POST" selects POST, "PATCH" selects PATCH,
// any other text (other letter case included) selects GET.
HttpRequest http_request(std::string_view method, std::string url);

// Appends one header; values are checked when the request is sent, not here.
void http_header(HttpRequest& request, std::string name, std::string value);

// Sets the body to the compact JSON text of `body` (keys in byte order) and adds
// "Content-Type: application/json" unless the request already has a Content-Type header.
void http_json_body(HttpRequest& request, const nlohmann::json& body);

// The body parsed as one JSON value; the body's read failure, or "error decoding response
// body" for a body that is not JSON or nests deeper than kJsonNestingLimit.
Result<nlohmann::json> http_response_json(const HttpResponse& response);

// The value of the answer's first header named `name` (letter case ignored), or nothing.
std::optional<std::string> http_response_header(const HttpResponse& response, std::string_view name);

// The body as UTF-8 text; byte sequences that are not UTF-8 become U+FFFD. A body that could not
// be read counts as the empty text.
std::string http_response_text(const HttpResponse& response);

// The registered reason phrase of an HTTP status ("Unauthorized" for 401, "I'm a teapot" for
// 418), or "<unknown status code>" for a code without one.
std::string_view http_status_phrase(int status);

// The status as code and phrase: "401 Unauthorized", "499 <unknown status code>".
std::string http_status_text(int status);

// `id` as one path segment: every byte outside letters, digits, "-", ".", "_" and "~" is
// percent-encoded, and an id made only of dots (".", "..") is encoded whole, so that no id can
// climb out of its place in the path.
std::string percent_encode_path_segment(std::string_view id);

// The shared client. Thread-safe: any number of tasks may send through it at once.
class HttpClient {
 public:
  // Starts the client's transfer thread.
  explicit HttpClient(HttpClientOptions options = {});
  // Fails every request still under way ("... client shut down"), then stops and joins the
  // transfer thread. Destroy the client before the executors of tasks still awaiting it.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` and waits, without holding a thread, for the whole response; the task resumes
  // on its own executor. A response of any status is a value, also when its body broke off; no
  // status (unusable address or header, no connection, TLS failure, time-out, connection broken
  // off before the status) is a failure. Cancelling the awaiting task (for example through an
  // awaitable operator) ends the transfer with the failure "... request cancelled".
  Task<HttpResult<HttpResponse>> send(HttpRequest request);

  // Ends the transfer thread for good. The tasks still awaiting a response are not resumed:
  // called when the application ends, after its runtime has stopped, so that their waits (which
  // hold the application through this client) are let go. Later requests fail at once
  // ("... client shut down"). Idempotent.
  void shutdown();

  const HttpClientOptions& options() const { return options_; }

 private:
  struct Shared;
  HttpClientOptions options_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kelvado
