/*
 * Serves the embedded pages to a browser over HTTP and lets the bench run scripts in the loaded
 * page. One thread accepts connections and gives each its own worker, which reads requests and
 * sends back replies. A script travels from eval through a queue to a page waiting in a long poll,
 * and its outcome returns as a later POST that wakes eval. One mutex and one condition variable
 * carry both directions, so waiters on either side share the same wake-ups.
 */
#include "page_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/assets/asset_table.h"

namespace kelvado::bench {

using nlohmann::json;
using namespace std::chrono_literals;

struct PageServer::Impl {
  std::string stand_in;
  int listener = -1;
  std::uint16_t port = 0;
  std::thread acceptor;

  // Guards the fields below it, which the acceptor, the workers and the caller's thread share.
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  std::vector<int> connections;
  std::vector<std::thread> workers;
  std::deque<std::string> scripts;  // waiting for the page
  std::optional<std::string> result;  // the page's last answer

  void accept_loop() {
    while (true) {
      // Blocks without the lock. The destructor's shutdown of the listener makes it return, and
      // the loop then sees stopping.
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard lock(mutex);
      if (stopping) {
        // The destructor has already gone through connections by now, so a late arrival is closed
        // here and gets no worker.
        if (fd >= 0) close(fd);
        return;
      }
      if (fd < 0) continue;
      const int one = 1;
      // Sends small replies at once instead of letting Nagle's algorithm hold them back, which
      // would add to the measured round trips.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      connections.push_back(fd);
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }

  static bool send_all(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
      // into an error return instead of a SIGPIPE that would end the process.
      const ssize_t done = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (done <= 0) return false;
      sent += static_cast<size_t>(done);
    }
    return true;
  }

  static std::string response(int status, const std::string& type, const std::string& body) {
    const char* reason = status == 200 ? "OK" : status == 204 ? "No Content" : "Not Found";
    // The connection stays open between requests, so Content-Length is what tells the browser
    // where a body ends.
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nCache-Control: no-cache\r\n\r\n" + body;
  }

  std::string answer(const std::string& method, const std::string& target, const std::string& body) {
    std::string path = target.substr(0, target.find_first_of("?#"));
    if (path == "/__bench/stand-in.js") return response(200, "text/javascript", stand_in);
    if (path == "/__bench/invoke") return response(200, "application/json", R"({"error":"Command not available"})");
    if (path == "/__bench/next") {
      std::unique_lock lock(mutex);
      // A long poll: the page waits here for the bench's next script.
      changed.wait_for(lock, 60s, [this] { return stopping || !scripts.empty(); });
      // Reached with no script after 60 seconds or on stopping; 204 ends the poll with nothing to
      // run.
      if (scripts.empty()) return response(204, "text/plain", "");
      std::string script = std::move(scripts.front());
      scripts.pop_front();
      return response(200, "text/plain", script);
    }
    if (path == "/__bench/result") {
      std::lock_guard lock(mutex);
      result = body;
      // Wakes all waiters, since long polls wait on the same variable and a single wake-up could
      // go to one of them instead of eval.
      changed.notify_all();
      return response(200, "text/plain", "");
    }
    if (method != "GET") return response(404, "text/plain", "");
    auto asset = embedded_asset_table().lookup(path.empty() ? "/" : path);
    if (!asset) return response(404, "text/plain", "");
    std::string bytes = asset->bytes;
    if (asset->mime_type.starts_with("text/html")) {
      // Ahead of the page's own module scripts, as the program's bridge is put there at
      // document start.
      const std::string tag = "<script src=\"/__bench/stand-in.js\"></script>";
      const size_t head = bytes.find("<head>");
      // The 6 is the length of "<head>", so the tag lands just inside it; a page without one gets
      // the tag at its very start.
      bytes.insert(head == std::string::npos ? 0 : head + 6, tag);
    }
    return response(200, asset->mime_type, bytes);
  }

  void serve(int fd) {
    std::string pending;
    char buffer[65536];
    while (true) {
      size_t header_end;
      // Searches before receiving, because pending may already hold the next request.
      while ((header_end = pending.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0) return;
        pending.append(buffer, static_cast<size_t>(got));
      }
      const std::string head = pending.substr(0, header_end);
      size_t length = 0;
      std::string lower = head;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
        // The 17 skips the line break, the header name and its colon; stoul passes over the blank
        // after it and stops at the line's end.
        length = std::stoul(lower.substr(at + 17));
      }
      while (pending.size() < header_end + 4 + length) {
        const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0) return;
        pending.append(buffer, static_cast<size_t>(got));
      }
      const std::string body = pending.substr(header_end + 4, length);
      // Drops just this request: with header_end 100 and length 20, 124 bytes go and anything
      // after them stays.
      pending.erase(0, header_end + 4 + length);
      const size_t first_blank = head.find(' ');
      const size_t second_blank = head.find(' ', first_blank + 1);
      if (first_blank == std::string::npos || second_blank == std::string::npos) return;
      const std::string method = head.substr(0, first_blank);
      // For "GET /a HTTP/1.1" the blanks are at 3 and 6, which gives the two characters "/a".
      const std::string target = head.substr(first_blank + 1, second_blank - first_blank - 1);
      if (!send_all(fd, answer(method, target, body))) return;
    }
  }
};

PageServer::PageServer(std::string stand_in) : impl_(std::make_unique<Impl>()) {
  impl_->stand_in = std::move(stand_in);
  impl_->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  listen(impl_->listener, 16);
  socklen_t size = sizeof(address);
  // Port 0 let the kernel choose, so the real port is read back for origin().
  getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &size);
  impl_->port = ntohs(address.sin_port);
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

PageServer::~PageServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    // Wakes workers blocked in recv. The descriptors are closed only after the joins, so no number
    // can be reused while a worker still holds it.
    for (int fd : impl_->connections) shutdown(fd, SHUT_RDWR);
    impl_->changed.notify_all();
  }
  shutdown(impl_->listener, SHUT_RDWR);
  impl_->acceptor.join();
  close(impl_->listener);
  // Runs outside the lock, which workers may need to finish; the acceptor has ended, so the list
  // no longer grows.
  for (auto& worker : impl_->workers) worker.join();
  for (int fd : impl_->connections) close(fd);
}

std::string PageServer::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::optional<json> PageServer::eval(const std::string& script, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // Clears the previous answer, which would otherwise end the wait below at once.
  impl_->result.reset();
  impl_->scripts.push_back(script);
  impl_->changed.notify_all();
  if (!impl_->changed.wait_for(lock, timeout, [this] { return impl_->result.has_value(); })) {
    // Not taken or not answered: the page is not there (yet).
    impl_->scripts.clear();
    last_error = "no answer from the page in time";
    return std::nullopt;
  }
  // With exceptions off, bad JSON yields a discarded value, which fails the is_object test.
  const json answer = json::parse(*impl_->result, nullptr, false);
  if (!answer.is_object()) {
    last_error = "the page's answer is not JSON";
    return std::nullopt;
  }
  // A success without a value returns JSON null, which differs from the empty optional of a
  // failure.
  if (answer.value("ok", false)) return answer.value("value", json());
  last_error = answer.value("error", std::string("failed"));
  return std::nullopt;
}

}  // namespace kelvado::bench
