#include "shell/page_event_queue.h"

#include <algorithm>
#include <iterator>

namespace kelvado {

void PageEventQueue::deliver_latest_when_shown(std::string_view event) {
  std::lock_guard lock(mutex_);
  latest_when_shown_.emplace(event);
}

PageEventQueue::Page* PageEventQueue::find(std::string_view label) {
  auto found = std::find_if(pages_.begin(), pages_.end(), [label](const Page& page) { return page.label == label; });
  return found == pages_.end() ? nullptr : &*found;
}

void PageEventQueue::add_page(std::string page, bool shown) {
  std::lock_guard lock(mutex_);
  // What was ready for a window of this label that is gone is not for the new one.
  std::erase_if(ready_, [&page](const PageDelivery& delivery) { return delivery.page == page; });
  if (Page* existing = find(page)) {
    *existing = Page{std::move(page), shown, {}};
    return;
  }
  pages_.push_back(Page{std::move(page), shown, {}});
}

void PageEventQueue::remove_page(std::string_view page) {
  std::lock_guard lock(mutex_);
  std::erase_if(pages_, [page](const Page& held) { return held.label == page; });
  std::erase_if(ready_, [page](const PageDelivery& delivery) { return delivery.page == page; });
}

bool PageEventQueue::set_shown(std::string_view page, bool shown) {
  std::lock_guard lock(mutex_);
  Page* found = find(page);
  if (found == nullptr) return false;
  found->shown = shown;
  if (shown) release_kept(*found);
  return ready_needs_taking();
}

void PageEventQueue::drop_kept(std::string_view page) {
  std::lock_guard lock(mutex_);
  if (Page* found = find(page)) found->kept.clear();
}

bool PageEventQueue::emit(std::string_view event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  const bool latest_only = latest_when_shown_.contains(event);
  for (Page& page : pages_) {
    if (!page.shown && latest_only) {
      // Kept in the place of the one it supersedes, after everything kept before it: the
      // page hears it last, as it was sent last. When the one superseded is already last (a
      // hidden clock's tick after tick), it takes the new payload where it stands: only one of
      // each such event is ever kept.
      if (!page.kept.empty() && page.kept.back().event == event) {
        page.kept.back().payload_json = payload_json;
        continue;
      }
      std::erase_if(page.kept, [event](const PageDelivery& kept) { return kept.event == event; });
      page.kept.push_back(PageDelivery{page.label, std::string(event), payload_json});
      continue;
    }
    // Heard now, and what the page kept comes first.
    release_kept(page);
    ready_.push_back(PageDelivery{page.label, std::string(event), payload_json});
  }
  return ready_needs_taking();
}

std::vector<PageDelivery> PageEventQueue::take_ready() {
  std::lock_guard lock(mutex_);
  taking_arranged_ = false;
  std::vector<PageDelivery> taken(std::make_move_iterator(ready_.begin()), std::make_move_iterator(ready_.end()));
  ready_.clear();
  return taken;
}

void PageEventQueue::release_kept(Page& page) {
  std::move(page.kept.begin(), page.kept.end(), std::back_inserter(ready_));
  page.kept.clear();
}

bool PageEventQueue::ready_needs_taking() {
  if (ready_.empty() || taking_arranged_) return false;
  taking_arranged_ = true;
  return true;
}

}  // namespace kelvado
