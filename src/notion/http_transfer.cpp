/*
 * Checks an HTTP request, turns it into a configured curl easy handle, and gathers what comes back
 * until one result is handed over. prepare_transfer gives curl the address of a heap-held
 * Transfer, and the static callbacks get that address back as their user pointer, filling in body,
 * headers and upload count and stamping last_progress. A transfer then ends through finish, or
 * through finish_failed, which picks between an answer without its body and a plain failure.
 * ensure_curl_initialised belongs before the first handle, since curl_easy_init would otherwise do
 * the global setup itself.
 */
#include "notion/http_transfer.h"

#include <algorithm>
#include <mutex>

#include "common/text.h"

namespace kelvado::http_transfer {

namespace {

// RFC 9110 token characters, the only ones a header name may hold.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The emptiness test is needed because all_of is true for an empty range.
bool is_valid_header_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, is_token_char);
}

// A value may hold visible characters, blanks, tabs and bytes of UTF-8 text; CR, LF and NUL
// (and the other control characters) would let a value start a header or request of its own.
bool is_valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as below 0x20,
    // so accented text would be refused without the cast.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  transfer->last_progress = Clock::now();
  if (transfer->response_body.empty()) {
    // Room for the announced body at once, so the buffer never grows by doubling.
    curl_off_t announced = -1;
    curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    // The length stays at -1 when the server announces none; testing for a positive number first
    // keeps that from becoming a huge unsigned size.
    if (announced > 0 && static_cast<std::size_t>(announced) > transfer->max_body_bytes) {
      transfer->too_large = true;
      return 0;
    }
    if (announced > 0) transfer->response_body.reserve(static_cast<std::size_t>(announced));
  }
  // Checked for each piece too, since a body may come without an announced length. With a limit of
  // 10 and 8 bytes held, 2 more are taken and 3 more end the transfer.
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
  // The blank line that ends the headers has no colon and is passed over here.
  if (colon == std::string_view::npos || colon == 0) return bytes;
  transfer->header_bytes += line.size();
  // Dropped lines still count, so once the sum passes 65536 every later line of this answer is
  // dropped as well. The full count is returned all the same, because a smaller one would make
  // curl abort the transfer.
  if (transfer->header_bytes > kMaxKeptHeaderBytes) return bytes;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  transfer->response_headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto* transfer = static_cast<Transfer*>(user);
  // curl calls this even while nothing moves, so only a changed upload count is progress;
  // otherwise a stalled transfer would look alive.
  if (uploaded != transfer->uploaded) {
    transfer->uploaded = uploaded;
    transfer->last_progress = Clock::now();
  }
  return 0;
}

}  // namespace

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

// The handle goes first because it still points at the header list, which curl does not copy.
// Either may be null when preparation stopped early.
Transfer::~Transfer() {
  if (easy) curl_easy_cleanup(easy);
  if (header_list) curl_slist_free_all(header_list);
}

void Transfer::finish(HttpResult<HttpResponse> result) {
  // The callback is taken out before it runs, so a second finish, even one made from inside it,
  // does nothing.
  if (complete) std::exchange(complete, nullptr)(std::move(result));
}

void Transfer::finish_failed(std::string_view detail, bool keep_status) {
  long status = 0;
  if (easy) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  std::string text = transport_error(url, detail);
  // The status stays 0 until an answer begins. A body that breaks off after a 200 thus gives a
  // response with status 200, an empty body and the text in body_error.
  if (keep_status && status > 0) {
    finish(HttpResponse{static_cast<int>(status), std::string(), std::move(text), std::move(response_headers)});
    return;
  }
  finish(std::unexpected(HttpFailure{std::move(text), request_sent()}));
}

bool Transfer::request_sent() const {
  if (!easy) return false;
  long request_size = 0;
  curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request_size);
  // A GET uploads no body, so the size of the request head has to count by itself.
  return request_size > 0 || uploaded > 0;
}

// Each early return frees what was built so far through the Transfer's destructor.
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
  // Keeps curl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back as an ordinary 3xx answer.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Stops curl from resolving "/../" and "/./" in the path before sending.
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
  // Without this curl never calls on_progress.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());

  if (is_get) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    transfer->request_body = request.body.value_or(std::string());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // curl keeps only this pointer, so the body must stay unchanged in the Transfer until the
    // handle is done. An empty string still gives a non-null pointer; with null, curl would ask a
    // read callback for the data.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->request_body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(transfer->request_body.size()));
    // Replaces only the method word; the body is still sent the way a POST sends it.
    if (request.method == "PATCH") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PATCH");
  }
  return transfer;
}

}  // namespace kelvado::http_transfer
