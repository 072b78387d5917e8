// One request of the HTTP client under way: its checked curl easy handle and what curl's
// callbacks gather for it. For the client (http_client.cpp) only.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "notion/http_client.h"

namespace kelvado::http_transfer {

using Clock = std::chrono::steady_clock;

// "error sending request for url (<url>): <detail>", the text of every failure of a request.
std::string transport_error(std::string_view url, std::string_view detail);

// Sets libcurl up for the process, once; thread-safe.
void ensure_curl_initialised();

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

  // Frees the curl handle and the header list.
  ~Transfer();

  // Hands `result` to the awaiting task, unless a result was handed already.
  void finish(HttpResult<HttpResponse> result);

  // Ends the transfer with `detail`: an answer whose body failed when its status had arrived
  // (unless `keep_status` is false), a failure otherwise.
  void finish_failed(std::string_view detail, bool keep_status = true);

  // Whether any byte of the request went out: the request line and headers count once sent.
  bool request_sent() const;
};

// Checks `request` and turns it into a curl handle ready for the multi handle.
Result<std::unique_ptr<Transfer>> prepare_transfer(HttpRequest& request, const HttpClientOptions& options);

}  // namespace kelvado::http_transfer
