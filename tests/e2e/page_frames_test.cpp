// End-to-end tests of who reaches the core through the page bridge: only the top frame of a
// program page. The message handler is there in every frame, so frames inside the popup (the
// program's own page, srcdoc, data:, blob: and a foreign address) try it, with and without the
// content-security policy in front of the shell; the popup's own calls go on working.
#include <gtest/gtest.h>

#include <string>

#include "page_fixture.h"

namespace kelvado::e2e {
namespace {

using nlohmann::json;

constexpr const char* kToken = "secret_frame_test_token";
const std::string kRefused = "Calls that bypass the page's bridge are not allowed";

class PageFrames : public Desktop {
 protected:
  void start_popup(const std::string& program = {}) {
    start_with({.settings = stored_settings({{"notion_api_token", kToken}}), .pages = {"popup"}, .program = program});
  }

  // The popup's own bridge still reads the settings, token included.
  void expect_popup_reaches_the_core() {
    json loaded = call_from_page("popup", "window.__KELVADO__.invoke('settings_load')");
    ASSERT_TRUE(loaded.contains("value")) << loaded.dump();
    EXPECT_EQ(loaded["value"]["notion_api_token"], kToken);
  }

  // Every answer a frame got is the refusal, and none carries the token.
  static void expect_refused(const json& answers, const std::string& what) {
    ASSERT_TRUE(answers.is_array() && !answers.empty()) << what << ": " << answers.dump();
    for (const json& answer : answers) EXPECT_EQ(answer, json({{"error", kRefused}})) << what;
    EXPECT_EQ(answers.dump().find(kToken), std::string::npos) << what << " got the token";
  }
};

// Puts one frame of each kind into the popup and gives each the chance to load (a frame the
// policies keep out stays on its first, empty document, of the popup's origin), then runs
// `each` (a function of the frame's window and kind) for every frame; their results by kind.
std::string with_frames(const std::string& foreign, const std::string& each) {
  return R"(
    const inner = '<p>inner</p>';
    const kinds = {
      page: (frame) => { frame.src = '/onboarding.html'; },
      srcdoc: (frame) => { frame.srcdoc = inner; },
      data: (frame) => { frame.src = 'data:text/html,' + encodeURIComponent(inner); },
      blob: (frame) => { frame.src = URL.createObjectURL(new Blob([inner], {type: 'text/html'})); },
      foreign: (frame) => { frame.src = )" + quoted(foreign) + R"(; },
    };
    const each = )" + each + R"(;
    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    const frames = [];
    for (const [kind, set] of Object.entries(kinds)) {
      const frame = document.createElement('iframe');
      const loaded = new Promise((resolve) => frame.addEventListener('load', resolve, {once: true}));
      set(frame);
      document.body.appendChild(frame);
      frames.push([kind, frame, loaded]);
    }
    const results = {};
    for (const [kind, frame, loaded] of frames) {
      await Promise.race([loaded, sleep(3000)]);
      results[kind] = await each(frame.contentWindow, kind);
    }
    return results;)";
}

// What a frame sends through its own handler: a command and an operation in the bridge's form,
// without a key and with a guessed one. `post(text)` sends one message.
constexpr const char* kFrameCalls = R"(async (post) => {
    const answers = [];
    for (const message of [{command: 'settings_load', args: {}},
                           {key: '0'.repeat(64), command: 'settings_load', args: {}},
                           {operation: 'window.hide', args: {}}]) {
      answers.push(await post(JSON.stringify(message)).then(JSON.parse, (error) => ({thrown: String(error)})));
    }
    return answers;
  })";

TEST_F(PageFrames, FramesInThePopupAreRefusedWhileThePopupIsAnswered) {
  start_popup();
  ASSERT_TRUE(eventually([&] { return visible("popup"); }));
  // The popup's script reaches into each frame (all of its origin) and calls through that
  // frame's own handler.
  const json frames = eval("popup", with_frames(notion.origin() + "/elsewhere", std::string(R"(async (frame) => {
      const calls = )") + kFrameCalls + R"(;
      const handler = frame.webkit.messageHandlers.kelvado;
      return {href: frame.location.href, bridge: typeof frame.__KELVADO__,
              answers: await calls((text) => handler.postMessage(text))};
    })"));
  ASSERT_TRUE(frames.is_object()) << frames.dump();
  EXPECT_EQ(frames["page"]["href"], "kelvado://localhost/onboarding.html") << "the program's own page did not load";
  for (const char* kind : {"page", "srcdoc", "data", "blob", "foreign"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(frames[kind]["bridge"], "undefined") << "the bridge is in an inner frame";
    expect_refused(frames[kind]["answers"], kind);
  }
  // The top frame's handler too, when a script goes past the bridge.
  expect_refused(json::array({raw_message("popup", json{{"command", "settings_load"}, {"args", json::object()}})}),
                 "the popup's handler");
  EXPECT_TRUE(visible("popup")) << "a frame hid the popup";
  expect_popup_reaches_the_core();
}

// Without the content-security policy a frame runs inline script of its own (the navigation
// policy still keeps srcdoc, data:, blob: and foreign documents out, so each of those frames
// holds its first, empty document): a script put into each frame calls through that frame's
// handler from inside and posts what it heard to the popup.
TEST_F(PageFrames, ScriptsRunningInsideFramesAreRefusedWithoutThePolicy) {
  start_popup(KELVADO_E2E_APP_WITHOUT_POLICY);
  ASSERT_TRUE(eventually([&] { return visible("popup"); }));
  const json frames = eval("popup", with_frames(notion.origin() + "/elsewhere", std::string(R"(async (frame, kind) => {
      const heard = new Promise((resolve) => {
        const listener = (event) => {
          if (event.source !== frame) return;
          window.removeEventListener('message', listener);
          resolve(event.data);
        };
        window.addEventListener('message', listener);
      });
      const script = frame.document.createElement('script');
      script.textContent = '(' + )") + quoted(kFrameCalls) + R"( + ')((text) => window.webkit.messageHandlers.kelvado' +
          '.postMessage(text)).then((answers) => parent.postMessage({href: location.href,' +
          ' bridge: typeof window.__KELVADO__, answers}, "*"));';
      frame.document.body.appendChild(script);
      return await Promise.race([heard, new Promise((resolve) => setTimeout(() => resolve('no answer'), 5000))]);
    })"));
  ASSERT_TRUE(frames.is_object()) << frames.dump();
  for (const char* kind : {"page", "srcdoc", "data", "blob", "foreign"}) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(frames[kind].is_object()) << "the frame's own script did not run: " << frames.dump();
    EXPECT_EQ(frames[kind]["bridge"], "undefined");
    expect_refused(frames[kind]["answers"], kind);
  }
  EXPECT_TRUE(visible("popup")) << "a frame hid the popup";
  expect_popup_reaches_the_core();
}

}  // namespace
}  // namespace kelvado::e2e
