// The checks every shell makes of its pages' calls: the grant of the built-in operations, the
// page key, and the order of the refusals, as the headless shell applies them too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/headless/headless_shell.h"
#include "shell/invocation.h"
#include "shell/page_permissions.h"

namespace kelvado {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The operations come from offered_page_operations() itself, so one added to that list is tested
// here too. Each must pass for all three labels from the program's own origin and fail as soon as
// the origin flag is false, whatever the label.
TEST(PagePermissions, GrantsTheOfferedOperationsToTheThreeWindowsOfTheProgramOnly) {
  for (std::string_view operation : offered_page_operations()) {
    for (const char* label : {"popup", "settings", "onboarding"}) {
      EXPECT_TRUE(check_page_operation(label, true, operation)) << label << " " << operation;
      EXPECT_FALSE(check_page_operation(label, false, operation)) << "other origin: " << label << " " << operation;
    }
    // The refusal names both the operation and the window, so a missing grant can be told from an
    // operation that does not exist at all, which gets the "not available" text below.
    auto stranger = check_page_operation("stranger", true, operation);
    ASSERT_FALSE(stranger);
    EXPECT_EQ(stranger.error(), "Operation " + std::string(operation) + " is not allowed for window stranger");
    EXPECT_FALSE(check_page_operation("Popup", true, operation)) << "labels match exactly";
  }
  // These are asked for as "popup" from the program's own origin, a caller that holds the grants,
  // so it is the name alone that fails. The empty name and the one that ends in a space are
  // refused as they stand, and the message quotes them unchanged.
  for (const char* unused : {"window.set_size", "window.destroy", "os.hostname", "shell.execute", "window.maximize",
                             "global_shortcut.register", "", "event.listen "}) {
    auto refused = check_page_operation("popup", true, unused);
    ASSERT_FALSE(refused) << unused;
    EXPECT_EQ(refused.error(), "Operation " + std::string(unused) + " is not available");
  }
  // A command's check takes neither a label nor a command name: the origin flag decides, and the
  // second argument serves for the text of the refusal.
  EXPECT_TRUE(check_page_command(true, "kelvado://localhost"));
  auto foreign = check_page_command(false, "https://example.com");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "Calls from https://example.com are not allowed");
}

// A key is 64 lowercase hex digits, room for 256 bits, and two made in a row must differ. The
// expected key is the first argument of check_page_key, the one a caller gave is the second.
TEST(PageKey, EachIsNewAndOnlyTheWholeKeyPasses) {
  auto key = make_page_key();
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
  auto other = make_page_key();
  ASSERT_TRUE(other);
  EXPECT_NE(*key, *other);

  EXPECT_TRUE(check_page_key(*key, *key));
  // Swapping the last digit for '0', or for '1' where it was '0' already, gives a key that surely
  // differs and still has the right length and alphabet.
  std::string last_differs = *key;
  last_differs.back() = last_differs.back() == '0' ? '1' : '0';
  // The 63-digit prefix and the key with one digit more would pass a comparison that stops at the
  // shorter length; last_differs would pass one that stops early. All get the same refusal, which
  // does not tell how close the key was.
  for (const std::string& given : {std::string(), *other, key->substr(0, 63), *key + "0", last_differs,
                                   std::string(64, '0')}) {
    auto refused = check_page_key(*key, given);
    ASSERT_FALSE(refused) << given;
    EXPECT_EQ(refused.error(), "Calls that bypass the page's bridge are not allowed");
  }
  // Plain equality would accept two empty strings, so an empty expected key has to be refused
  // before anything is compared.
  EXPECT_FALSE(check_page_key("", "")) << "a window without a key admits nothing";
}

// Each check keeps its own refusal, and the first that fails is the one given: the origin and
// the grant, then the bridge, then the arguments' form.
TEST(PageCalls, TheFirstFailingCheckGivesItsRefusal) {
  // A default Status is a success. The caller carries the finished result of the key check, so the
  // table needs no real keys.
  const Status bridged;
  const Status bypassed = Error("Calls that bypass the page's bridge are not allowed");
  struct Case {
    // `operation` chooses the first check: true goes by the window's grant for a built-in
    // operation, false by the origin alone, as for a command.
    PageCaller caller;
    bool operation;
    std::string_view name;
    bool args_are_object;
    std::string refusal;  // empty: allowed
  };
  // Rows that break several rules at once fix the order: the fourth has a foreign origin, no
  // bridge and arguments that are no object, yet only the origin is reported. The second row
  // passes because commands, unlike operations, are not granted by window label.
  const Case cases[] = {
      {{"popup", true, "kelvado://localhost", bridged}, false, "timer_stop", true, ""},
      {{"stranger", true, "kelvado://localhost", bridged}, false, "timer_stop", true, ""},
      {{"popup", true, "kelvado://localhost", bridged}, true, "window.hide", true, ""},
      {{"popup", false, "https://example.com", bypassed}, false, "timer_stop", false,
       "Calls from https://example.com are not allowed"},
      {{"popup", false, "https://example.com", bypassed}, true, "window.hide", false,
       "Operation window.hide is not allowed for window popup"},
      {{"popup", true, "kelvado://localhost", bypassed}, true, "window.destroy", false,
       "Operation window.destroy is not available"},
      {{"popup", true, "kelvado://localhost", bypassed}, false, "timer_stop", false,
       "Calls that bypass the page's bridge are not allowed"},
      {{"settings", true, "kelvado://localhost", bypassed}, true, "opener.open_url", false,
       "Calls that bypass the page's bridge are not allowed"},
      {{"popup", true, "kelvado://localhost", bridged}, false, "timer_stop", false,
       "The arguments of timer_stop must be an object"},
      {{"settings", true, "kelvado://localhost", bridged}, true, "opener.open_url", false,
       "The arguments of opener.open_url must be an object"},
  };
  for (const Case& c : cases) {
    // A passed check is turned into an empty string, so one comparison covers allowed and refused
    // rows alike.
    const Status checked = check_page_call(c.caller, c.operation, c.name, c.args_are_object);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.refusal) << c.caller.window_label << " " << c.name;
  }
}

// The headless shell takes its pages' commands through the same checks as the desktop one: a
// command whose arguments are no object is refused before it reaches the program, one without
// arguments gets an empty object, and with no program to take it a command is not found.
TEST(PageCalls, TheHeadlessShellChecksItsPagesCommandsAsTheDesktopDoes) {
  // The lambda sends timer_stop as the window "popup" and waits up to 10 seconds for the reply.
  // What it returns must be tested before it is dereferenced.
  HeadlessShell shell;
  auto invoke = [&shell](json args) {
    return invoke_and_wait([&shell](Invocation invocation) { shell.invoke_from_page(std::move(invocation)); },
                           "timer_stop", std::move(args), "popup", 10s);
  };
  // This has to run before a handler is set. The arguments are a valid object, so "not found" can
  // only come from the missing handler.
  const auto unhandled = invoke(json::object());
  ASSERT_TRUE(unhandled);
  EXPECT_EQ(*unhandled, CommandResult(Error("Command timer_stop not found")));

  // The handler counts what reaches it and echoes the arguments and the label, so the replies show
  // exactly what was passed on. The count is atomic, so it holds whichever thread runs the
  // handler.
  std::atomic<int> taken{0};
  shell.set_invoke_handler([&taken](Invocation invocation) {
    ++taken;
    send_command_reply(invocation, invocation.args.dump() + " from " + invocation.window_label);
  });
  for (const json& args : {json::array(), json("text"), json(1)}) {
    const auto refused = invoke(args);
    ASSERT_TRUE(refused) << args;
    EXPECT_EQ(*refused, CommandResult(Error("The arguments of timer_stop must be an object"))) << args;
  }
  EXPECT_EQ(taken.load(), 0) << "a refused command reached the program";

  EXPECT_EQ(invoke(json{{"a", 1}}), CommandResult(std::string(R"({"a":1} from popup)")));
  // A default json is null and stands for a call without arguments: it arrives as {}, where the
  // array, the text and the number above were refused.
  EXPECT_EQ(invoke(json()), CommandResult(std::string("{} from popup")));
  // Only the last two calls count; the three refused ones added nothing.
  EXPECT_EQ(taken.load(), 2);
}

}  // namespace
}  // namespace kelvado
