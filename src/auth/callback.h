// The login callback: the loopback page the portal sends the browser back to
// with a token or an error, and the one-shot wait for that result.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http_server.h"

namespace norvane::auth {

// How the wait for the browser ended.
struct CallbackResult {
  enum class Kind { kToken, kError, kTimeout, kInterrupted };
  Kind kind;
  std::string text;  // the token, or the error text for the console
};

// The one-shot hand-over between the callback's request threads and the
// login handler. The first request to /callback (any method but HEAD, which
// only gets the page) that carries a result ends the wait; later ones change
// nothing. A token's page waits for the login's verdict (Settle): the browser
// says "Logged In!" only once the portal has confirmed the token.
class CallbackWaiter {
 public:
  // How long a token's page waits for the verdict: the token check's own
  // limit and a little for storing the login.
  explicit CallbackWaiter(std::chrono::milliseconds verdict_limit) : verdict_limit_(verdict_limit) {}

  // Answers one request: the success or failure page for /callback, 404 for
  // every other path. Thread-safe. The page for the accepted token (and for
  // the same token sent again) waits for Settle, at most the verdict limit;
  // every other page is answered at once.
  net::HttpResponse Handle(const net::HttpRequest& request);

  // Waits until a result has arrived, `limit` has passed, or `cancel` is
  // raised (kInterrupted), whichever comes first.
  CallbackResult Wait(std::chrono::milliseconds limit, std::stop_token cancel);

  // The login's verdict on the accepted token: none for success, else the
  // reason shown on the failure page. The first call stands.
  void Settle(std::optional<std::string> failure);

 private:
  // Takes `result` when it is the first; returns whether the page of this
  // request waits for the verdict.
  bool Offer(const CallbackResult& result);
  net::HttpResponse AwaitVerdict();

  const std::chrono::milliseconds verdict_limit_;
  std::mutex mu_;
  std::condition_variable_any arrived_;
  std::optional<CallbackResult> result_;
  std::optional<std::optional<std::string>> verdict_;  // set by Settle
};

// The callback server: a CallbackWaiter served on 127.0.0.1 and ::1 on one
// port that is free on both. Closing it sends the answers in flight first.
class CallbackServer {
 public:
  // Starts listening; a token's page waits up to `verdict_limit` for the
  // verdict. Errors come from the HTTP server ("could not listen…", or the
  // on-demand library's).
  static base::Result<std::unique_ptr<CallbackServer>> Start(std::chrono::milliseconds verdict_limit);
  ~CallbackServer() { Close(); }
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  // "http://localhost:PORT/callback".
  std::string URL() const;
  uint16_t port() const { return server_->port(); }
  CallbackWaiter& waiter() { return *waiter_; }

  // Stops the server once every request in flight has been answered; a page
  // still waiting for the verdict gets the failure page (a way out of the
  // login that did not settle it).
  void Close() {
    waiter_->Settle("The login did not finish; see the terminal.");
    server_->Stop();
  }

 private:
  CallbackServer(std::shared_ptr<CallbackWaiter> waiter, std::unique_ptr<net::HttpServer> server)
      : waiter_(std::move(waiter)), server_(std::move(server)) {}
  std::shared_ptr<CallbackWaiter> waiter_;
  std::unique_ptr<net::HttpServer> server_;
};

// `s` escaped as a URL query value: letters, digits and "-_.~" stay, a space
// becomes "+", every other byte "%XX" with upper-case hex digits.
std::string QueryEscape(std::string_view s);

// The portal's login page for `callback`: portal + "/api/auth/cli-login?callback=…",
// the portal used exactly as given.
std::string LoginURL(std::string_view portal, std::string_view callback);

// The two callback pages.
std::string SuccessPage();
std::string FailurePage(std::string_view message);

}  // namespace norvane::auth
