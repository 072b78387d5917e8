// End-to-end tests of the page documents in the real web view: each document's shell, the
// start page's redirect, the base sheet's tokens in the light and the dark scheme, and the
// theme written by the shared page module.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "page_fixture.h"

namespace kelvado::e2e {
namespace {

using nlohmann::json;

class Documents : public Desktop {
 protected:
  // The colour of one screen pixel as ImageMagick names it ("srgb(243,243,243)").
  static std::string screen_pixel(int x, int y) {
    auto text = run_command("import -window root -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) +
                            " +repage -format '%[pixel:p{0,0}]' info:- 2>/dev/null");
    return text.value_or("");
  }

  void expect_corners_of_panel_colour(bool dark) {
    start_with({.dark = dark, .pages = {"popup"}});
    std::optional<XWindowInfo> info;
    ASSERT_TRUE(eventually([&] {
      info = x_window_info(app.window("popup")["xid"]);
      return info && info->viewable;
    }));
    // The page's panel is the opaque variant, in the scheme's colour.
    const json panel = eval("popup", "const panel = document.querySelector('.popup');"
                                     " return panel && [panel.classList.contains('windows'),"
                                     " getComputedStyle(panel).backgroundColor];");
    EXPECT_EQ(panel, json({true, dark ? "rgb(32, 32, 32)" : "rgb(243, 243, 243)"}));
    std::this_thread::sleep_for(700ms);
    window_screenshot("popup", dark ? "Documents.PopupCornersDark" : "Documents.PopupCornersLight");
    const std::string pixel = dark ? "srgb(32,32,32)" : "srgb(243,243,243)";
    for (const auto& [x, y] : {std::pair{0, 0}, {info->width - 1, 0}, {0, info->height - 1},
                               {info->width - 1, info->height - 1}}) {
      EXPECT_EQ(screen_pixel(info->x + x, info->y + y), pixel) << "corner " << x << "," << y;
    }
  }

  // The page's own instance of the shared page module: a document imports its chunk once, so
  // importing the chunk named by the document's preload link gives the very module the page uses.
  static std::string with_module(const std::string& body) {
    return "const link = document.querySelector('link[rel=modulepreload][href*=\"/assets/localization-\"]');"
           " if (!link) throw new Error('no preload link of the shared page module');"
           " const page = await import(link.href); " +
           body;
  }

  // A few elements painted with the base sheet's tokens and shared classes, over the page.
  void show_token_sample(const std::string& label) {
    eval(label, R"(
      const sample = document.createElement('div');
      sample.id = 'token-sample';
      sample.style.cssText = 'position:fixed;inset:0;z-index:99999;display:flex;flex-direction:column;gap:12px;' +
        'padding:20px;background:var(--bg-window);color:var(--text-primary)';
      const header = document.createElement('div');
      header.id = 'sample-header';
      header.style.cssText = 'padding:20px 24px;border-radius:14px;background:var(--header-gradient);' +
        'color:var(--header-text);font:bold 40px var(--font-mono);letter-spacing:.8px';
      header.textContent = '01:23:45';
      const sub = document.createElement('span');
      sub.style.cssText = 'display:block;font:14px sans-serif;color:var(--header-text-secondary)';
      sub.textContent = 'Täsk — Übersicht';
      header.appendChild(sub);
      const card = document.createElement('div');
      card.className = 'settings-card';
      const title = document.createElement('div');
      title.textContent = 'Primary text on --bg-control';
      const hint = document.createElement('div');
      hint.style.color = 'var(--text-secondary)';
      hint.textContent = 'Secondary text';
      const input = document.createElement('input');
      input.className = 'input-strict';
      input.placeholder = 'Description (optional)';
      input.style.marginTop = '12px';
      const row = document.createElement('div');
      row.style.cssText = 'display:flex;gap:12px;margin-top:12px;align-items:center';
      const go = document.createElement('button');
      go.textContent = 'GO!';
      go.style.cssText = 'padding:12px 24px;border-radius:14px;background:var(--primary);color:#fff;' +
        'box-shadow:var(--shadow-button);font-size:16px';
      const secondary = document.createElement('button');
      secondary.textContent = 'Skip';
      secondary.style.cssText = 'padding:12px 24px;border-radius:var(--radius-md);background:var(--bg-secondary);' +
        'color:var(--text-secondary)';
      const ok = document.createElement('span');
      ok.style.color = 'var(--color-green)';
      ok.textContent = 'Connected successfully!';
      const bad = document.createElement('span');
      bad.style.color = 'var(--color-red)';
      bad.textContent = 'Connection failed';
      row.append(go, secondary, ok, bad);
      card.append(title, hint, input, row);
      const list = document.createElement('div');
      list.style.cssText = 'height:90px;overflow-y:scroll;border:1px solid var(--border-color);' +
        'border-radius:var(--radius-xl);background:var(--bg-primary);padding:8px 14px';
      for (let i = 1; i <= 12; ++i) {
        const item = document.createElement('div');
        item.textContent = 'Scrolling row ' + i;
        list.appendChild(item);
      }
      sample.append(header, card, list);
      document.body.appendChild(sample);
      return true;)");
  }
};

TEST_F(Documents, EachDocumentLoadsItsShellWithoutAnErrorOrAPolicyViolation) {
  start();
  struct Page {
    const char* label;
    const char* path;
    const char* title;
  };
  for (const Page& page : {Page{"popup", "/popup.html", "kelvado"}, Page{"settings", "/settings.html", "kelvado Settings"},
                           Page{"onboarding", "/onboarding.html", "Welcome to kelvado"}}) {
    SCOPED_TRACE(page.label);
    EXPECT_EQ(eval(page.label, "return location.pathname;"), page.path);
    EXPECT_EQ(eval(page.label, "return document.title;"), page.title);
    EXPECT_EQ(eval(page.label, "return document.documentElement.lang;"), "en");
    EXPECT_EQ(eval(page.label, "return document.characterSet;"), "UTF-8");
    EXPECT_EQ(eval(page.label, "return document.querySelectorAll('#app').length;"), 1);
    // Both style sheets applied: the base sheet's tokens and reset hold in the page.
    EXPECT_EQ(eval(page.label, "return document.styleSheets.length;"), 2);
    EXPECT_EQ(computed_style(page.label, "body", "overflow"), "hidden");
    EXPECT_EQ(page_problems(page.label), json::array());
  }
  // The popup's body is transparent from the document on.
  EXPECT_EQ(eval("popup", "return document.body.getAttribute('style');"), "background: transparent;");
  EXPECT_EQ(computed_style("popup", "body", "background-color"), "rgba(0, 0, 0, 0)");
}

TEST_F(Documents, StartPageAndUnknownPathsEndOnThePopupPage) {
  start();
  // The start page's own shell, as the program serves it.
  json start_page = eval("onboarding", R"(
    const text = await (await fetch('/index.html')).text();
    const html = new DOMParser().parseFromString(text, 'text/html');
    return {title: html.title, lang: html.documentElement.lang, app: html.querySelectorAll('#app').length,
            sheets: html.querySelectorAll('link[rel=stylesheet]').length};)");
  EXPECT_EQ(start_page, json({{"title", "kelvado"}, {"lang", "en"}, {"app", 1}, {"sheets", 1}}));

  for (const char* path : {"/", "/index.html", "/nothing", "/nothing/deeper?x=1"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(app.eval("onboarding", "setTimeout(() => { location.href = " + quoted(path) + "; }, 0); return true;"))
        << app.last_error;
    EXPECT_TRUE(page_eventually("onboarding", "location.pathname === '/popup.html' && document.readyState === 'complete'"
                                              " && window.__KELVADO__"))
        << "the view did not end on the popup page";
    EXPECT_EQ(eval("onboarding", "return document.title;"), "kelvado");
    EXPECT_EQ(page_problems("onboarding"), json::array());
  }
}

TEST_F(Documents, BaseAccentHoldsUntilTheModuleAppliesATheme) {
  start();
  const char* root = ":root";
  // No theme has been applied in the onboarding page: no inline token, the sheet's accent.
  EXPECT_EQ(eval("onboarding", "return document.documentElement.getAttribute('style');"), nullptr);
  EXPECT_EQ(computed_style("onboarding", root, "--primary"), "#cb8f00");
  EXPECT_EQ(computed_style("onboarding", root, "--primary-rgb"), "203, 143, 0");

  // An accent swatch and a tint built from the accent's components, as the page sheets build them.
  eval("onboarding", R"(
    const swatch = document.createElement('div');
    swatch.id = 'swatch';
    swatch.style.background = 'var(--primary)';
    const tint = document.createElement('div');
    tint.id = 'tint';
    tint.style.borderTop = '1px solid rgba(var(--primary-rgb), .5)';
    document.body.append(swatch, tint);
    return true;)");
  EXPECT_EQ(computed_style("onboarding", "#swatch", "background-color"), "rgb(203, 143, 0)");
  EXPECT_EQ(computed_style("onboarding", "#tint", "border-top-color"), "rgba(203, 143, 0, 0.5)");

  EXPECT_EQ(eval("onboarding", with_module("page.applyTheme('ocean'); return true;")), true);
  EXPECT_EQ(computed_style("onboarding", root, "--primary"), "#0a84ff");
  EXPECT_EQ(computed_style("onboarding", "#swatch", "background-color"), "rgb(10, 132, 255)");
  // The tint still works with the module's blank-less "10,132,255".
  EXPECT_EQ(computed_style("onboarding", "#tint", "border-top-color"), "rgba(10, 132, 255, 0.5)");
  EXPECT_EQ(computed_style("onboarding", root, "--header-text"), "#ffffff");

  EXPECT_EQ(eval("onboarding", with_module("page.applyTheme('default'); return true;")), true);
  EXPECT_EQ(computed_style("onboarding", "#swatch", "background-color"), "rgb(203, 143, 0)");
  // The header tokens are the sheet's own again (light scheme here).
  EXPECT_EQ(computed_style("onboarding", root, "--header-text"), "#000000");
  EXPECT_EQ(computed_style("onboarding", root, "--header-gradient"), "linear-gradient(135deg, #f8f8fa, #eeeff1)");
  EXPECT_EQ(page_problems("onboarding"), json::array());
}

// The token sample in both schemes, in the settings window; the screenshots are looked at.
TEST_F(Documents, TokensFollowTheLightScheme) {
  start();
  EXPECT_EQ(eval("settings", "return matchMedia('(prefers-color-scheme: dark)').matches;"), false);
  EXPECT_EQ(computed_style("settings", ":root", "--bg-control"), "#ffffff");
  EXPECT_EQ(computed_style("settings", ":root", "--text-primary"), "#000000");
  EXPECT_EQ(computed_style("settings", ":root", "--color-red"), "#ff3b30");
  ASSERT_EQ(call_from_page("popup", "window.__KELVADO__.invoke('open_settings_window')"), json({{"value", nullptr}}));
  ASSERT_TRUE(eventually([&] { return viewable_on_screen("settings"); }));
  show_token_sample("settings");
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(window_screenshot("settings", "Documents.TokenSampleLight"));
}

TEST_F(Documents, TokensFollowTheDarkScheme) {
  start_with({.dark = true});
  EXPECT_EQ(eval("settings", "return matchMedia('(prefers-color-scheme: dark)').matches;"), true);
  EXPECT_EQ(computed_style("settings", ":root", "--bg-control"), "#1e1e1e");
  EXPECT_EQ(computed_style("settings", ":root", "--text-primary"), "#ffffff");
  EXPECT_EQ(computed_style("settings", ":root", "--color-red"), "#ff453a");
  // The accent is the same in both schemes.
  EXPECT_EQ(computed_style("settings", ":root", "--primary"), "#cb8f00");
  ASSERT_EQ(call_from_page("popup", "window.__KELVADO__.invoke('open_settings_window')"), json({{"value", nullptr}}));
  ASSERT_TRUE(eventually([&] { return viewable_on_screen("settings"); }));
  show_token_sample("settings");
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(window_screenshot("settings", "Documents.TokenSampleDark"));
}

// Without a compositing manager (openbox alone here) the popup's window cannot be see-through:
// the corners around the page's rounded panel show the panel's own colour, not black.
TEST_F(Documents, PopupCornersShowThePanelColourWithoutACompositorLight) {
  expect_corners_of_panel_colour(false);
}

TEST_F(Documents, PopupCornersShowThePanelColourWithoutACompositorDark) {
  expect_corners_of_panel_colour(true);
}

}  // namespace
}  // namespace kelvado::e2e
