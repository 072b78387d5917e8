// A title that Notion holds in pieces (plain, bold, a mention), as a person meets it in the
// popup: the history list shows it whole, and a click on its row starts the clock with the whole
// title.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "page_fixture.h"

namespace kelvado::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Seeds the fake Notion server with one finished entry whose title is split into rich-text pieces,
// then starts the program against it and drives the popup with real pointer input. The title is
// checked at both ends of its path: as the text of a history row, and as the content of the page
// request that a click on that row sends back. The database and the entry go in before the start,
// so they are there whenever the popup loads its history.
class NotionTitles : public Desktop {};

TEST_F(NotionTitles, AHistoryEntryInPiecesIsShownWholeAndRestartedWhole) {
  notion.add_database({{"id", "db-time"},
                       {"title", {{{"text", {{"content", "Time "}}}}, {{"text", {{"content", "Log"}}}, {"annotations", {{"bold", true}}}}}},
                       {"properties",
                        {{"Name", {{"type", "title"}}},
                         {"Start", {{"type", "date"}}},
                         {"End", {{"type", "date"}}},
                         {"Status", {{"type", "status"}, {"status", {{"options", {{{"name", "Running"}}, {{"name", "Done"}}}}}}}}}}});
  // A mention has no "text" object, only "plain_text", so joining the "text" contents alone would
  // give "Design review with " and lose "@Anna".
  const json mention = {{"type", "mention"},
                        {"mention", {{"type", "user"}, {"user", {{"object", "user"}, {"id", "user-anna"}}}}},
                        {"plain_text", "@Anna"}};
  // Both dates are set and the status is the one stored below as stopped, so this is a finished
  // 45-minute entry, not a running one.
  notion.add_page({{"id", "entry-1"},
                   {"parent", {{"type", "database_id"}, {"database_id", "db-time"}}},
                   {"created_by", {{"object", "user"}, {"id", "bot-0000"}}},
                   {"properties",
                    {{"Name", {{"title", {{{"text", {{"content", "Design "}}}},
                                          {{"text", {{"content", "review"}}}, {"annotations", {{"bold", true}}}},
                                          {{"text", {{"content", " with "}}}},
                                          mention}}}},
                     {"Start", {{"date", {{"start", "2026-12-17T09:00:00.000+00:00"}}}}},
                     {"End", {{"date", {{"start", "2026-12-17T09:45:00.000+00:00"}}}}},
                     {"Status", {{"status", {{"name", "Done"}}}}}}}});
  // The database id, property names and status names repeat those given to the fake server above;
  // change them together.
  start_with({.settings = stored_settings({{"notion_api_token", "secret_e2e"},
                                           {"selected_database_id", "db-time"},
                                           {"start_time_prop", "Start"},
                                           {"end_time_prop", "End"},
                                           {"status_prop", "Status"},
                                           {"status_prop_type", "status"},
                                           {"status_running", "Running"},
                                           {"status_stopped", "Done"},
                                           {"auto_hide_on_start", false},
                                           {"has_completed_onboarding", true}})});
  // start_with waits only for the document and its bridge, so the popup's own elements may still
  // be missing here.
  ASSERT_TRUE(page_eventually("popup", "document.querySelector('.popup .timer-text')", 30s)) << "the popup page did not mount";
  ASSERT_TRUE(page_eventually(
      "popup", "[...document.querySelectorAll('.history .task-name')].some((e) => e.textContent.trim() === 'Design review with @Anna')",
      30s))
      << eval("popup", "return document.querySelector('.history') ? document.querySelector('.history').textContent : null;");
  // Parks the pointer in the bottom left corner of the 1080-pixel-high screen, to keep a hover
  // look out of the picture.
  ASSERT_TRUE(run_command("xdotool mousemove 5 1075"));
  std::this_thread::sleep_for(600ms);  // the entry animations end
  EXPECT_TRUE(window_screenshot("popup", "history-title-in-pieces"));

  // The first matching row is the right one because the server holds a single entry.
  ASSERT_TRUE(click("popup", ".history .row"));
  ASSERT_TRUE(eventually([&] { return !notion.requests_to("POST", "/v1/pages").empty(); }, 30s)) << "no page was made";
  const auto created = notion.requests_to("POST", "/v1/pages").front();
  std::string title;
  // The new title may be divided in any way, but each piece must carry text.content, the mention's
  // words included.
  for (const json& item : created.json.value()["properties"]["Name"]["title"]) title += item["text"]["content"].get<std::string>();
  EXPECT_EQ(title, "Design review with @Anna");
}

}  // namespace
}  // namespace kelvado::e2e
