// What each page hears of the events sent to the pages, and when. A page whose window is on the
// screen hears every event as it is sent. A hidden page is not woken for the events that each
// carry a whole state superseding the one before (the clock's tick, once a second): it keeps the
// latest of each such name and hears them as its window is shown, before anything sent after
// that. Every other event reaches a hidden page at once, behind whatever it kept. So each page
// hears its events in the order they were sent, less the superseded ones.
//
// Both shells hand their events through one of these; the shell itself carries each delivery
// into its page. Every method is thread-safe.
#pragma once

#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelvado {

// One event for the page of one window.
struct PageDelivery {
  std::string page;  // the window's label
  std::string event;
  std::string payload_json;
  bool operator==(const PageDelivery&) const = default;
};

class PageEventQueue {
 public:
  // Events of this name supersede the one before: a hidden page keeps only the latest.
  void deliver_latest_when_shown(std::string_view event);

  // A page to deliver to from now on (its window just built, shown or not); a page of this
  // label that was there before is replaced, with nothing kept for it.
  void add_page(std::string page, bool shown);
  // The page's window is gone: nothing more is delivered to it, nothing kept for it.
  void remove_page(std::string_view page);
  // The page's window came onto the screen (true) or left it (false). Once shown, what the
  // page kept is ready for it, in the order sent.
  // True when deliveries became ready and the caller must see that take_ready runs.
  bool set_shown(std::string_view page, bool shown);
  // The page holds a new document: what was kept for the one before is not for it.
  void drop_kept(std::string_view page);

  // Sends `event` to every page. True when deliveries became ready and the caller must see that
  // take_ready runs (false while an earlier call's take_ready is still to come).
  bool emit(std::string_view event, std::string payload_json);

  // The deliveries ready now, in the order they are to be heard. Call on the thread that
  // carries them into the pages (one thread, so that they keep that order).
  std::vector<PageDelivery> take_ready();

 private:
  struct Page {
    std::string label;
    bool shown = false;
    std::deque<PageDelivery> kept;  // while hidden, in the order sent
  };
  Page* find(std::string_view label);
  void release_kept(Page& page);
  bool ready_needs_taking();

  std::mutex mutex_;
  std::set<std::string, std::less<>> latest_when_shown_;
  std::vector<Page> pages_;
  std::deque<PageDelivery> ready_;
  bool taking_arranged_ = false;  // a take_ready is still to come for what is ready
};

}  // namespace kelvado
