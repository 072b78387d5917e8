// The tracker's writes against Notion as it really is: texts within Notion's limits, and the
// look-up of a creation that may have been made when Notion keeps date-times to the minute (and
// compares them so in its filter), or exactly; a look-up takes only a page that holds what the
// creation sent.
#include <gtest/gtest.h>

#include <functional>

#include "common/rfc3339.h"
#include "common/wall_time.h"
#include "shell/runtime.h"
#include "support/shared_database_fixture.h"

namespace kelvado {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::DateFilter;
using testing::DateKeeping;
using testing::FakeReply;
using testing::kBot;
using testing::kColleague;
using testing::SharedDatabaseTest;
using testing::Span;
using testing::TrackerTest;
using SystemClock = std::chrono::system_clock;

constexpr const char* kMe = "user-me";

class NotionLimitsTest : public SharedDatabaseTest {
 public:
  NotionLimitsTest() {
    server.set_date_keeping(DateKeeping::Minute);  // as Notion keeps them
    // The time database with a person and a task too.
    server.add_database({{"id", "db-1"},
                         {"title", json::array()},
                         {"properties",
                          {{"Name", {{"type", "title"}}},
                           {"Start", {{"type", "date"}}},
                           {"End", {{"type", "date"}}},
                           {"Person", {{"type", "people"}}},
                           {"Task", {{"type", "relation"}}},
                           {"Status", {{"type", "status"}}}}}});
  }
  void TestBody() override {}
  using TrackerTest::app;
  using TrackerTest::creations;
  using TrackerTest::page_date;
  using TrackerTest::server;
  using TrackerTest::settle;

  // One run of `title` for `person`: started, its creation answered `reply`, stopped. The span
  // of its stop.
  Span one_run(const std::string& title, const std::string& person, FakeReply reply) {
    return SharedDatabaseTest::one_run(title, {{"personProp", "Person"}, {"personId", person}}, reply);
  }

  // Whether the page is finished: stopped, with an end at the minute of `stopped` (Notion may
  // keep it to the minute).
  bool finished_in(const std::string& id, const Span& stopped) const {
    auto end = page_date(id, "End");
    auto at = end ? parse_rfc3339(*end) : std::nullopt;
    if (page_status(id) != "Done" || !at) return false;
    const auto when = at.value();
    return when >= minute_of(stopped.from) && when <= stopped.to;
  }

  bool untouched(const std::string& id) const { return server.requests_to("PATCH", "/v1/pages/" + id).empty(); }

  // The waiting creation of `title`: its start, and the creation time Notion would give a page
  // that its attempt made (the minute of its sending).
  struct Waiting {
    std::string start, created_time;
  };
  Waiting waiting_creation(const std::string& title) {
    for (const auto& row : creations()) {
      if (row.entry.title == title && row.sent_at) return {row.entry.start_time, format_rfc3339(minute_of(*row.sent_at))};
    }
    ADD_FAILURE() << "no creation of " << title << " waits";
    return {};
  }
};


// A tracker with the client's usual limits: the fake server's reading of a 200,000-character
// creation may take longer than the short limits of the other cases on a loaded machine.
struct UsualLimits : TrackerTest {
  using TrackerTest::app;
  using TrackerTest::server;
  using TrackerTest::settle;
  void TestBody() override {}
};

// Notion takes at most 100 rich-text items of 2,000 characters: a longer description goes as
// what Notion takes, and the entry is made, not refused.
TEST(NotionLimits, A200001CharacterDescriptionMakesOnePage) {
  UsualLimits t;
  json args = TrackerTest::start_args();
  args["description"] = std::string(200'001, 'a');
  ASSERT_EQ(t.app.invoke("timer_start", args), CommandResult("null"));
  t.settle();
  t.app.invoke_ok("timer_stop", TrackerTest::end_args());
  t.settle();
  const auto pages = t.server.pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0]["properties"]["Name"]["title"].size(), 100u);
  EXPECT_EQ(TrackerTest::title_of(pages[0]), std::string(200'000, 'a'));
  EXPECT_EQ(t.server.requests_to("POST", "/v1/pages").size(), 1u) << "refused, or made twice";
  EXPECT_TRUE(t.server.requests_to("PATCH", "/v1/pages/" + pages[0]["id"].get<std::string>()).size() == 1u);
}

// Notion takes a body of at most 500 KB as the JSON bytes that go out: a long description of
// characters that take several bytes there (three for CJK, six for an escaped control
// character) is cut between characters so that its creation fits, and the entry is made.
TEST(NotionLimits, ADescriptionOfManyBytesACharacterMakesOnePageWithinNotionsBodySize) {
  const std::pair<const char*, std::string> characters[] = {
      {"CJK", "\u6f22"}, {"a control character", "\x01"}};
  for (const auto& [name, character] : characters) {
    SCOPED_TRACE(name);
    UsualLimits t;
    std::string description;
    for (int i = 0; i < 200'000; ++i) description += character;
    json args = TrackerTest::start_args();
    args["description"] = description;
    ASSERT_EQ(t.app.invoke("timer_start", args), CommandResult("null"));
    t.settle();
    t.app.invoke_ok("timer_stop", TrackerTest::end_args());
    t.settle();
    const auto pages = t.server.pages();
    ASSERT_EQ(pages.size(), 1u);
    const auto sent = t.server.requests_to("POST", "/v1/pages");
    ASSERT_EQ(sent.size(), 1u) << "refused, or made twice";
    EXPECT_LE(sent[0].body.size(), 500'000u);
    EXPECT_GE(sent[0].body.size(), 450'000u) << "cut further than the limit asks";
    const std::string title = TrackerTest::title_of(pages[0]);
    EXPECT_TRUE(description.starts_with(title));
    EXPECT_EQ(title.size() % character.size(), 0u) << "cut inside a character";
    EXPECT_EQ(t.server.requests_to("PATCH", "/v1/pages/" + pages[0]["id"].get<std::string>()).size(), 1u);
  }
}

// A creation that Notion carried out but answered 502 ends as exactly one finished page, whether
// Notion keeps date-times to the minute or exactly, and whether its date filter compares
// instants or minutes.
TEST(NotionLimits, ACreationMadeAndAnswered502EndsAsOneFinishedPage) {
  struct Case {
    const char* name;
    DateKeeping keeping;
    DateFilter filter;
  };
  const Case cases[] = {
      {"to the minute, instants compared", DateKeeping::Minute, DateFilter::Instants},
      {"to the minute, minutes compared", DateKeeping::Minute, DateFilter::Minutes},
      {"exactly, instants compared", DateKeeping::Exact, DateFilter::Instants},
      {"exactly, minutes compared", DateKeeping::Exact, DateFilter::Minutes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = std::make_unique<NotionLimitsTest>();
    t->server.set_date_keeping(c.keeping);
    t->server.set_date_filter(c.filter);
    const Span stopped = t->one_run("Review", kMe, FakeReply::done_then_status(502));
    ASSERT_EQ(t->live_pages("Review").size(), 1u);
    const std::string page = t->live_pages("Review")[0]["id"];
    if (c.keeping == DateKeeping::Minute) {
      // Notion's form of a date-time it keeps to the minute.
      const std::string start = t->page_date(page, "Start").value_or("");
      EXPECT_TRUE(start.ends_with(":00.000+00:00")) << start;
    }
    t->retry_in_background();
    EXPECT_TRUE(testing::eventually([&] { return t->finished_in(page, stopped) && t->creations().empty(); }))
        << json(t->server.pages()).dump(2);
    t->settle();
    EXPECT_EQ(t->live_pages("Review").size(), 1u) << json(t->server.pages()).dump(2);
    EXPECT_EQ(t->server.requests_to("POST", "/v1/pages").size(), 1u) << "made again";
  }
}

// Pages that share the run's title, start minute and integration but do not hold what its
// creation sent are not the run's: the run makes its own page and writes none of them.
TEST(NotionLimits, ALookUpTakesNoPageThatDoesNotHoldWhatTheCreationSent) {
  NotionLimitsTest t;
  // Nothing is made: the gateway fails before Notion.
  const Span stopped = t.one_run("Planning", kMe, FakeReply::json(502, testing::notion_error(502, "bad_gateway")));
  ASSERT_TRUE(t.server.pages().empty());
  const auto waiting = t.waiting_creation("Planning");
  const std::string start = waiting.start;
  ASSERT_FALSE(start.empty());
  const auto crafted = [&](const std::string& id, const std::function<void(json&)>& change) {
    json people = json::array({{{"object", "user"}, {"id", kMe}}});
    json page = {{"id", id},
                 {"parent", {{"type", "database_id"}, {"database_id", "db-1"}}},
                 {"created_by", {{"object", "user"}, {"id", kBot}}},
                 {"created_time", waiting.created_time},
                 {"properties",
                  {{"Name", {{"title", {{{"text", {{"content", "Planning"}}}}}}}},
                   {"Start", {{"date", {{"start", start}}}}},
                   {"End", {{"date", nullptr}}},
                   {"Person", {{"people", people}}},
                   {"Task", {{"relation", json::array()}}},
                   {"Status", {{"status", {{"name", "Running"}}}}}}}};
    change(page["properties"]);
    t.server.add_page(page);
  };
  crafted("holds-me-and-a-colleague", [](json& p) {
    p["Person"]["people"].push_back({{"object", "user"}, {"id", kColleague}});
  });
  crafted("a-colleague-only", [](json& p) { p["Person"]["people"] = json::array({{{"object", "user"}, {"id", kColleague}}}); });
  crafted("finished-before", [&](json& p) {
    p["End"]["date"] = {{"start", start}};
    p["Status"]["status"]["name"] = "Done";
  });
  crafted("ended-in-its-start", [&](json& p) { p["Start"]["date"]["end"] = start; });
  crafted("another-status", [](json& p) { p["Status"]["status"]["name"] = "Done"; });
  crafted("another-task", [](json& p) { p["Task"]["relation"] = json::array({{{"id", "task-9"}}}); });
  crafted("another-minute", [&](json& p) {
    p["Start"]["date"]["start"] = format_rfc3339(*parse_rfc3339(start) + 2min);
  });
  const std::vector<std::string> strangers = {"holds-me-and-a-colleague", "a-colleague-only", "finished-before",
                                              "ended-in-its-start", "another-status", "another-task", "another-minute"};

  t.retry_in_background();
  EXPECT_TRUE(testing::eventually([&] { return t.live_pages("Planning").size() == strangers.size() + 1 && t.creations().empty(); }))
      << json(t.server.pages()).dump(2);
  t.settle();
  for (const std::string& id : strangers) EXPECT_TRUE(t.untouched(id)) << id << " was written";
  const auto pages = t.live_pages("Planning");
  ASSERT_EQ(pages.size(), strangers.size() + 1);
  EXPECT_TRUE(t.finished_in(pages.back()["id"], stopped)) << pages.back().dump(2);
  EXPECT_EQ(pages.back()["properties"]["Person"]["people"].size(), 1u);

  // The crafted page that does hold exactly what was sent is taken (the same rules, passed).
  NotionLimitsTest u;
  const Span again = u.one_run("Planning", kMe, FakeReply::json(502, testing::notion_error(502, "bad_gateway")));
  const auto own_waiting = u.waiting_creation("Planning");
  const std::string own_start = own_waiting.start;
  json own = {{"id", "the-runs-own"},
              {"parent", {{"type", "database_id"}, {"database_id", "db-1"}}},
              {"created_by", {{"object", "user"}, {"id", kBot}}},
              {"created_time", own_waiting.created_time},
              {"properties",
               {{"Name", {{"title", {{{"text", {{"content", "Plan"}}}}, {{"text", {{"content", "ning"}}}}}}}},
                {"Start", {{"date", {{"start", format_rfc3339(minute_of(*parse_rfc3339(own_start)))}}}}},
                {"End", {{"date", nullptr}}},
                {"Person", {{"people", json::array({{{"object", "user"}, {"id", kMe}}})}}},
                {"Status", {{"status", {{"name", "Running"}}}}}}}};
  u.server.add_page(own);
  u.retry_in_background();
  EXPECT_TRUE(testing::eventually([&] { return u.finished_in("the-runs-own", again) && u.creations().empty(); }))
      << json(u.server.pages()).dump(2);
  u.settle();
  EXPECT_TRUE(u.server.requests_to("POST", "/v1/pages").size() == 1u) << "made again beside its own page";
}

}  // namespace
}  // namespace kelvado
