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
#include <string>
#include <string_view>

#include "sys/error.h"
#include "sys/http_server.h"

namespace norvane::auth {

// How the wait for the browser ended.
struct CallbackResult {
  enum class Kind { kToken, kError, kTimeout, kInterrupted };
  Kind kind;
  std::string text;  // the token, or the error text for the console
};

// The one-shot hand-over between the callback's request threads and the
// login handler. The first GET of /callback that carries a result ends the
// wait; later ones still get their page but change nothing, so no request
// ever waits for room.
class CallbackWaiter {
 public:
  // Answers one request: the success or failure page for /callback, 404 for
  // every other path. Thread-safe; never blocks.
  sys::HttpResponse Handle(const sys::HttpRequest& request);

  // Waits until a result has arrived, `limit` has passed, or `cancelled`
  // (polled a few times a second) returns true.
  CallbackResult Wait(std::chrono::milliseconds limit, const std::function<bool()>& cancelled);

 private:
  void Offer(CallbackResult result);

  std::mutex mu_;
  std::condition_variable arrived_;
  std::optional<CallbackResult> result_;
};

// The callback server: a CallbackWaiter served on 127.0.0.1 and ::1 on one
// port that is free on both. Closing it sends the answers in flight first.
class CallbackServer {
 public:
  // Starts listening. Errors come from the HTTP server ("could not listen…",
  // or the on-demand library's).
  static sys::Result<std::unique_ptr<CallbackServer>> Start();

  // "http://localhost:PORT/callback".
  std::string URL() const;
  uint16_t port() const { return server_->port(); }
  CallbackWaiter& waiter() { return *waiter_; }

  // Stops the server once every request in flight has been answered.
  void Close() { server_->Stop(); }

 private:
  CallbackServer(std::shared_ptr<CallbackWaiter> waiter, std::unique_ptr<sys::HttpServer> server)
      : waiter_(std::move(waiter)), server_(std::move(server)) {}
  std::shared_ptr<CallbackWaiter> waiter_;
  std::unique_ptr<sys::HttpServer> server_;
};

// `s` escaped as a URL query value: letters, digits and "-_.~" stay, a space
// becomes "+", every other byte "%XX" with upper-case hex digits.
std::string QueryEscape(std::string_view s);

// The portal's login page for `callback`: portal + "/api/auth/cli-login?callback=…",
// the portal used exactly as given.
std::string LoginURL(std::string_view portal, std::string_view callback);

// `s` with &, <, >, " and ' replaced by character references.
std::string EscapeHTML(std::string_view s);

// The two callback pages.
std::string SuccessPage();
std::string FailurePage(std::string_view message);

}  // namespace norvane::auth
