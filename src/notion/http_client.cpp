#include "notion/http_client.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/timings.h"
#include "notion/http_transfer.h"

namespace kelvado {

namespace {

using http_transfer::Clock;
using http_transfer::ensure_curl_initialised;
using http_transfer::prepare_transfer;
using http_transfer::Transfer;

// After a reply at least this large, the freed memory is handed back to the system: the
// allocator would otherwise keep the pages that the body and its parsed form took.
constexpr std::size_t kLargeResponseBytes = 1024u * 1024u;
// When it is handed back: timings::kLargeReplyTrimDelays.
constexpr const auto& kTrimDelays = timings::kLargeReplyTrimDelays;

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

  // The transfer thread: drives every transfer until stop, then ends those left.
  void run();
  // Takes in the submitted transfers and the cancellations; false once the client is stopping.
  bool take_requests();
  // Completes every transfer that curl reports done.
  void finish_done();
  // Hands `transfer`, which curl ended with `code`, its response or failure.
  void complete(std::unique_ptr<Transfer> transfer, CURLcode code);
  // Gives up each transfer that has moved no byte for the stall time-out; the earliest
  // deadline of those still under way (time_point::max() for none).
  Clock::time_point give_up_stalled(Clock::time_point now);
  // Hands the freed memory of a large reply back to the system when a round of that is due.
  void trim_when_due(Clock::time_point now);
  // Shutting down: every request still waiting gets its failure, or at the application's end
  // is dropped without one.
  void end_left();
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
  while (take_requests()) {
    int running = 0;
    curl_multi_perform(multi, &running);
    finish_done();

    const auto now = Clock::now();
    auto next_deadline = give_up_stalled(now);
    trim_when_due(now);
    if (trim_due) next_deadline = std::min(next_deadline, *trim_due);

    // curl_multi_poll also wakes for curl's own timers and for curl_multi_wakeup.
    int wait_ms = 60'000;
    if (next_deadline != Clock::time_point::max()) {
      const auto until = std::chrono::ceil<std::chrono::milliseconds>(next_deadline - now).count();
      wait_ms = static_cast<int>(std::clamp<long long>(until, 1, wait_ms));
    }
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }
  end_left();
}

bool HttpClient::Shared::take_requests() {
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
  return !stop_now;
}

void HttpClient::Shared::finish_done() {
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
    complete(std::move(transfer), code);
  }
}

void HttpClient::Shared::complete(std::unique_ptr<Transfer> transfer, CURLcode code) {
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

Clock::time_point HttpClient::Shared::give_up_stalled(Clock::time_point now) {
  // Counted here, to the millisecond: curl's own low-speed check counts whole seconds only.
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
  return next_deadline;
}

void HttpClient::Shared::trim_when_due(Clock::time_point now) {
  if (trim_due && *trim_due <= now) {
    trim_due.reset();
    malloc_trim(0);
    if (++trim_round < std::size(kTrimDelays)) trim_due = now + kTrimDelays[trim_round] - kTrimDelays[trim_round - 1];
  }
}

void HttpClient::Shared::end_left() {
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
