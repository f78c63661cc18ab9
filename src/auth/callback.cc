#include "auth/callback.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "auth/credentials.h"
#include "base/text.h"
#include "net/url.h"
#include "sys/terminal.h"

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
  auto [result, failure] = Classify(request.Query("error"), request.Query("token"));
  // Any method hands the result over (a portal may post its form back);
  // only a HEAD, which a link preview or a prefetch sends, does not.
  if (request.method == "HEAD") return Html("");
  const bool awaits = Offer(result);
  if (result.kind != CallbackResult::Kind::kToken) return Html(FailurePage(failure));
  if (!awaits) return Html(FailurePage("Another login result has already been received."));
  return AwaitVerdict();
}

std::pair<CallbackResult, std::string> CallbackWaiter::Classify(const std::string& error, const std::string& token) {
  if (!error.empty()) return {{CallbackResult::Kind::kError, error}, error};
  if (!token.empty() && UsableToken(token)) return {{CallbackResult::Kind::kToken, token}, ""};
  if (!token.empty()) return {{CallbackResult::Kind::kError, "invalid token received"}, "Invalid token received."};
  return {{CallbackResult::Kind::kError, "no token received"}, "No token received."};
}

std::optional<std::string> CallbackWaiter::Paste(std::string_view address) {
  address = base::TrimSpace(address);
  constexpr std::string_view kWant = "paste the whole address from the browser's address bar (…/callback?token=…)";
  // What a request line could not hold either.
  auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
  if (std::any_of(address.begin(), address.end(), control)) {
    return fmt::format("That holds control characters; {}.", kWant);
  }
  auto url = net::ParseHttpUrl(address);
  if (!url) return fmt::format("That is not an address; {}.", kWant);
  if (!net::IsLoopbackHost(url->host)) return fmt::format("That address is not on this machine; {}.", kWant);
  std::string_view rest = url->path;
  rest = rest.substr(0, rest.find('#'));
  const size_t question = rest.find('?');
  const std::string_view path = rest.substr(0, question);
  if (path != "/callback") return fmt::format("That address has another path than /callback; {}.", kWant);
  const std::string_view query = question == std::string_view::npos ? std::string_view{} : rest.substr(question + 1);
  net::HttpRequest request{.method = "GET", .path = "/callback", .query = net::ParseQuery(query)};
  auto [result, failure] = Classify(request.Query("error"), request.Query("token"));
  (void)failure;  // no page: the terminal says how it ended
  Offer(result);
  return std::nullopt;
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

struct PasteReader::State {
  sys::WakePipe wake;
  std::jthread thread;
};

base::Result<std::unique_ptr<PasteReader>> PasteReader::Start(int fd, CallbackWaiter& waiter,
                                                             std::function<void(const std::string&)> refused) {
  auto wake = sys::WakePipe::Create();
  if (!wake) return base::Unexpected(wake.error());
  auto state = std::make_unique<State>(State{.wake = std::move(*wake), .thread = {}});
  const int wake_fd = state->wake.read_fd();
  state->thread = std::jthread([fd, wake_fd, &waiter, refused = std::move(refused)] {
    std::string line;
    char buf[4096];
    for (;;) {
      const int fds[] = {fd, wake_fd};
      bool ready[] = {false, false};
      if (!sys::WaitReadable(fds, -1, ready)) return;
      if (ready[1]) return;
      if (!ready[0]) continue;  // a signal
      const std::ptrdiff_t n = sys::ReadInput(fd, buf, sizeof buf);
      if (n == 0) return;  // the input has closed
      if (n == sys::kNothingYet) continue;
      for (std::ptrdiff_t k = 0; k < n; ++k) {
        if (buf[k] != '\n' && buf[k] != '\r') {
          // An address is a few hundred bytes; a flood is cut, not kept.
          if (line.size() < 16384) line += buf[k];
          continue;
        }
        if (!base::TrimSpace(line).empty()) {
          if (auto refusal = waiter.Paste(line)) refused(*refusal);
        }
        line.clear();
      }
    }
  });
  return std::unique_ptr<PasteReader>(new PasteReader(std::move(state)));
}

PasteReader::PasteReader(std::unique_ptr<State> state) : state_(std::move(state)) {}

PasteReader::~PasteReader() {
  state_->wake.Wake();
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace norvane::auth
