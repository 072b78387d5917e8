// The pages for a browser that cannot reach kelvado://: a small HTTP/1.1 server on 127.0.0.1
// that serves the program's own asset table (the same bytes the program serves), with a
// stand-in for the page bridge put into every HTML page ahead of its scripts. The stand-in
// sends the page's calls here (the round trip an app-window program's page makes to its
// local core) and runs the bench's scripts in the page: it fetches the next script, runs it
// as the body of an async function and posts the outcome back.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kelvado::bench {

class PageServer {
 public:
  // Listens on a free port at once; `stand_in` is the script put into each page.
  explicit PageServer(std::string stand_in);
  ~PageServer();  // stops, closing every connection
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string origin() const;

  // Runs `script` in the page (the latest that asked for work); its JSON result, or none on
  // failure or time-out, with the reason in `last_error`. One at a time.
  std::optional<nlohmann::json> eval(const std::string& script,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string last_error;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvado::bench
