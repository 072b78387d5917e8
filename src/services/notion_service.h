// The Notion client: the API's base address, the one HTTP client and the integration token.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace kelvado {

class NotionService {
 public:
  // A service for the API at `base_url` (".../v1", no trailing slash) with an empty token.
  explicit NotionService(std::string base_url);

  // Replaces the token by `token` without leading and trailing Unicode white space. Thread-safe.
  void set_token(std::string_view token);
  // A copy of the current token (possibly empty). Thread-safe.
  std::string token() const;

  const std::string& base_url() const { return base_url_; }

 private:
  const std::string base_url_;
  mutable std::shared_mutex token_mutex_;
  std::string token_;
};

}  // namespace kelvado
