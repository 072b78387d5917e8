// End-to-end tests of the desktop shell: windows, tray, shortcuts, the bridge and the asset
// scheme, driven through the shared fixture (page_fixture.h).
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "page_fixture.h"
#include "shell/assets/asset_table.h"
#include "shell/assets/content_security_policy.h"

namespace kelvado::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST_F(Desktop, StartsWithThreeWindowsOnlyThePopupShownCentred) {
  start();
  auto windows = app.request(json{{"op", "windows"}});
  ASSERT_TRUE(windows) << app.last_error;
  std::vector<std::string> labels;
  for (const json& window : *windows) labels.push_back(window["label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"popup", "settings", "onboarding"}));

  ASSERT_TRUE(eventually([&] { return viewable_on_screen("popup"); })) << "the popup is not on the screen";
  EXPECT_FALSE(viewable_on_screen("settings"));
  EXPECT_FALSE(viewable_on_screen("onboarding"));
  EXPECT_FALSE(visible("settings"));
  EXPECT_FALSE(visible("onboarding"));

  json popup = app.window("popup");
  auto info = x_window_info(popup["xid"]);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 420);
  EXPECT_EQ(info->height, 470);
  EXPECT_EQ(info->x, kScreenWidth / 2 - 420 / 2);
  EXPECT_EQ(info->y, kScreenHeight / 2 - 470 / 2);
  EXPECT_NE(x_property(popup["xid"], "WM_NAME").find("\"kelvado\""), std::string::npos);

  // No frame, above the others, no task-bar entry, fixed size.
  EXPECT_NE(x_property(popup["xid"], "_NET_FRAME_EXTENTS").find("= 0, 0, 0, 0"), std::string::npos);
  const std::string state = x_property(popup["xid"], "_NET_WM_STATE");
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
  // The built-in 16 x 16 window icon.
  EXPECT_NE(x_property(popup["xid"], "_NET_WM_ICON").find("Icon (16 x 16)"), std::string::npos);
  const std::string hints = x_property(popup["xid"], "WM_NORMAL_HINTS");
  EXPECT_NE(hints.find("program specified minimum size: 420 by 470"), std::string::npos) << hints;
  EXPECT_NE(hints.find("program specified maximum size: 420 by 470"), std::string::npos) << hints;

  // The operating-system object of every page names this platform.
  for (const char* label : {"popup", "settings", "onboarding"}) {
    auto platform = app.eval(label, "return window.__KELVADO__.os.platform;");
    ASSERT_TRUE(platform) << app.last_error;
    EXPECT_EQ(*platform, "linux");
    auto frozen = app.eval(label, "return Object.isFrozen(window.__KELVADO__.os);");
    EXPECT_EQ(*frozen, true);
  }
}

TEST_F(Desktop, SettingsWindowOpensCentredAt800By700) {
  start();
  json opened = call_from_page("popup", "window.__KELVADO__.invoke('open_settings_window')");
  EXPECT_EQ(opened, json({{"value", nullptr}}));
  ASSERT_TRUE(eventually([&] { return viewable_on_screen("settings"); }));
  json settings = app.window("settings");
  auto info = x_window_info(settings["xid"]);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 800);
  EXPECT_EQ(info->height, 700);
  // Centred on the monitor; the title bar above the page shifts it by at most its height.
  EXPECT_NEAR(info->x, kScreenWidth / 2 - 800 / 2, 10);
  EXPECT_NEAR(info->y, kScreenHeight / 2 - 700 / 2, 40);
  EXPECT_NE(x_property(settings["xid"], "WM_NAME").find("\"kelvado Settings\""), std::string::npos);
  EXPECT_EQ(x_property(settings["xid"], "_NET_FRAME_EXTENTS").find("= 0, 0, 0, 0"), std::string::npos)
      << "the settings window has a frame";
  // Resizable: no maximum size.
  EXPECT_EQ(x_property(settings["xid"], "WM_NORMAL_HINTS").find("maximum size"), std::string::npos);
}

TEST_F(Desktop, TrayIconIsEmbeddedClicksToggleThePopupAndQuitEndsWithZero) {
  start();
  ASSERT_TRUE(eventually([&] { return app.tray()["embedded"] == true; }, 20s)) << "the tray icon is not embedded";
  // In the X tree, the icon's window sits inside the tray's panel.
  auto tree = run_command("xwininfo -root -tree");
  ASSERT_TRUE(tree);
  EXPECT_EQ(program_icons_in_tray(*tree), 1) << "the tray holds no icon of the program:\n" << *tree;

  json area = app.tray()["area"];
  const int x = area["x"].get<int>() + area["width"].get<int>() / 2;
  const int y = area["y"].get<int>() + area["height"].get<int>() / 2;
  const std::string point = std::to_string(x) + " " + std::to_string(y);
  ASSERT_TRUE(eventually([&] { return visible("popup"); }));

  ASSERT_TRUE(run_command("xdotool mousemove " + point + " click 1"));
  EXPECT_TRUE(eventually([&] { return !visible("popup"); })) << "a left click did not hide the popup";
  std::this_thread::sleep_for(600ms);  // not a double click
  ASSERT_TRUE(run_command("xdotool mousemove " + point + " click 1"));
  EXPECT_TRUE(eventually([&] { return visible("popup") && viewable_on_screen("popup"); }))
      << "a second left click did not show the popup";

  ASSERT_TRUE(run_command("xdotool mousemove " + point + " click 3"));
  ASSERT_TRUE(eventually([&] { return app.tray()["menu_visible"] == true; })) << "a right click opened no menu";
  json items;
  ASSERT_TRUE(eventually([&] {
    items = app.tray()["menu_items"];
    return items.size() == 2;
  }));
  EXPECT_EQ(items[0]["id"], "settings");
  EXPECT_EQ(items[1]["id"], "quit");
  app.screenshot("Desktop.TrayMenuOpen");

  const json& quit = items[1];
  const int quit_x = quit["x"].get<int>() + quit["width"].get<int>() / 2;
  const int quit_y = quit["y"].get<int>() + quit["height"].get<int>() / 2;
  ASSERT_TRUE(run_command("xdotool mousemove " + std::to_string(quit_x) + " " + std::to_string(quit_y) +
                          " sleep 0.2 click 1"));
  auto status = app.wait_for_exit(15s);
  ASSERT_TRUE(status) << "Quit did not end the program";
  EXPECT_EQ(*status, 0);
}

TEST_F(Desktop, StoredShortcutTogglesThePopupAndAnUpdateReplacesIt) {
  start(json{{"start_tracking_shortcut", {{"key", "K"}, {"modifiers", {"Ctrl", "Shift"}}}}});
  ASSERT_TRUE(eventually([&] { return visible("popup"); }));
  auto shortcuts = app.request(json{{"op", "shortcuts"}});
  ASSERT_TRUE(shortcuts) << app.last_error;
  ASSERT_EQ(shortcuts->size(), 1u);
  EXPECT_EQ((*shortcuts)[0]["code"], "KeyK");

  ASSERT_TRUE(run_command("xdotool key ctrl+shift+k"));
  EXPECT_TRUE(eventually([&] { return !visible("popup"); })) << "the shortcut did not hide the popup";
  ASSERT_TRUE(run_command("xdotool key ctrl+shift+k"));
  EXPECT_TRUE(eventually([&] { return visible("popup") && viewable_on_screen("popup"); }))
      << "the shortcut did not show the popup again";
  // Locks held down change nothing.
  ASSERT_TRUE(run_command("xdotool key Num_Lock"));
  ASSERT_TRUE(run_command("xdotool key ctrl+shift+k"));
  EXPECT_TRUE(eventually([&] { return !visible("popup"); })) << "the shortcut failed under NumLock";
  ASSERT_TRUE(run_command("xdotool key Num_Lock"));
  ASSERT_TRUE(run_command("xdotool key ctrl+shift+k"));
  EXPECT_TRUE(eventually([&] { return visible("popup"); }));
  ASSERT_TRUE(run_command("xdotool key Caps_Lock"));
  ASSERT_TRUE(run_command("xdotool key ctrl+shift+k"));
  EXPECT_TRUE(eventually([&] { return !visible("popup"); })) << "the shortcut failed under CapsLock";
  ASSERT_TRUE(run_command("xdotool key Caps_Lock"));
  ASSERT_TRUE(run_command("xdotool key ctrl+shift+k"));
  EXPECT_TRUE(eventually([&] { return visible("popup"); }));

  json updated = call_from_page("settings",
                                "window.__KELVADO__.invoke('update_global_shortcut', {key: 'J', modifiers: ['Alt']})");
  EXPECT_EQ(updated, json({{"value", nullptr}}));
  shortcuts = app.request(json{{"op", "shortcuts"}});
  ASSERT_TRUE(shortcuts);
  ASSERT_EQ(shortcuts->size(), 1u);
  EXPECT_EQ((*shortcuts)[0]["code"], "KeyJ");
  EXPECT_NE(app.output().find("[shortcut] Successfully registered"), std::string::npos) << app.output();

  // The old keys do nothing any more; the new ones toggle.
  ASSERT_TRUE(run_command("xdotool key ctrl+shift+k"));
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(visible("popup"));
  ASSERT_TRUE(run_command("xdotool key alt+j"));
  EXPECT_TRUE(eventually([&] { return !visible("popup"); })) << "the new shortcut did not hide the popup";
}

TEST_F(Desktop, HeldKeyTogglesOnceAndARefusedGrabIsTheRegistrationError) {
  start();
  // Another program holds Alt+J: a second instance with the shortcut stored.
  DesktopApp other;
  AppOptions options;
  options.settings = json{{"start_tracking_shortcut", {{"key", "j"}, {"modifiers", {"Alt"}}}}};
  options.notion_base_url = notion.base_url();
  ASSERT_TRUE(other.start(options)) << other.failure;
  auto held = other.request(json{{"op", "shortcuts"}});
  ASSERT_TRUE(held && held->size() == 1) << other.last_error;
  // The other instance's popup took the focus, so ours has hidden itself.
  ASSERT_TRUE(eventually([&] { return !visible("popup"); }));

  json refused = call_from_page("settings",
                                "window.__KELVADO__.invoke('update_global_shortcut', {key: 'J', modifiers: ['Alt']})");
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  const std::string error = refused["error"];
  EXPECT_NE(error.find("already taken by another program"), std::string::npos) << error;
  EXPECT_NE(app.output().find("[shortcut] Failed to register: " + error), std::string::npos) << app.output();
  auto mine = app.request(json{{"op", "shortcuts"}});
  ASSERT_TRUE(mine);
  EXPECT_TRUE(mine->empty());

  // A free combination registers; holding it down (key repeat) toggles the popup only once.
  json updated = call_from_page("settings",
                                "window.__KELVADO__.invoke('update_global_shortcut', {key: 'K', modifiers: ['Ctrl', 'Alt']})");
  EXPECT_EQ(updated, json({{"value", nullptr}}));
  ASSERT_FALSE(visible("popup"));
  // The page sees each show and hide of its window as a visibility change.
  ASSERT_TRUE(app.eval("popup", R"(
    window.__changes = 0;
    document.addEventListener('visibilitychange', () => window.__changes++);
    return true;)"));
  // Held for longer than the server's repeat delay, so that it repeats.
  ASSERT_TRUE(run_command("xdotool keydown ctrl+alt+k sleep 2 keyup ctrl+alt+k"));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(visible("popup"));
  EXPECT_EQ(app.eval("popup", "return window.__changes;").value_or(json()), 1)
      << "a held shortcut toggled the popup other than once";
}

TEST_F(Desktop, PagesInvokeCommandsAndHearEventsInEveryPage) {
  start();
  json loaded = call_from_page("popup", "window.__KELVADO__.invoke('settings_load')");
  ASSERT_TRUE(loaded.contains("value")) << loaded.dump();
  EXPECT_EQ(loaded["value"].size(), 24u);
  EXPECT_EQ(loaded["value"]["language"], "en");
  EXPECT_EQ(loaded["value"]["theme"], "default");
  EXPECT_EQ(loaded["value"]["start_tracking_shortcut"], nullptr);

  json unknown = call_from_page("onboarding", "window.__KELVADO__.invoke('no_such_command', {a: 1})");
  EXPECT_EQ(unknown, json({{"error", "Command no_such_command not found"}}));

  for (const char* label : {"popup", "settings", "onboarding"}) {
    auto listening = app.eval(label, R"(
      window.__heard = [];
      window.__stop = await window.__KELVADO__.event.listen('e2e-ping', (event) => window.__heard.push(event.payload));
      return true;)");
    ASSERT_TRUE(listening) << app.last_error;
  }
  // From a page and from the core.
  json emitted = call_from_page("popup", "window.__KELVADO__.event.emit('e2e-ping', {from: 'popup'})");
  EXPECT_EQ(emitted, json({{"value", nullptr}}));
  ASSERT_TRUE(app.request(json{{"op", "emit"}, {"event", "e2e-ping"}, {"payload", {{"from", "core"}}}}));
  const json both = json::array({{{"from", "popup"}}, {{"from", "core"}}});
  for (const char* label : {"popup", "settings", "onboarding"}) {
    EXPECT_TRUE(eventually([&] {
      auto heard = app.eval(label, "return window.__heard;");
      return heard && *heard == both;
    })) << label << " heard " << app.eval(label, "return window.__heard;").value_or(json()).dump();
  }
  // A stopped listener hears no more.
  ASSERT_TRUE(app.eval("settings", "await window.__stop(); return true;"));
  ASSERT_TRUE(app.request(json{{"op", "emit"}, {"event", "e2e-ping"}, {"payload", 3}}));
  EXPECT_TRUE(eventually([&] {
    auto heard = app.eval("popup", "return window.__heard.length;");
    return heard && *heard == 3;
  }));
  auto settings_heard = app.eval("settings", "return window.__heard.length;");
  EXPECT_EQ(*settings_heard, 2);
}

TEST_F(Desktop, RefusesOperationsNotGrantedOtherWindowsAndOtherOrigins) {
  start();
  json popup = app.window("popup");
  // Operations the pages do not use are not offered at all, from any window.
  for (const char* operation : {"window.set_size", "window.set_title", "window.destroy", "window.maximize",
                                "window.set_position", "os.hostname", "shell.execute", "shell.spawn",
                                "global_shortcut.register"}) {
    json answer = raw_message("popup", json{{"operation", operation},
                                            {"args", {{"width", 10}, {"height", 10}, {"title", "x"}}}});
    EXPECT_EQ(answer, json({{"error", std::string("Operation ") + operation + " is not available"}}));
  }
  auto info = x_window_info(popup["xid"]);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 420);
  EXPECT_NE(x_property(popup["xid"], "WM_NAME").find("\"kelvado\""), std::string::npos);

  // The opener checks the address itself.
  json file = call_from_page("settings", "window.__KELVADO__.opener.openUrl('file:///etc/passwd')");
  EXPECT_EQ(file, json({{"error", "Not allowed to open file:///etc/passwd"}}));

  // A window under another label: no built-in operation, own commands still answered.
  ASSERT_TRUE(app.request(json{{"op", "build_window"}, {"label", "stranger"}, {"page", "/onboarding.html"}}))
      << app.last_error;
  wait_for_pages(app, {"stranger"});
  EXPECT_EQ(call_from_page("stranger", "window.__KELVADO__.window.hide()"),
            json({{"error", "Operation window.hide is not allowed for window stranger"}}));
  EXPECT_EQ(call_from_page("stranger", "window.__KELVADO__.event.listen('timer-tick', () => {})"),
            json({{"error", "Operation event.listen is not allowed for window stranger"}}));
  EXPECT_TRUE(call_from_page("stranger", "window.__KELVADO__.invoke('settings_load')").contains("value"));

  // A page of another origin is refused everything, own commands included.
  const std::string foreign = notion.origin() + "/elsewhere";
  ASSERT_TRUE(app.request(json{{"op", "load_unchecked"}, {"label", "onboarding"}, {"address", foreign}}));
  ASSERT_TRUE(eventually([&] {
    auto origin = app.eval("onboarding", "return document.readyState === 'complete' ? location.origin : '';");
    return origin && *origin == notion.origin();
  }));
  EXPECT_EQ(raw_message("onboarding", json{{"command", "settings_load"}, {"args", json::object()}}),
            json({{"error", "Calls from " + notion.origin() + " are not allowed"}}));
  EXPECT_EQ(raw_message("onboarding", json{{"operation", "window.hide"}}),
            json({{"error", "Operation window.hide is not allowed for window onboarding"}}));
  // Nor is the bridge put into it: it sees neither the bridge nor what the bridge holds.
  EXPECT_EQ(eval("onboarding", "return [typeof window.__KELVADO__, typeof window.__KELVADO_DELIVER__];"),
            json({"undefined", "undefined"}));

  // A page never leaves the program's origin and opens no new view.
  ASSERT_TRUE(app.eval("popup", "location.href = " + quoted(foreign) + "; return true;"));
  // A dropped file would be opened as a file address: refused the same way.
  ASSERT_TRUE(app.eval("settings", "location.href = 'file:///etc/hostname'; return true;"));
  auto opened = app.eval("popup", "return window.open(" + quoted(foreign) + ") === null;");
  EXPECT_EQ(opened.value_or(json()), true);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(app.window("popup")["uri"], "kelvado://localhost/popup.html");
  EXPECT_EQ(app.window("settings")["uri"], "kelvado://localhost/settings.html");
  auto windows = app.request(json{{"op", "windows"}});
  EXPECT_EQ(windows->size(), 4u);
}

TEST_F(Desktop, AssetSchemeAnswersEveryPathWithItsTypeAndThePolicy) {
  start();
  // The documents' own scripts and style sheets, as the popup page names them.
  auto linked = app.eval("popup", R"(
    return [...document.querySelectorAll('script[src], link[href]')].map((e) => new URL(e.src || e.href).pathname);)");
  ASSERT_TRUE(linked && linked->size() >= 2) << app.last_error;
  std::vector<std::string> paths = {"/", "/index.html", "/popup.html", "/popup", "/settings", "/onboarding.html",
                                    "/no/such/page", "/assets/", "/popup.html/"};
  for (const json& path : *linked) paths.push_back(path);

  const AssetTable& table = embedded_asset_table();
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    auto answer = app.eval("popup", "const response = await fetch(" + quoted(path) + R"();
      return {status: response.status, type: response.headers.get('content-type'),
              policy: response.headers.get('content-security-policy'), body: await response.text()};)");
    ASSERT_TRUE(answer) << app.last_error;
    auto expected = table.lookup(path);
    ASSERT_TRUE(expected);
    EXPECT_EQ((*answer)["status"], 200);
    EXPECT_EQ((*answer)["type"], expected->mime_type);
    EXPECT_EQ((*answer)["policy"], std::string(content_security_policy()));
    EXPECT_EQ((*answer)["body"], expected->bytes);
  }
  EXPECT_EQ(table.lookup("/no/such/page")->path, "/index.html");

  // The policy is in force: no inline script and no eval run in a page.
  auto blocked = app.eval("popup", R"(
    const script = document.createElement('script');
    script.textContent = 'window.__inline = true;';
    document.body.appendChild(script);
    let evaluated = false;
    try { evaluated = eval('true'); } catch (error) {}
    return {inline: window.__inline === true, evaluated};)");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(*blocked, json({{"inline", false}, {"evaluated", false}}));

  // A view opened at the root ends on the popup page.
  ASSERT_TRUE(app.request(json{{"op", "build_window"}, {"label", "root"}, {"page", "/"}}));
  EXPECT_TRUE(eventually([&] { return app.window("root")["uri"] == "kelvado://localhost/popup.html"; }))
      << app.window("root").dump();
}

TEST_F(Desktop, DragRegionMovesTheWindowAndItsDoubleClickMaximizes) {
  start();
  ASSERT_TRUE(app.eval("popup", "await window.__KELVADO__.invoke('open_settings_window'); return true;"));
  ASSERT_TRUE(eventually([&] { return viewable_on_screen("settings"); }));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(app.eval("settings", R"(
    const region = document.createElement('div');
    region.setAttribute('data-kelvado-drag-region', '');
    region.style.cssText = 'position:fixed;left:0;top:0;width:100%;height:60px;z-index:99999;background:#3a6';
    const inner = document.createElement('span');
    inner.id = 'inner';
    inner.textContent = 'not a drag region';
    inner.style.cssText = 'position:absolute;right:0;top:0;width:200px;height:60px;background:#a63';
    region.appendChild(inner);
    document.body.appendChild(region);
    window.__moves = [];
    await window.__KELVADO__.window.onMoved((event) => window.__moves.push(event.payload));
    return true;)"));
  json before = app.window("settings");
  auto start_info = x_window_info(before["xid"]);
  ASSERT_TRUE(start_info);
  const int grab_x = start_info->x + 100;
  const int grab_y = start_info->y + 30;
  std::optional<XWindowInfo> moved;
  EXPECT_TRUE(drag(grab_x, grab_y, {{40, 30}, {110, 70}}, [&] {
    moved = x_window_info(before["xid"]);
    return moved && moved->x == start_info->x + 150 && moved->y == start_info->y + 100;
  })) << "the drag region did not move the window: " << (moved ? moved->x : 0) << "," << (moved ? moved->y : 0);
  ASSERT_TRUE(moved);
  // The page heard the move with the window's outer position.
  json after = app.window("settings");
  EXPECT_TRUE(eventually([&] {
    auto last = app.eval("settings", "return window.__moves[window.__moves.length - 1] || null;");
    after = app.window("settings");
    return last && *last == json({{"x", after["x"]}, {"y", after["y"]}});
  })) << app.eval("settings", "return window.__moves;").value_or(json()).dump();

  // A press inside the region's child does not drag.
  ASSERT_TRUE(run_command("xdotool mousemove " + std::to_string(moved->x + moved->width - 50) + " " +
                          std::to_string(moved->y + 30) + " mousedown 1 sleep 0.2 mousemove_relative 80 80"
                          " sleep 0.2 mouseup 1"));
  std::this_thread::sleep_for(500ms);
  auto still = x_window_info(before["xid"]);
  EXPECT_EQ(still->x, moved->x);

  // The second press of a double click toggles maximize, and back.
  const std::string region_point = std::to_string(moved->x + 100) + " " + std::to_string(moved->y + 30);
  ASSERT_TRUE(run_command("xdotool mousemove " + region_point + " click --repeat 2 --delay 80 1"));
  EXPECT_TRUE(eventually([&] { return app.window("settings")["maximized"] == true; }))
      << "a double click on the drag region did not maximize the window";
  EXPECT_TRUE(eventually([&] { return page_fills_window("settings"); }));
  app.screenshot("Desktop.SettingsMaximized");
  ASSERT_TRUE(eventually([&] {
    auto info = x_window_info(before["xid"]);
    return info && info->y < 60;
  }));
  // Let the window manager finish the maximize before the next double click.
  std::this_thread::sleep_for(700ms);
  auto maximized = x_window_info(before["xid"]);
  ASSERT_TRUE(run_command("xdotool mousemove " + std::to_string(maximized->x + 100) + " " +
                          std::to_string(maximized->y + 30) + " click --repeat 2 --delay 80 1"));
  EXPECT_TRUE(eventually([&] { return app.window("settings")["maximized"] == false; }));
}

TEST_F(Desktop, PageStartedDragMovesThePopupAndAPlainClickDoesNot) {
  start();
  ASSERT_TRUE(eventually([&] { return viewable_on_screen("popup"); }));
  // A header that drags its window from a press, as the popup page's header does.
  ASSERT_TRUE(app.eval("popup", R"(
    const header = document.createElement('div');
    header.style.cssText = 'position:fixed;left:0;top:0;width:100%;height:50px;z-index:99999;background:#a36';
    header.addEventListener('mousedown', () => window.__KELVADO__.window.startDragging());
    document.body.appendChild(header);
    return true;)"));
  json popup = app.window("popup");
  auto before = x_window_info(popup["xid"]);
  ASSERT_TRUE(before);
  const std::string header_point = std::to_string(before->x + 200) + " " + std::to_string(before->y + 20);

  // A click without motion leaves the window where it is, also when the pointer moves on.
  ASSERT_TRUE(run_command("xdotool mousemove " + header_point + " click 1 sleep 0.3 mousemove_relative 120 90 sleep 0.5"));
  auto after_click = x_window_info(popup["xid"]);
  ASSERT_TRUE(after_click);
  EXPECT_EQ(after_click->x, before->x);
  EXPECT_EQ(after_click->y, before->y);

  ASSERT_TRUE(run_command("xdotool mousemove " + header_point +
                          " mousedown 1 sleep 0.2 mousemove_relative -- -30 -20 sleep 0.2 mousemove_relative -- -70 -40"
                          " sleep 0.3 mouseup 1"));
  std::optional<XWindowInfo> moved;
  EXPECT_TRUE(eventually([&] {
    moved = x_window_info(popup["xid"]);
    return moved && moved->x == before->x - 100 && moved->y == before->y - 60;
  })) << (moved ? std::to_string(moved->x) + "," + std::to_string(moved->y) : std::string("gone"));
}

TEST_F(Desktop, TrayDoubleClickStopsARunningClock) {
  start();
  ASSERT_TRUE(eventually([&] { return app.tray()["embedded"] == true; }, 20s));
  ASSERT_TRUE(app.eval("popup", R"(
    window.__states = [];
    await window.__KELVADO__.event.listen('timer-state-changed', (event) => window.__states.push(event.payload.state));
    return true;)"));
  const json area = app.tray()["area"];
  ASSERT_GT(tray_colours(), 1) << "the tray image is not on the screen";
  const std::string idle = tray_pixels();
  json started = call_from_page("popup", "window.__KELVADO__.invoke('timer_start', {defaultTitle: 'Work', databaseId: 'db-1'})");
  ASSERT_EQ(started, json({{"value", nullptr}}));
  ASSERT_TRUE(eventually([&] { return app.eval("popup", "return window.__states;").value_or(json()) == json({"tracking"}); }));
  // While the clock runs the icon shows its running mark in the same place.
  EXPECT_TRUE(eventually([&] { return tray_pixels() != idle && tray_colours() > 1; }))
      << "the running icon is blank or still the idle one";
  EXPECT_EQ(app.tray()["embedded"], true);
  EXPECT_EQ(app.tray()["area"], area);

  ASSERT_TRUE(run_command("xdotool mousemove " + tray_point() + " click --repeat 2 --delay 120 1"));
  EXPECT_TRUE(eventually([&] {
    return app.eval("popup", "return window.__states;").value_or(json()) == json({"tracking", "idle"});
  })) << "a double click on the tray did not stop the clock: "
      << app.eval("popup", "return window.__states;").value_or(json()).dump();
  auto state = call_from_page("popup", "window.__KELVADO__.invoke('timer_get_state')");
  EXPECT_EQ(state["value"]["state"], "Idle");
  EXPECT_TRUE(eventually([&] { return tray_pixels() == idle; })) << "the stop did not bring the idle icon back";
}

// An XEmbed tray draws no title: the icon shows a run as its running (or paused) mark in its own
// slot, the time as its tooltip, and the idle icon again once the clock stops.
TEST_F(Desktop, TrayShowsARunningClockAsItsMarkWithTheTimeAsTooltip) {
  start();
  ASSERT_TRUE(eventually([&] { return app.tray()["embedded"] == true; }, 20s));
  const json area = app.tray()["area"];
  ASSERT_TRUE(eventually([&] { return tray_colours() > 1; })) << "the idle image is not on the screen";
  const std::string idle = tray_pixels();
  json tray = app.tray();
  EXPECT_EQ(tray["face"], "image");
  EXPECT_EQ(tray["tooltip"], nullptr) << "an idle icon has no tooltip";
  tray_screenshot("Desktop.TrayIdle");

  const auto invoke = [&](const std::string& call) { return call_from_page("popup", "window.__KELVADO__.invoke(" + call + ")"); };
  ASSERT_EQ(invoke("'timer_start', {defaultTitle: 'Work', databaseId: 'db-1', showSecondsInMenuBar: true}"),
            json({{"value", nullptr}}));
  // The mark: not blank, unlike the idle icon, in the same slot.
  std::string running;
  EXPECT_TRUE(eventually([&] {
    running = tray_pixels();
    return app.tray()["face"] == "running" && running != idle && tray_colours() > 1;
  })) << app.tray().dump();
  EXPECT_EQ(app.tray()["area"], area) << "the slot changed its size";
  // The tooltip is the tick's title and follows the ticks. Each time lasts one second, which
  // slow screen grabs on a busy machine can miss: the form and a plausible time are checked.
  const auto tooltip = [&] { return app.tray()["tooltip"]; };
  // The seconds of a running clock's text ("00:01:05"); none for anything else.
  const auto seconds_of = [](const json& text) -> std::optional<int> {
    static const std::regex clock(R"(^(\d{2,}):([0-5]\d):([0-5]\d)$)");
    std::smatch parts;
    const std::string value = text.is_string() ? text.get<std::string>() : "";
    if (!std::regex_match(value, parts, clock)) return std::nullopt;
    return std::stoi(parts[1]) * 3600 + std::stoi(parts[2]) * 60 + std::stoi(parts[3]);
  };
  ASSERT_TRUE(eventually([&] { return seconds_of(tooltip()).value_or(0) >= 1; })) << tooltip();
  const json ticking = app.tray();
  EXPECT_EQ(ticking["title"], ticking["tooltip"]) << ticking.dump();

  // Resting the pointer on the icon shows the tooltip with the time as it stands, though the
  // icon's look last changed at the start; the shown one follows the ticks.
  ASSERT_TRUE(eventually([&] { return seconds_of(tooltip()).value_or(0) >= 4; }, 20s)) << tooltip();
  ASSERT_TRUE(run_command("xdotool mousemove " + tray_point()));
  std::optional<uint64_t> tip;
  EXPECT_TRUE(eventually([&] { return (tip = shown_tooltip()).has_value(); })) << "no tooltip appeared over the running icon";
  const json first_shown = app.tray();
  const auto shown_seconds = seconds_of(first_shown["tooltip_on_screen"]);
  const auto title_seconds = seconds_of(first_shown["title"]);
  ASSERT_TRUE(shown_seconds && title_seconds) << first_shown.dump();
  EXPECT_GE(*shown_seconds, 4) << first_shown.dump();
  // The shown time is the one of the last tick or so, not the start's: a busy machine may lag
  // it a tick behind the title, never a whole run of them.
  EXPECT_LE(*title_seconds - *shown_seconds, 2) << first_shown.dump();
  EXPECT_TRUE(eventually([&] {
    const json now = app.tray();
    return now["tooltip_on_screen"].is_string() && now["tooltip_on_screen"] != first_shown["tooltip_on_screen"];
  })) << "the tooltip on the screen kept its first time";
  const std::string shown = tip ? window_pixels(*tip) : "";
  const json shown_text = tooltip();
  EXPECT_TRUE(eventually([&] { return tooltip() != shown_text; })) << "the tooltip stayed at " << shown_text;
  if (tip) {
    EXPECT_TRUE(eventually([&] { return window_pixels(*tip) != shown; })) << "the shown tooltip kept its old time";
  }
  app.screenshot("Desktop.TrayRunningWithTooltip");

  // Without seconds, the tooltip follows the switch at the next tick.
  ASSERT_EQ(invoke("'timer_update_show_seconds', {showSeconds: false}"), json({{"value", nullptr}}));
  EXPECT_TRUE(eventually([&] { return tooltip() == "00:00"; })) << tooltip();

  // Clicks on the running icon work as on the idle one: a left click toggles the popup, a right
  // click opens the menu.
  ASSERT_TRUE(eventually([&] { return visible("popup"); }));
  ASSERT_TRUE(run_command("xdotool mousemove " + tray_point() + " click 1"));
  EXPECT_TRUE(eventually([&] { return !visible("popup"); })) << "a left click on the running icon did not hide the popup";
  std::this_thread::sleep_for(600ms);  // not a double click
  ASSERT_TRUE(run_command("xdotool mousemove " + tray_point() + " click 3"));
  EXPECT_TRUE(eventually([&] { return app.tray()["menu_visible"] == true; })) << "a right click opened no menu";
  ASSERT_TRUE(press_keys("Escape"));
  EXPECT_TRUE(eventually([&] { return app.tray()["menu_visible"] == false; }));
  ASSERT_TRUE(run_command("xdotool mousemove 200 600"));  // the tooltip goes, for the pictures below
  EXPECT_TRUE(eventually([&] { return !shown_tooltip(); }));
  tray_screenshot("Desktop.TrayRunning");

  // Paused: its own mark, the paused title as the tooltip.
  ASSERT_EQ(invoke("'timer_pause', {}"), json({{"value", nullptr}}));
  EXPECT_TRUE(eventually([&] {
    return app.tray()["face"] == "paused" && tooltip() == "\xE2\x8F\xB8 00:00" && tray_pixels() != running &&
           tray_pixels() != idle;
  })) << app.tray().dump();
  EXPECT_EQ(app.tray()["area"], area);
  tray_screenshot("Desktop.TrayPaused");

  // The stop: the idle icon's very pixels and no tooltip; the title's second clear 100 ms later
  // changes nothing.
  ASSERT_EQ(invoke("'timer_stop', {}")["value"]["state"], "Idle");
  EXPECT_TRUE(eventually([&] { return tray_pixels() == idle; })) << "the idle icon did not come back";
  tray = app.tray();
  EXPECT_EQ(tray["face"], "image");
  EXPECT_EQ(tray["tooltip"], nullptr);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(tray_pixels(), idle);
  EXPECT_EQ(app.tray()["tooltip"], nullptr);
  EXPECT_EQ(app.tray()["area"], area);
}

TEST_F(Desktop, PositionsAreInPhysicalPixelsOnAScaledScreen) {
  start(nullptr, {"GDK_SCALE=2"});
  json popup = app.window("popup");
  ASSERT_EQ(popup["scale"], 2);
  ASSERT_TRUE(eventually([&] { return viewable_on_screen("popup"); }));
  // 420 x 470 logical pixels are 840 x 940 device pixels, centred on the 1920 x 1080 screen.
  auto info = x_window_info(popup["xid"]);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 840);
  EXPECT_EQ(info->height, 940);
  EXPECT_EQ(info->x, kScreenWidth / 2 - 840 / 2);
  EXPECT_EQ(info->y, kScreenHeight / 2 - 940 / 2);
  EXPECT_EQ(popup["x"], info->x);
  EXPECT_EQ(popup["y"], info->y);
  EXPECT_EQ(popup["width"], 840);

  // The toggle's hide stores the physical position.
  ASSERT_EQ(call_from_page("settings", "window.__KELVADO__.invoke('toggle_popup')"), json({{"value", nullptr}}));
  ASSERT_TRUE(eventually([&] { return !visible("popup"); }));
  EXPECT_TRUE(eventually([&] {
    json stored = app.settings_file();
    return stored.is_object() && stored.value("popup_x", -1) == info->x && stored.value("popup_y", -1) == info->y;
  })) << app.settings_file().dump();

  // A stored physical position is where the popup shows again; its page hears the move.
  ASSERT_TRUE(app.eval("popup", R"(
    window.__moves = [];
    await window.__KELVADO__.window.onMoved((event) => window.__moves.push(event.payload));
    await window.__KELVADO__.invoke('save_popup_position', {x: 300, y: 100});
    return true;)"));
  ASSERT_EQ(call_from_page("settings", "window.__KELVADO__.invoke('toggle_popup')"), json({{"value", nullptr}}));
  EXPECT_TRUE(eventually([&] {
    auto moved = x_window_info(popup["xid"]);
    return moved && moved->viewable && moved->x == 300 && moved->y == 100;
  }));
  EXPECT_TRUE(eventually([&] {
    auto moves = app.eval("popup", "return window.__moves;");
    return moves && !moves->empty() && moves->back() == json({{"x", 300}, {"y", 100}});
  })) << app.eval("popup", "return window.__moves;").value_or(json()).dump();
}

TEST_F(Desktop, ClosedSettingsWindowIsDestroyedAndReopensWithItsRights) {
  start();
  ASSERT_EQ(call_from_page("popup", "window.__KELVADO__.invoke('open_settings_window')"), json({{"value", nullptr}}));
  ASSERT_TRUE(eventually([&] { return viewable_on_screen("settings"); }));
  const uint64_t first = app.window("settings")["xid"];
  // Closed through the window manager (openbox closes the focused window on Alt+F4).
  ASSERT_TRUE(run_command("xdotool windowactivate --sync " + std::to_string(first) + " key alt+F4"));
  ASSERT_TRUE(eventually([&] { return app.window("settings").is_null(); })) << "the closed window still exists";

  ASSERT_EQ(call_from_page("popup", "window.__KELVADO__.invoke('open_settings_window')"), json({{"value", nullptr}}));
  ASSERT_TRUE(eventually([&] { return viewable_on_screen("settings"); }));
  wait_for_pages(app, {"settings"});
  json rebuilt = app.window("settings");
  EXPECT_NE(rebuilt["xid"], first);
  EXPECT_EQ(rebuilt["title"], "kelvado Settings");
  auto info = x_window_info(rebuilt["xid"]);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 800);
  EXPECT_EQ(info->height, 700);
  // Same label, same rights: its page still listens, and its drag region still maximizes.
  EXPECT_EQ(call_from_page("settings", "window.__KELVADO__.event.listen('timer-tick', () => {}).then(() => null)"),
            json({{"value", nullptr}}));
  ASSERT_TRUE(app.eval("settings", R"(
    const region = document.createElement('div');
    region.setAttribute('data-kelvado-drag-region', '');
    region.style.cssText = 'position:fixed;left:0;top:0;width:100%;height:60px;z-index:99999;background:#36a';
    document.body.appendChild(region);
    return true;)"));
  ASSERT_TRUE(run_command("xdotool mousemove " + std::to_string(info->x + 100) + " " + std::to_string(info->y + 30) +
                          " click --repeat 2 --delay 80 1"));
  EXPECT_TRUE(eventually([&] { return app.window("settings")["maximized"] == true; }));
  EXPECT_TRUE(eventually([&] { return page_fills_window("settings"); }));
}

}  // namespace
}  // namespace kelvado::e2e
