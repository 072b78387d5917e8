// HTTP requests and responses as values: requests with method, address, headers and a JSON
// body; responses as status and body, read as JSON or as text. Pure functions, no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"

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

}  // namespace kelvado
