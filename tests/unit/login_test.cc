// The pieces of the browser login that need no network: the callback's
// pages and one-shot hand-over, the login address, the BROWSER rules.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "auth/browser.h"
#include "auth/callback.h"

namespace norvane::auth {
namespace {

using namespace std::chrono_literals;
using Kind = CallbackResult::Kind;

net::HttpRequest Callback(net::HttpFields query, std::string method = "GET", std::string path = "/callback") {
  return net::HttpRequest{.method = std::move(method), .path = std::move(path), .query = std::move(query)};
}

TEST(LoginURL, EscapesTheCallbackAsAQueryValue) {
  // The colons and slashes must be escaped, or the callback address would not survive as a single
  // query value.
  EXPECT_EQ(LoginURL("https://portal.example", "http://localhost:4711/callback"),
            "https://portal.example/api/auth/cli-login?callback=http%3A%2F%2Flocalhost%3A4711%2Fcallback");
  // The portal is used exactly as given: a trailing slash doubles.
  EXPECT_EQ(LoginURL("http://p/", "x"), "http://p//api/auth/cli-login?callback=x");
  // Letters, digits and -_.~ stay, a space becomes a plus, and other bytes become % with two
  // capital hex digits. The é is two bytes in UTF-8, hence %C3%A9.
  EXPECT_EQ(QueryEscape("aZ09-_.~ /?&=+%\xc3\xa9"), "aZ09-_.~+%2F%3F%26%3D%2B%25%C3%A9");
}

TEST(CallbackPages, TextAndEscaping) {
  const std::string ok = SuccessPage();
  EXPECT_NE(ok.find("<h2 style=\"color: #10B981;\">Logged In!</h2>"), std::string::npos);
  EXPECT_NE(ok.find("<p>You can close this window and return to your terminal.</p>"), std::string::npos);
  EXPECT_NE(ok.find("padding: 60px"), std::string::npos);

  // The message may come from the callback's query, so it must reach the page as text and not as
  // markup.
  const std::string failed = FailurePage("<img src=x onerror=\"a('b')\"> & done");
  EXPECT_NE(failed.find("<h2 style=\"color: #EF4444;\">Login Failed</h2>"), std::string::npos);
  EXPECT_NE(failed.find("<p>&lt;img src=x onerror=&#34;a(&#39;b&#39;)&#34;&gt; &amp; done</p>"), std::string::npos);
  EXPECT_NE(failed.find("<p style=\"color: #6B7280;\">You can close this window.</p>"), std::string::npos);
  EXPECT_EQ(failed.find("<img"), std::string::npos);
}

TEST(CallbackWaiter, AnswersAndResults) {
  struct Case {
    const char* name;
    net::HttpFields query;
    std::string page_text;  // in the page
    Kind kind;
    std::string text;
  } cases[] = {
      {"token", {{"token", "t-1"}}, "Logged In!", Kind::kToken, "t-1"},
      {"error", {{"error", "denied"}}, "<p>denied</p>", Kind::kError, "denied"},
      {"error wins over token", {{"token", "t"}, {"error", "both"}}, "<p>both</p>", Kind::kError, "both"},
      {"first value counts", {{"token", "a"}, {"token", "b"}}, "Logged In!", Kind::kToken, "a"},
      {"neither", {{"other", "x"}}, "<p>No token received.</p>", Kind::kError, "no token received"},
      {"empty values", {{"token", ""}, {"error", ""}}, "<p>No token received.</p>", Kind::kError, "no token received"},
      {"line break in the token", {{"token", "a\r\nX-Evil: 1"}}, "<p>Invalid token received.</p>", Kind::kError,
       "invalid token received"},
      {"space in the token", {{"token", "a b"}}, "Invalid token received.", Kind::kError, "invalid token received"},
      {"non-ASCII token", {{"token", "t\xc3\xa9"}}, "Invalid token received.", Kind::kError, "invalid token received"},
  };
  for (const Case& c : cases) {
    CallbackWaiter waiter(0ms);
    waiter.Settle(std::nullopt);  // the token's page shows the verdict, here at once
    net::HttpResponse page = waiter.Handle(Callback(c.query));
    EXPECT_EQ(page.status, 200) << c.name;
    EXPECT_EQ(page.content_type, "text/html") << c.name;
    EXPECT_NE(page.body.find(c.page_text), std::string::npos) << c.name << "\n" << page.body;
    CallbackResult got = waiter.Wait(0ms, {});
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_EQ(got.text, c.text) << c.name;
  }
}

TEST(CallbackWaiter, OtherPathsAndHeadEndNothing) {
  CallbackWaiter waiter(0ms);
  for (const char* path : {"/", "/favicon.ico", "/callback/", "/CALLBACK", "/callback/x"}) {
    net::HttpResponse r = waiter.Handle(Callback({{"token", "t"}}, "GET", path));
    EXPECT_EQ(r.status, 404) << path;
  }
  // A HEAD (a prefetch, a link preview) gets an answer but hands nothing over.
  EXPECT_EQ(waiter.Handle(Callback({{"token", "t"}}, "HEAD")).status, 200);
  EXPECT_EQ(waiter.Wait(0ms, {}).kind, Kind::kTimeout);
}

TEST(CallbackWaiter, AnyOtherMethodHandsTheResultOver) {
  CallbackWaiter waiter(0ms);
  EXPECT_EQ(waiter.Handle(Callback({{"error", "e"}}, "POST")).status, 200);
  CallbackResult got = waiter.Wait(0ms, {});
  EXPECT_EQ(got.kind, Kind::kError);
  EXPECT_EQ(got.text, "e");
}

// Follows one login in order: the token arrives, the wait returns it, later callbacks are turned
// away, and only then the verdict releases the first page.
TEST(CallbackWaiter, OneShot) {
  CallbackWaiter waiter(60s);
  // Handle holds the token's page back until Settle, so it needs a thread of its own; called here
  // directly, it would block the test for up to 60s. The future is declared after the waiter and
  // so destroyed first, and its destructor waits for the thread while the waiter still exists.
  auto first = std::async(std::launch::async, [&] { return waiter.Handle(Callback({{"token", "first"}})); });
  CallbackResult got = waiter.Wait(30s, {});
  EXPECT_EQ(got.kind, Kind::kToken);
  EXPECT_EQ(got.text, "first");
  // Later callbacks get their page at once and change nothing.
  EXPECT_NE(waiter.Handle(Callback({{"error", "late"}})).body.find("late"), std::string::npos);
  EXPECT_NE(waiter.Handle(Callback({{"token", "second"}})).body.find("Another login result"), std::string::npos);
  // Waiting does not use the result up: a second Wait returns the same token, whatever came in
  // between.
  EXPECT_EQ(waiter.Wait(0ms, {}).text, "first");
  // The accepted token's page waits for the verdict.
  EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout);
  waiter.Settle(std::nullopt);
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  EXPECT_NE(first.get().body.find("Logged In!"), std::string::npos);
}

// An accepted token only means that the browser delivered it; whether the login worked is known
// after Settle. Null stands for success and a text for the reason of failure, which is escaped
// like other messages.
TEST(CallbackWaiter, TheTokensPageShowsTheVerdict) {
  {
    CallbackWaiter waiter(60s);
    auto page = std::async(std::launch::async, [&] { return waiter.Handle(Callback({{"token", "t"}})); });
    ASSERT_EQ(waiter.Wait(30s, {}).kind, Kind::kToken);
    waiter.Settle("server returned 401: <b>expired</b>");
    waiter.Settle(std::nullopt);  // the first verdict stands
    ASSERT_EQ(page.wait_for(30s), std::future_status::ready);
    std::string body = page.get().body;
    EXPECT_NE(body.find("Login Failed"), std::string::npos);
    EXPECT_NE(body.find("server returned 401: &lt;b&gt;expired&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(body.find("Logged In!"), std::string::npos);
    // A reload of the same callback shows the same verdict.
    EXPECT_NE(waiter.Handle(Callback({{"token", "t"}})).body.find("expired"), std::string::npos);
  }
  {
    // No verdict within the limit: the failure page, never "Logged In!".
    CallbackWaiter waiter(100ms);
    // Nobody calls Settle here, so Handle returns by itself after 100ms and can run on the test's
    // own thread.
    std::string body = waiter.Handle(Callback({{"token", "t"}})).body;
    EXPECT_NE(body.find("not confirmed in time"), std::string::npos);
    EXPECT_EQ(body.find("Logged In!"), std::string::npos);
  }
}

TEST(CallbackWaiter, WaitEndsOnResultTimeOrCancellation) {
  {
    CallbackWaiter waiter(0ms);
    // Read before the wait begins, so the measured time cannot come out shorter than the wait
    // itself.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(waiter.Wait(150ms, {}).kind, Kind::kTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
  }
  {
    CallbackWaiter waiter(0ms);
    std::stop_source cancel;
    auto waited = std::async(std::launch::async, [&] { return waiter.Wait(60s, cancel.get_token()); });
    // Gives the other thread time to be waiting already. If it is slower than that, the stop
    // request stays set on the token and is still there when Wait looks.
    std::this_thread::sleep_for(50ms);
    cancel.request_stop();
    // Ready within 30s while the wait allows 60s, so cancellation ended it and not the time limit.
    ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(waited.get().kind, Kind::kInterrupted);
  }
  {
    // Many request threads at once: exactly one result, every one answered.
    CallbackWaiter waiter(60s);
    auto waited = std::async(std::launch::async, [&] { return waiter.Wait(60s, {}); });
    std::vector<std::thread> requests;
    for (int i = 0; i < 16; ++i) {
      // The index is captured by value because the loop goes on changing it while the threads run;
      // the waiter is shared by reference.
      requests.emplace_back([&waiter, i] { (void)waiter.Handle(Callback({{"token", "t" + std::to_string(i)}})); });
    }
    ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
    // Must come before the joins: the thread whose token was accepted stays in Handle until the
    // verdict, so joining first could hold the test for the full 60s.
    waiter.Settle(std::nullopt);
    for (auto& t : requests) t.join();
    CallbackResult got = waited.get();
    EXPECT_EQ(got.kind, Kind::kToken);
    // Which of the 16 tokens wins depends on scheduling, so the test compares two waits with each
    // other and not with a fixed token.
    EXPECT_EQ(got.text, waiter.Wait(0ms, {}).text);
  }
}

// Each entry becomes one command, already split into arguments at spaces. The address replaces %s
// where that occurs and is otherwise added as the last argument; %% gives a single percent sign.
// Empty or blank entries are skipped, so "::  :a" yields only a. An empty setting selects the
// platform's defaults, which on POSIX are four commands in a fixed order.
TEST(BrowserCommands, Rules) {
  using Commands = std::vector<std::vector<std::string>>;
  using sys::DesktopRules;
  // Holds & and %20 on purpose: the address must arrive as one unchanged argument, and its percent
  // sign must not be taken for a placeholder.
  const std::string url = "http://p/x?a=1&b=%20";
  const Commands windows_default = {{"rundll32", "url.dll,FileProtocolHandler", url}};
  struct Case {
    DesktopRules rules;
    const char* browser;
    Commands want;
  } cases[] = {
      {DesktopRules::kPosix, "", {{"xdg-open", url}, {"sensible-browser", url}, {"x-www-browser", url}, {"www-browser", url}}},
      {DesktopRules::kPosix, "firefox", {{"firefox", url}}},
      {DesktopRules::kPosix, "firefox:chromium --new-window", {{"firefox", url}, {"chromium", "--new-window", url}}},
      {DesktopRules::kPosix, "open %s --flag", {{"open", url, "--flag"}}},
      {DesktopRules::kPosix, "wrap --url=%s --pct=100%%", {{"wrap", "--url=" + url, "--pct=100%"}}},
      {DesktopRules::kPosix, "::  :a", {{"a", url}}},
      {DesktopRules::kPosix, "/usr/bin/chromium --headless=new --dump-dom",
       {{"/usr/bin/chromium", "--headless=new", "--dump-dom", url}}},
      {DesktopRules::kPosix, "a;b", {{"a;b", url}}},
      // Windows: the shell's URL handler, and ';' between entries, since ':'
      // belongs to drive letters there.
      {DesktopRules::kWindows, "", windows_default},
      {DesktopRules::kWindows, "firefox", {{"firefox", url}}},
      {DesktopRules::kWindows, "C:/Tools/ff.exe -new-tab;chrome", {{"C:/Tools/ff.exe", "-new-tab", url}, {"chrome", url}}},
      {DesktopRules::kWindows, "C:/b.exe --url=%s", {{"C:/b.exe", "--url=" + url}}},
      {DesktopRules::kWindows, ";;  ;a", {{"a", url}}},
  };
  for (const Case& c : cases) EXPECT_EQ(BrowserCommands(c.browser, url, c.rules), c.want) << c.browser;
}

}  // namespace
}  // namespace norvane::auth
