#include "services/http_client.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <curl/curl.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/json_parse.h"
#include "common/json_text.h"
#include "common/timings.h"

namespace kelvado {

namespace {

using Clock = std::chrono::steady_clock;

// After a reply at least this large, the freed memory is handed back to the system: the
// allocator would otherwise keep the pages that the body and its parsed form took.
constexpr std::size_t kLargeResponseBytes = 1024u * 1024u;
// When it is handed back: timings::kLargeReplyTrimDelays.
constexpr const auto& kTrimDelays = timings::kLargeReplyTrimDelays;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// RFC 9110 token characters, the only ones a header name may hold.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_valid_header_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, is_token_char);
}

// A value may hold visible characters, blanks, tabs and bytes of UTF-8 text; CR, LF and NUL
// (and the other control characters) would let a value start a header or request of its own.
bool is_valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

std::string transport_error(std::string_view url, std::string_view detail) {
  std::string text = "error sending request for url (";
  text += url;
  text += "): ";
  text += detail;
  return text;
}

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// ---- request building ----

HttpRequest http_request(std::string_view method, std::string url) {
  HttpRequest request;
  if (method == "POST") {
    request.method = "POST";
  } else if (method == "PATCH") {
    request.method = "PATCH";
  } else {
    request.method = "GET";
  }
  request.url = std::move(url);
  return request;
}

void http_header(HttpRequest& request, std::string name, std::string value) {
  request.headers.emplace_back(std::move(name), std::move(value));
}

void http_json_body(HttpRequest& request, const nlohmann::json& body) {
  request.body = json_to_compact(body);
  const bool has_content_type = std::ranges::any_of(
      request.headers, [](const auto& header) { return equals_ignoring_case(header.first, "Content-Type"); });
  if (!has_content_type) http_header(request, "Content-Type", "application/json");
}

// ---- response reading ----

Result<nlohmann::json> http_response_json(const HttpResponse& response) {
  if (response.body_error) return Error(*response.body_error);
  auto value = parse_json_text(response.body);
  if (!value) return Error(std::string(kErrorDecodingResponseBody));
  return std::move(*value);
}

std::optional<std::string> http_response_header(const HttpResponse& response, std::string_view name) {
  for (const auto& [header, value] : response.headers) {
    if (equals_ignoring_case(header, name)) return value;
  }
  return std::nullopt;
}

std::string http_response_text(const HttpResponse& response) {
  if (response.body_error) return {};
  // Each maximal ill-formed sequence becomes one U+FFFD, as WHATWG decoders do.
  const std::string& in = response.body;
  std::string out;
  out.reserve(in.size());
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < in.size()) {
    const auto lead = static_cast<unsigned char>(in[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    int length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool complete = true;
    for (int k = 1; k < length; ++k, ++j) {
      if (j >= in.size()) {
        complete = false;
        break;
      }
      const auto byte = static_cast<unsigned char>(in[j]);
      const unsigned char lo = k == 1 ? low : 0x80;
      const unsigned char hi = k == 1 ? high : 0xBF;
      if (byte < lo || byte > hi) {
        complete = false;
        break;
      }
    }
    if (complete) {
      out.append(in, i, static_cast<std::size_t>(length));
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

std::string_view http_status_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string http_status_text(int status) {
  std::string text = std::to_string(status);
  text += ' ';
  text += http_status_phrase(status);
  return text;
}

std::string percent_encode_path_segment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "." and ".." mean "this" and "parent" in a path; as ids they must stay literal.
  const bool only_dots = !id.empty() && std::ranges::all_of(id, [](char c) { return c == '.'; });
  std::string out;
  out.reserve(id.size() * 3);
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_' || c == '~' || (c == '.' && !only_dots);
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

// ---- the client ----

namespace {

// One request under way. Built on the sending thread, then owned by the transfer thread.
struct Transfer {
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string url;
  std::string request_body;
  std::string response_body;
  std::vector<std::pair<std::string, std::string>> response_headers;
  std::size_t header_bytes = 0;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::size_t max_body_bytes = 0;
  bool too_large = false;
  Clock::time_point last_progress{};
  curl_off_t uploaded = 0;
  // Hands the result to the awaiting task on its own executor; called once.
  std::move_only_function<void(HttpResult<HttpResponse>)> complete;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }

  void finish(HttpResult<HttpResponse> result) {
    if (complete) std::exchange(complete, nullptr)(std::move(result));
  }

  // Ends the transfer with `detail`: an answer whose body failed when its status had arrived
  // (unless `keep_status` is false), a failure otherwise.
  void finish_failed(std::string_view detail, bool keep_status = true) {
    long status = 0;
    if (easy) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    std::string text = transport_error(url, detail);
    if (keep_status && status > 0) {
      finish(HttpResponse{static_cast<int>(status), std::string(), std::move(text), std::move(response_headers)});
      return;
    }
    finish(std::unexpected(HttpFailure{std::move(text), request_sent()}));
  }

  // Whether any byte of the request went out: the request line and headers count once sent.
  bool request_sent() const {
    if (!easy) return false;
    long request_size = 0;
    curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request_size);
    return request_size > 0 || uploaded > 0;
  }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  transfer->last_progress = Clock::now();
  if (transfer->response_body.empty()) {
    // Room for the announced body at once, so the buffer never grows by doubling.
    curl_off_t announced = -1;
    curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > 0 && static_cast<std::size_t>(announced) > transfer->max_body_bytes) {
      transfer->too_large = true;
      return 0;
    }
    if (announced > 0) transfer->response_body.reserve(static_cast<std::size_t>(announced));
  }
  if (transfer->response_body.size() + bytes > transfer->max_body_bytes) {
    transfer->too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  transfer->response_body.append(data, bytes);
  return bytes;
}

// The most header bytes of one answer that are kept; curl itself refuses far larger ones.
constexpr std::size_t kMaxKeptHeaderBytes = 64u * 1024u;

// Keeps the header lines of the last answer: a status line (an interim 1xx answer's too) starts
// the list afresh.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->last_progress = Clock::now();
  const size_t bytes = size * count;
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    transfer->response_headers.clear();
    transfer->header_bytes = 0;
    return bytes;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return bytes;
  transfer->header_bytes += line.size();
  if (transfer->header_bytes > kMaxKeptHeaderBytes) return bytes;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  transfer->response_headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto* transfer = static_cast<Transfer*>(user);
  if (uploaded != transfer->uploaded) {
    transfer->uploaded = uploaded;
    transfer->last_progress = Clock::now();
  }
  return 0;
}

}  // namespace

struct HttpClient::Shared {
  explicit Shared(HttpClientOptions options) : options(options) {
    ensure_curl_initialised();
    multi = curl_multi_init();
  }
  ~Shared() {
    if (multi) curl_multi_cleanup(multi);
  }

  // Queues a prepared transfer for the transfer thread. Thread-safe.
  void submit(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex);
      if (!stopping) {
        incoming.push_back(std::move(transfer));
        transfer = nullptr;
      }
    }
    if (transfer) {
      transfer->finish_failed("client shut down", false);
      return;
    }
    curl_multi_wakeup(multi);
  }

  // Asks the transfer thread to end transfer `id` if it is still under way. Thread-safe.
  void cancel(std::uint64_t id) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      cancels.push_back(id);
    }
    curl_multi_wakeup(multi);
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    if (thread.joinable()) thread.join();
  }

  // As stop, but the requests under way are dropped without completing. Their completions are
  // handed back, to be destroyed by the caller: destroying them ends the awaiting tasks, which
  // may let go of the last owner of this client, and that must not happen on its own thread.
  std::vector<std::move_only_function<void(HttpResult<HttpResponse>)>> stop_abandoning() {
    {
      std::lock_guard lock(mutex);
      abandon = true;
    }
    stop();
    std::lock_guard lock(mutex);
    return std::move(abandoned);
  }

  void run();
  // Removes `transfer` from the multi handle and ends it with `detail` (see finish_failed).
  void fail(std::unique_ptr<Transfer> transfer, std::string_view detail, bool keep_status = true);

  const HttpClientOptions options;
  CURLM* multi = nullptr;
  std::thread thread;
  std::atomic<std::uint64_t> next_id{1};

  std::mutex mutex;  // guards the five fields below
  bool stopping = false;
  bool abandon = false;
  std::vector<std::move_only_function<void(HttpResult<HttpResponse>)>> abandoned;
  std::vector<std::unique_ptr<Transfer>> incoming;
  std::vector<std::uint64_t> cancels;

  // Owned by the transfer thread.
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active;
  // When the memory of the last large reply is to be handed back, and which round that is.
  std::optional<Clock::time_point> trim_due;
  std::size_t trim_round = 0;
};

void HttpClient::Shared::fail(std::unique_ptr<Transfer> transfer, std::string_view detail, bool keep_status) {
  if (transfer->easy) curl_multi_remove_handle(multi, transfer->easy);
  transfer->finish_failed(detail, keep_status);
}

void HttpClient::Shared::run() {
  for (;;) {
    std::vector<std::unique_ptr<Transfer>> arrived;
    std::vector<std::uint64_t> cancelled;
    bool stop_now = false;
    {
      std::lock_guard lock(mutex);
      arrived.swap(incoming);
      cancelled.swap(cancels);
      stop_now = stopping;
    }
    for (auto& transfer : arrived) {
      transfer->last_progress = Clock::now();
      if (curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
        transfer->finish_failed("could not start the transfer", false);
        continue;
      }
      const std::uint64_t id = transfer->id;
      active.emplace(id, std::move(transfer));
    }
    for (const std::uint64_t id : cancelled) {
      if (auto found = active.find(id); found != active.end()) {
        auto transfer = std::move(found->second);
        active.erase(found);
        fail(std::move(transfer), "request cancelled", false);
      }
    }
    if (stop_now) break;

    int running = 0;
    curl_multi_perform(multi, &running);

    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
      const CURLcode code = message->data.result;
      auto found = active.find(raw->id);
      if (found == active.end()) continue;
      auto transfer = std::move(found->second);
      active.erase(found);
      curl_multi_remove_handle(multi, transfer->easy);
      if (transfer->response_body.capacity() >= kLargeResponseBytes) {
        trim_round = 0;
        trim_due = Clock::now() + kTrimDelays[0];
      }
      if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
        transfer->finish(HttpResponse{static_cast<int>(status), std::move(transfer->response_body), std::nullopt,
                                      std::move(transfer->response_headers)});
      } else if (transfer->too_large) {
        transfer->response_body = std::string();
        transfer->finish_failed("response body too large (more than " +
                                std::to_string(transfer->max_body_bytes) + " bytes)");
      } else {
        std::string detail = transfer->error_buffer;
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
        if (detail.empty()) detail = curl_easy_strerror(code);
        transfer->response_body = std::string();
        transfer->finish_failed(detail);
      }
    }

    // A transfer that has moved no byte for the stall time-out is given up; curl's own
    // low-speed check counts whole seconds only.
    const auto now = Clock::now();
    auto next_deadline = Clock::time_point::max();
    for (auto it = active.begin(); it != active.end();) {
      const auto deadline = it->second->last_progress + options.stall_timeout;
      if (deadline <= now) {
        auto transfer = std::move(it->second);
        it = active.erase(it);
        fail(std::move(transfer), "no data received or sent for " +
                                      std::to_string(options.stall_timeout.count()) + " ms");
      } else {
        next_deadline = std::min(next_deadline, deadline);
        ++it;
      }
    }

    if (trim_due && *trim_due <= now) {
      trim_due.reset();
      malloc_trim(0);
      if (++trim_round < std::size(kTrimDelays)) trim_due = now + kTrimDelays[trim_round] - kTrimDelays[trim_round - 1];
    }
    if (trim_due) next_deadline = std::min(next_deadline, *trim_due);

    // curl_multi_poll also wakes for curl's own timers and for curl_multi_wakeup.
    int wait_ms = 60'000;
    if (next_deadline != Clock::time_point::max()) {
      const auto until = std::chrono::ceil<std::chrono::milliseconds>(next_deadline - now).count();
      wait_ms = static_cast<int>(std::clamp<long long>(until, 1, wait_ms));
    }
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }

  // Shutting down: every request still waiting gets its failure, or at the application's end
  // is dropped without one.
  std::vector<std::unique_ptr<Transfer>> left;
  bool dropping = false;
  {
    std::lock_guard lock(mutex);
    left.swap(incoming);
    dropping = abandon;
  }
  for (auto& [id, transfer] : active) left.push_back(std::move(transfer));
  active.clear();
  for (auto& transfer : left) {
    if (dropping) {
      if (transfer->easy) curl_multi_remove_handle(multi, transfer->easy);
      std::lock_guard lock(mutex);
      abandoned.push_back(std::exchange(transfer->complete, nullptr));
    } else {
      fail(std::move(transfer), "client shut down", false);
    }
  }
}

HttpClient::HttpClient(HttpClientOptions options)
    : options_(options), shared_(std::make_shared<Shared>(options)) {
  shared_->thread = std::thread([shared = shared_.get()] { shared->run(); });
}

HttpClient::~HttpClient() { shared_->stop(); }

void HttpClient::shutdown() {
  auto shared = shared_;  // the completions below may end this client's last owner
  auto abandoned = shared->stop_abandoning();
  abandoned.clear();
}

namespace {

// Checks `request` and turns it into a curl handle ready for the multi handle.
Result<std::unique_ptr<Transfer>> prepare_transfer(HttpRequest& request, const HttpClientOptions& options) {
  auto transfer = std::make_unique<Transfer>();
  transfer->url = request.url;
  transfer->max_body_bytes = options.max_response_bytes;
  const std::string& url = transfer->url;

  const bool is_get = request.method == "GET";
  if (!is_get && request.method != "POST" && request.method != "PATCH") {
    return Error(transport_error(url, "unsupported method"));
  }
  if (is_get && request.body) return Error(transport_error(url, "a GET request carries no body"));

  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_name(name)) return Error(transport_error(url, "invalid header name"));
    // The value itself is never quoted: it may be the integration token.
    if (!is_valid_header_value(value)) {
      return Error(transport_error(url, "invalid value for header \"" + name + "\""));
    }
    if (equals_ignoring_case(name, "Content-Type")) has_content_type = true;
  }

  CURL* easy = curl_easy_init();
  if (!easy) return Error(transport_error(url, "could not create the transfer"));
  transfer->easy = easy;

  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* extended = curl_slist_append(transfer->header_list, line.c_str());
    if (!extended) return Error(transport_error(url, "out of memory"));
    transfer->header_list = extended;
  }
  // No "Expect: 100-continue" round trip, and no form content type that curl would add itself.
  for (const char* line : {"Expect:", has_content_type ? nullptr : "Content-Type:"}) {
    if (!line) continue;
    curl_slist* extended = curl_slist_append(transfer->header_list, line);
    if (!extended) return Error(transport_error(url, "out of memory"));
    transfer->header_list = extended;
  }

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_buffer);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  if (request.fresh_connection) curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_list);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());

  if (is_get) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    transfer->request_body = request.body.value_or(std::string());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->request_body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(transfer->request_body.size()));
    if (request.method == "PATCH") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PATCH");
  }
  return transfer;
}

}  // namespace

Task<HttpResult<HttpResponse>> HttpClient::send(HttpRequest request) {
  auto prepared = prepare_transfer(request, options_);
  if (!prepared) co_return std::unexpected(HttpFailure{std::move(prepared.error()), false});
  std::unique_ptr<Transfer> transfer = std::move(*prepared);
  transfer->id = shared_->next_id.fetch_add(1);

  // Runs at once, on this task's thread: the result reaches the task on its own executor.
  auto initiation = [](auto handler, std::shared_ptr<Shared> shared, std::unique_ptr<Transfer> transfer) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Shared>(shared), id = transfer->id](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto alive = weak.lock()) alive->cancel(id);
      });
    }
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    transfer->complete = [handler = std::move(handler), work = std::move(work)](HttpResult<HttpResponse> result) mutable {
      auto target = work;
      asio::post(target, [handler = std::move(handler), work = std::move(work),
                          result = std::move(result)]() mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.clear();
        std::move(handler)(std::move(result));
      });
    };
    shared->submit(std::move(transfer));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResult<HttpResponse>)>(
      std::move(initiation), asio::use_awaitable, shared_, std::move(transfer));
}

}  // namespace kelvado
