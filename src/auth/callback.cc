#include "auth/callback.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "auth/credentials.h"
#include "base/text.h"

namespace norvane::auth {

namespace {

std::string Page(std::string_view heading, std::string_view colour, std::string_view paragraphs) {
  return fmt::format(
      "<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\"><title>Norvane</title></head>\n"
      "<body style=\"font-family: system-ui, -apple-system, 'Segoe UI', sans-serif; text-align: center; "
      "padding: 60px;\">\n<h2 style=\"color: {};\">{}</h2>\n{}</body>\n</html>\n",
      colour, heading, paragraphs);
}

net::HttpResponse Html(std::string body) {
  return net::HttpResponse{.status = 200, .content_type = "text/html", .body = std::move(body)};
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 && c < 0x80) {
      out += static_cast<char>(c);
    } else if (c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string LoginURL(std::string_view portal, std::string_view callback) {
  return fmt::format("{}/api/auth/cli-login?callback={}", portal, QueryEscape(callback));
}

std::string SuccessPage() {
  return Page("Logged In!", "#10B981", "<p>You can close this window and return to your terminal.</p>\n");
}

std::string FailurePage(std::string_view message) {
  return Page("Login Failed", "#EF4444",
              fmt::format("<p>{}</p>\n<p style=\"color: #6B7280;\">You can close this window.</p>\n", base::EscapeHtml(message)));
}

net::HttpResponse CallbackWaiter::Handle(const net::HttpRequest& request) {
  if (request.path != "/callback") {
    return net::HttpResponse{.status = 404, .body = "404 page not found\n"};
  }
  const std::string error = request.Query("error");
  const std::string token = request.Query("token");
  CallbackResult result{CallbackResult::Kind::kError, error};
  std::string failure;
  if (!error.empty()) {
    failure = error;
  } else if (!token.empty() && UsableToken(token)) {
    result = {CallbackResult::Kind::kToken, token};
  } else if (!token.empty()) {
    failure = "Invalid token received.";
    result.text = "invalid token received";
  } else {
    failure = "No token received.";
    result.text = "no token received";
  }
  // Any method hands the result over (a portal may post its form back);
  // only a HEAD, which a link preview or a prefetch sends, does not.
  if (request.method == "HEAD") return Html("");
  const bool awaits = Offer(result);
  if (result.kind != CallbackResult::Kind::kToken) return Html(FailurePage(failure));
  if (!awaits) return Html(FailurePage("Another login result has already been received."));
  return AwaitVerdict();
}

bool CallbackWaiter::Offer(const CallbackResult& result) {
  std::lock_guard lock(mu_);
  if (!result_) {  // one shot: the first result stands
    result_ = result;
    arrived_.notify_all();
    return result.kind == CallbackResult::Kind::kToken;
  }
  // The same token again (a reload of the page) waits for the same verdict.
  return result_->kind == CallbackResult::Kind::kToken && result.kind == CallbackResult::Kind::kToken &&
         result_->text == result.text;
}

net::HttpResponse CallbackWaiter::AwaitVerdict() {
  std::unique_lock lock(mu_);
  if (!arrived_.wait_for(lock, verdict_limit_, [&] { return verdict_.has_value(); })) {
    return Html(FailurePage("The login was not confirmed in time; see the terminal."));
  }
  if (*verdict_) return Html(FailurePage(**verdict_));
  return Html(SuccessPage());
}

void CallbackWaiter::Settle(std::optional<std::string> failure) {
  std::lock_guard lock(mu_);
  if (verdict_) return;
  verdict_.emplace(std::move(failure));
  arrived_.notify_all();
}

CallbackResult CallbackWaiter::Wait(std::chrono::milliseconds limit, std::stop_token cancel) {
  std::unique_lock lock(mu_);
  // A result that has arrived wins over a cancellation at the same time.
  if (arrived_.wait_for(lock, cancel, limit, [&] { return result_.has_value(); })) return *result_;
  if (cancel.stop_requested()) return {CallbackResult::Kind::kInterrupted, ""};
  return {CallbackResult::Kind::kTimeout, ""};
}

base::Result<std::unique_ptr<CallbackServer>> CallbackServer::Start(std::chrono::milliseconds verdict_limit) {
  auto waiter = std::make_shared<CallbackWaiter>(verdict_limit);
  // No request needs a body, and a browser opens only a few connections.
  net::HttpServerOptions options{.port = 0, .max_body = 4096, .max_connections = 16, .idle_timeout_seconds = 30};
  auto server = net::HttpServer::Start(options, [waiter](const net::HttpRequest& r) { return waiter->Handle(r); });
  if (!server) return base::Unexpected(server.error());
  return std::unique_ptr<CallbackServer>(new CallbackServer(std::move(waiter), std::move(*server)));
}

std::string CallbackServer::URL() const { return fmt::format("http://localhost:{}/callback", port()); }

}  // namespace norvane::auth
