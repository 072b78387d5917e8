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
  // Notion refused an edit because the page is in its trash (archived): the user may restore it.
  bool page_in_trash = false;
  bool operator==(const NotionFailure&) const = default;
};

// Notion rate-limited (429) or out of service (5xx): the answer says nothing of the object asked
// for, and a later attempt may get through.
inline bool notion_unavailable_status(int status) { return status == 429 || (status >= 500 && status <= 599); }

// What a failed write says to the user, by its status: no usable answer; Notion rate-limited or
// out of service (the write goes out once Notion answers); a status that a retry in the
// background may cure (401, 409); access lost (403, 404); the page in Notion's trash; any other
// refusal (the mapping, which the pages name from Notion's text).
enum class FailureKind { NoAnswer, Unavailable, Retried, NoAccess, PageInTrash, Refused };

inline FailureKind failure_kind(const NotionFailure& failure) {
  if (failure.page_in_trash) return FailureKind::PageInTrash;
  if (!failure.status) return FailureKind::NoAnswer;
  const int status = *failure.status;
  if (notion_unavailable_status(status)) return FailureKind::Unavailable;
  if (status == 401 || status == 409) return FailureKind::Retried;
  if (status == 403 || status == 404) return FailureKind::NoAccess;
  return FailureKind::Refused;
}

template <typename T>
using NotionResult = std::expected<T, NotionFailure>;

}  // namespace kelvado
