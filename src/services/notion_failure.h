// Why a time-entry page creation or update did not succeed: the error text as the pages and the
// diagnostics show it, and what the failure says about Notion's side, as values.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace kelvado {

struct NotionFailure {
  // "Notion API error: ...", "Update failed: ...", "No page ID in response", the client's text.
  std::string text;
  // The HTTP status of Notion's refusal; none when no usable answer arrived (no status, or an
  // accepted request whose reply could not be read).
  std::optional<int> status;
  // The request may have been carried out: it was sent and no usable answer came back, or (a
  // page creation) the answer was a 500, 502, 503 or 504, which may come after the work.
  bool maybe_done = false;
  bool operator==(const NotionFailure&) const = default;
};

// Notion rate-limited (429) or out of service (5xx): the answer says nothing of the object asked
// for, and a later attempt may get through.
inline bool notion_unavailable_status(int status) { return status == 429 || (status >= 500 && status <= 599); }

template <typename T>
using NotionResult = std::expected<T, NotionFailure>;

}  // namespace kelvado
