/*
 * Guards the token with a shared mutex: readers copy it concurrently, a writer excludes them.
 */
#include "services/notion_service.h"

#include <mutex>

#include "common/text.h"

namespace kelvado {

NotionService::NotionService(std::string base_url) : base_url_(std::move(base_url)) {}

void NotionService::set_token(std::string_view token) {
  std::string trimmed = trim_unicode_whitespace(token);
  // Taken after the trimming, so readers are blocked only during the move.
  std::unique_lock lock(token_mutex_);
  token_ = std::move(trimmed);
}

std::string NotionService::token() const {
  std::shared_lock lock(token_mutex_);
  return token_;
}

}  // namespace kelvado
