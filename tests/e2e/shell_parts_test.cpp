// The desktop shell's pure rules: the opener's address check, the page origin, the table of key
// codes, the colour scheme, the tray's own pictures and the start without GL.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtk/gtk.h>

#include "config/app_context.h"
#include "shell/gtk/colour_scheme.h"
#include "shell/gtk/folder_refusal_window.h"
#include "shell/gtk/key_codes.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/no_gl_probes.h"
#include "shell/gtk/opener.h"
#include "shell/gtk/page_web_context.h"
#include "shell/gtk/gtk_tray.h"
#include "shell/gtk/tray_face_picture.h"

namespace kelvado {
namespace {

TEST(OpenerAddress, AcceptsTheFourSchemesFollowedByAWordCharacterAndMore) {
  struct Case {
    std::string address;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com/template", true},
      {"http://a.b", true},
      {"mailto:someone@example.com", true},
      {"tel:0123", true},
      {"https://_x", true},
      {"https://\xC3\xA9t\xC3\xA9.fr", true},       // a letter of another script
      {"https://\xD9\xA3\xD9\xA4", true},           // Arabic-Indic digits
      {"https://ab\nc", true},                      // the pattern needs one more character only
      {"https://a", false},                         // only one more character
      {"https://a\n", false},                       // a line feed is not "any character"
      {"https://.example.com", false},              // not a word character next
      {"https:///etc/passwd", false},
      {"mailto:", false},
      {"tel:+49", false},
      {"HTTPS://example.com", false},               // the beginnings are case-sensitive
      {"Mailto:someone@example.com", false},
      {"file:///etc/passwd", false},
      {"/home/user/file.txt", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"", false},
      {"https://\xFF\xFE", false},                  // not UTF-8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(opener_address_allowed(c.address), c.allowed) << c.address;
  }
}

TEST(PageOrigin, TellsTheProgramsOwnAddressesFromOthers) {
  EXPECT_EQ(page_address("/popup.html"), "kelvado://localhost/popup.html");
  EXPECT_TRUE(is_program_address("kelvado://localhost/popup.html"));
  EXPECT_TRUE(is_program_address("kelvado://localhost/"));
  EXPECT_FALSE(is_program_address("kelvado://elsewhere/popup.html"));
  EXPECT_FALSE(is_program_address("kelvado://localhost:8080/popup.html"));
  EXPECT_FALSE(is_program_address("http://localhost/popup.html"));
  EXPECT_FALSE(is_program_address("file:///popup.html"));
  EXPECT_FALSE(is_program_address("about:blank"));
  EXPECT_EQ(origin_of("http://127.0.0.1:4321/x?y"), "http://127.0.0.1:4321");
}

TEST(ColourScheme, DarkFromTheSettingTheThemeNameOrTheThemeVariable) {
  struct Case {
    bool prefer_dark;
    const char* theme_name;
    const char* variable;
    bool dark;
  };
  const Case cases[] = {
      {false, "Adwaita", "", false},
      {true, "Adwaita", "", true},
      {false, "Adwaita-dark", "", true},
      {false, "Adwaita", "Adwaita:dark", true},
      {false, "Adwaita", "Adwaita:light", false},
      {false, "Darkness", "Adwaita", false},
      {false, "", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dark_scheme_preferred(c.prefer_dark, c.theme_name, c.variable), c.dark)
        << c.prefer_dark << " " << c.theme_name << " " << c.variable;
  }
}

// One pixel of a tray picture as it shows over a panel of colour `panel` (sRGB bytes).
struct Shown {
  double red, green, blue;  // 0..255
};
Shown over_panel(GdkPixbuf* picture, int x, int y, Shown panel) {
  const guchar* pixel = gdk_pixbuf_get_pixels(picture) + y * gdk_pixbuf_get_rowstride(picture) +
                        x * gdk_pixbuf_get_n_channels(picture);
  const double alpha = gdk_pixbuf_get_has_alpha(picture) ? pixel[3] / 255.0 : 1.0;
  return {pixel[0] * alpha + panel.red * (1 - alpha), pixel[1] * alpha + panel.green * (1 - alpha),
          pixel[2] * alpha + panel.blue * (1 - alpha)};
}

// The relative luminance of a colour and the contrast ratio of two, as WCAG defines them.
double luminance(Shown colour) {
  auto linear = [](double byte) {
    const double c = byte / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(colour.red) + 0.7152 * linear(colour.green) + 0.0722 * linear(colour.blue);
}
double contrast(Shown a, Shown b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The share of a picture's pixels that stand out from the panel (contrast 3:1 at least).
double share_standing_out(GdkPixbuf* picture, Shown panel) {
  const int width = gdk_pixbuf_get_width(picture), height = gdk_pixbuf_get_height(picture);
  int standing_out = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) standing_out += contrast(over_panel(picture, x, y, panel), panel) >= 3.0;
  }
  return static_cast<double>(standing_out) / (width * height);
}

// The share of pixels in which two pictures of one size look clearly different over `panel`,
// in brightness or in hue (a quarter of the colour cube's span apart).
double share_different(GdkPixbuf* a, GdkPixbuf* b, Shown panel) {
  const int size = gdk_pixbuf_get_width(a);
  int different = 0;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const Shown p = over_panel(a, x, y, panel), q = over_panel(b, x, y, panel);
      const double distance = std::hypot(p.red - q.red, p.green - q.green, p.blue - q.blue);
      different += distance >= 0.25 * std::sqrt(3.0) * 255;
    }
  }
  return static_cast<double>(different) / (size * size);
}

TEST(TrayFacePicture, TheClocksMarksStandOutOnLightAndDarkPanelsAtTraySizes) {
  const Shown light{240, 240, 240}, dark{48, 48, 48};
  for (int size : {16, 22, 24, 32}) {
    GdkPixbuf* running = tray_face_picture(TrayFace::Running, size);
    GdkPixbuf* paused = tray_face_picture(TrayFace::Paused, size);
    ASSERT_NE(running, nullptr) << size;
    ASSERT_NE(paused, nullptr) << size;
    for (GdkPixbuf* picture : {running, paused}) {
      EXPECT_EQ(gdk_pixbuf_get_width(picture), size);
      EXPECT_EQ(gdk_pixbuf_get_height(picture), size);
      EXPECT_GE(share_standing_out(picture, light), 0.25) << size << " on a light panel";
      EXPECT_GE(share_standing_out(picture, dark), 0.25) << size << " on a dark panel";
    }
    // Paused reads differently from running (the mark inside the body), on either panel.
    EXPECT_GE(share_different(running, paused, light), 0.08) << size;
    EXPECT_GE(share_different(running, paused, dark), 0.08) << size;
    g_object_unref(running);
    g_object_unref(paused);
  }
}

TEST(TrayFacePicture, ARunningClockLooksUnlikeTheIdleImage) {
  const Image idle = build_app_context(nullptr).tray_image;
  GdkPixbuf* idle_picture = pixbuf_of(idle);
  ASSERT_NE(idle_picture, nullptr);
  for (TrayFace face : {TrayFace::Running, TrayFace::Paused}) {
    GdkPixbuf* picture = tray_face_picture(face, static_cast<int>(idle.width));
    ASSERT_NE(picture, nullptr);
    for (Shown panel : {Shown{240, 240, 240}, Shown{48, 48, 48}}) {
      EXPECT_GE(share_different(picture, idle_picture, panel), 0.3) << static_cast<int>(face);
    }
    g_object_unref(picture);
  }
  g_object_unref(idle_picture);
}

TEST(TrayFacePicture, BlankIsTransparentAndAnImageFaceHasNoPictureOfItsOwn) {
  GdkPixbuf* blank = tray_face_picture(TrayFace::Blank, 22);
  ASSERT_NE(blank, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(blank), 22);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(blank));
  bool all_clear = true;
  for (int y = 0; y < 22; ++y) {
    const guchar* row = gdk_pixbuf_get_pixels(blank) + y * gdk_pixbuf_get_rowstride(blank);
    for (int x = 0; x < 22; ++x) all_clear = all_clear && row[x * 4 + 3] == 0;
  }
  EXPECT_TRUE(all_clear);
  g_object_unref(blank);
  EXPECT_EQ(tray_face_picture(TrayFace::Image, 22), nullptr);
  EXPECT_EQ(tray_face_picture(TrayFace::Running, 0), nullptr);
}

TEST(KeyCodes, EveryKeyTheShortcutParserNamesHasAPhysicalKey) {
  std::vector<std::string> codes = {"Comma",     "Minus",        "Period",    "Slash", "Semicolon", "Equal",
                                    "BracketLeft", "Backslash",  "BracketRight", "Backquote", "Tab",
                                    "Space",     "Enter"};
  for (char c = 'A'; c <= 'Z'; ++c) codes.push_back(std::string("Key") + c);
  for (char c = '0'; c <= '9'; ++c) codes.push_back(std::string("Digit") + c);
  for (const std::string& code : codes) {
    auto key = physical_key_for_code(code);
    ASSERT_TRUE(key) << code;
    EXPECT_FALSE(key->xkb_name.empty()) << code;
    EXPECT_GE(key->evdev_keycode, 9u) << code;
  }
  EXPECT_EQ(physical_key_for_code("KeyA")->xkb_name, "AC01");
  EXPECT_EQ(physical_key_for_code("KeyA")->evdev_keycode, 38u);
  EXPECT_EQ(physical_key_for_code("Space")->xkb_name, "SPCE");
  EXPECT_FALSE(physical_key_for_code("keya"));
  EXPECT_FALSE(physical_key_for_code("A"));
}

// Programs the pages open later (a browser) must find GL as the user's session has it.
TEST(NoGlProbes, HidesGlOnlyWhileItLivesAndPutsTheEnvironmentBackAsItWas) {
  g_setenv("GDK_GL", "gles", TRUE);
  g_unsetenv("__EGL_VENDOR_LIBRARY_DIRS");
  {
    NoGlProbes no_gl;
    EXPECT_STREQ(g_getenv("GDK_GL"), "disable");
    EXPECT_STREQ(g_getenv("__EGL_VENDOR_LIBRARY_DIRS"), "/dev/null");
  }
  EXPECT_STREQ(g_getenv("GDK_GL"), "gles");
  EXPECT_EQ(g_getenv("__EGL_VENDOR_LIBRARY_DIRS"), nullptr);
  g_unsetenv("GDK_GL");
}

TEST(MainThread, RunsPostedWorkThereInOrderAndAnswersQueriesFromOtherThreads) {
  MainThread main;  // this thread
  std::vector<int> order;
  std::atomic<bool> worker_done{false};
  Result<int> answer = Error("not asked");
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) {
      main.post([&, i] {
        EXPECT_TRUE(main.is_current());
        order.push_back(i);
      });
    }
    // Queued behind the posts, so it sees all of them.
    answer = main.query<int>([&]() -> Result<int> { return static_cast<int>(order.size()); });
    worker_done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!worker_done && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  worker.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, 100);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);

  // On the main thread itself work runs at once.
  bool ran = false;
  main.post([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(MainThread, QueriesGiveUpOnceTheLoopHasEnded) {
  MainThread main;
  std::atomic<bool> asked{false};
  Result<int> answer = 0;
  const auto started = std::chrono::steady_clock::now();
  std::thread worker([&] {
    asked = true;
    answer = main.query<int>([]() -> Result<int> { return 1; });  // nobody runs the loop
  });
  while (!asked) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  main.close();
  worker.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The event loop has ended");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Nothing posted after the end runs.
  bool ran = false;
  main.post([&] { ran = true; });
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kelvado

namespace kelvado {
namespace {

// The window of a data folder that cannot be used names the folder, says why in the user's
// language, keeps the line of standard error as it is, and says what to do.
TEST(FolderRefusalWindow, NamesTheFolderTheCauseTheLineAndWhatToDoInEnglishOrGerman) {
  const FolderRefusal refusal{FolderProblem::NotWritable, "/home/u/.config/com.ostrel.kelvado",
                              "cannot lock /home/u/.config/com.ostrel.kelvado/kelvado.lock: Read-only file system"};
  struct Case {
    std::string language;
    std::string title, folder_line, cause, remedy, close;
  };
  const Case cases[] = {
      {"en", "kelvado cannot start", "Folder: /home/u/.config/com.ostrel.kelvado", "read-only file system",
       "start kelvado again", "Close"},
      {"fr", "kelvado cannot start", "Folder: ", "read-only file system", "start kelvado again", "Close"},
      {"de", "kelvado kann nicht starten", "Ordner: /home/u/.config/com.ostrel.kelvado",
       "schreibgeschützten Dateisystem", "starten Sie kelvado dann erneut", "Schließen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    const FolderRefusalTexts texts = folder_refusal_texts(refusal, c.language);
    EXPECT_EQ(texts.title, c.title);
    EXPECT_EQ(texts.close, c.close);
    EXPECT_TRUE(texts.details.starts_with(c.folder_line)) << texts.details;
    EXPECT_NE(texts.details.find(c.cause), std::string::npos) << texts.details;
    EXPECT_NE(texts.details.find("\n" + refusal.text + "\n"), std::string::npos) << texts.details;
    EXPECT_TRUE(texts.details.ends_with(c.remedy + ".")) << texts.details;
  }
  // Every cause has words of its own.
  std::set<std::string> seen;
  for (FolderProblem problem : {FolderProblem::NotYours, FolderProblem::OpenToOthers, FolderProblem::SymbolicLink,
                                FolderProblem::NotAFolder, FolderProblem::NotWritable, FolderProblem::UnusableFile,
                                FolderProblem::Unreachable}) {
    for (const char* language : {"en", "de"}) {
      EXPECT_TRUE(seen.insert(folder_refusal_texts({problem, "/f", "line"}, language).details).second);
    }
  }
}

}  // namespace
}  // namespace kelvado
