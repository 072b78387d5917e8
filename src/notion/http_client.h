// The program's one HTTP client (libcurl): sends the requests of http_messages.h and hands back
// their responses.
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
#include <string>

#include "common/timings.h"
#include "notion/http_messages.h"
#include "shell/task.h"

namespace kelvado {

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
