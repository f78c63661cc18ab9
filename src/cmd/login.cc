// `norvane login`, `logout` and `whoami`: the browser login through a
// loopback callback, and the stored (or NORVANE_TOKEN) login.
#include <fmt/format.h>

#include <chrono>

#include "auth/browser.h"
#include "auth/callback.h"
#include "auth/credentials.h"
#include "auth/verify.h"
#include "base/safe_text.h"
#include "cmd/handlers.h"
#include "cmd/report.h"
#include "settings/settings.h"
#include "sys/signals.h"
#include "ui/output.h"
#include "ui/style.h"

namespace norvane::cmd {

namespace {

// How long the browser step may take, from "Waiting for authentication...".
constexpr auto kLoginWait = std::chrono::minutes(5);

// How long the browser's page waits for the verdict: the token check's own
// limit, and a little for storing the login.
constexpr auto kVerdictWait = std::chrono::seconds(auth::kVerifySeconds + 5);

void PrintDim(const Context& ctx, std::string_view text) { ctx.out.Print(ctx.out.Render(ui::DimStyle, text) + "\n"); }

std::string UserName(const std::optional<auth::User>& user, std::string_view fallback) {
  return user && !user->Name.empty() ? base::TerminalSafe(user->Name) : std::string(fallback);
}

// The login NORVANE_TOKEN gives in `ctx`, if any.
std::optional<auth::Credentials> TokenLogin(const Context& ctx) {
  return auth::TokenFromEnvironment(ctx.Getenv(auth::kTokenVariable), ctx.Getenv(auth::kPortalVariable));
}

}  // namespace

base::Result<auth::Credentials> ActiveLogin(const Context& ctx) {
  return auth::ActiveCredentials(ctx.Getenv(auth::kTokenVariable), ctx.Getenv(auth::kPortalVariable), ctx.home);
}

Outcome RunLogin(const Context& ctx, const Command&, const Args&) {
  if (TokenLogin(ctx)) {
    ctx.out.Info(fmt::format("{} is set — commands use that token, not a stored login.", auth::kTokenVariable));
    PrintDim(ctx, fmt::format("  Unset {} to log in through the browser.", auth::kTokenVariable));
    return Exit::kOk;
  }
  const std::string& flag = ctx.flags.login_portal;
  const std::string portal = flag.empty() ? std::string(kDefaultPortal) : flag;
  // Refused before anything starts: the address is pasted into the login
  // page's address and the token check.
  auto address = auth::ParsePortal(portal);
  if (!address) return ReportError(ctx, base::TerminalSafe(address.error().message()));

  // Any error here (no file, empty token, a corrupted or unreadable file)
  // just means that there is no login yet.
  if (auto stored = auth::LoadCredentials(ctx.home); stored && !stored->Token.empty()) {
    ctx.out.Info(fmt::format("Already logged in as {}", UserName(stored->User, "unknown")));
    PrintDim(ctx, "  Run 'norvane logout' to sign out first.");
    return Exit::kOk;
  }

  // From here on ctrl+c is noted rather than fatal, so that the wait ends
  // with an error line and the server closes; taken before the server's
  // threads start, so that they never see the signal.
  sys::InterruptForwarding forwarding;
  // A portal that cannot be reached is said at once, not after 5 minutes of
  // waiting for a browser that cannot load its page.
  if (auto reached = auth::ReachPortal(*address); !reached) {
    return ReportError(ctx, base::TerminalSafe(reached.error().message()));
  }
  auto server = auth::CallbackServer::Start(kVerdictWait);
  if (!server) return ReportError(ctx, "Failed to start local server: " + server.error().message());
  const std::string url = auth::LoginURL(portal, (*server)->URL());

  ctx.out.Info("Opening browser to log in...");
  PrintDim(ctx, "  If the browser doesn't open, visit:");
  PrintDim(ctx, "  " + url);
  ctx.out.Print("\n");
  const char* browser = ctx.Getenv("BROWSER");
  auth::OpenBrowser(url, browser != nullptr ? browser : "");
  PrintDim(ctx, "  Waiting for authentication...");

  auth::CallbackResult result = (*server)->waiter().Wait(kLoginWait, sys::InterruptToken());
  switch (result.kind) {
    case auth::CallbackResult::Kind::kTimeout: return ReportError(ctx, "Login timed out. Try again.");
    case auth::CallbackResult::Kind::kInterrupted: return ReportError(ctx, "Login interrupted.");
    case auth::CallbackResult::Kind::kError: return ReportError(ctx, "Login failed: " + base::TerminalSafe(result.text));
    case auth::CallbackResult::Kind::kToken: break;
  }

  // The browser's page waits for this verdict: "Logged In!" only once the
  // portal has confirmed the token and the login is stored.
  auth::CallbackWaiter& waiter = (*server)->waiter();
  auto user = auth::VerifyToken(portal, result.text, sys::InterruptToken());
  if (!user) {
    const std::string why = "Failed to verify token: " + user.error().message();
    waiter.Settle(why);
    return ReportError(ctx, base::TerminalSafe(why));
  }
  auth::Credentials creds{.Token = result.text, .Portal = portal, .User = *user};
  if (auto stored = auth::StoreCredentials(creds, ctx.home); !stored) {
    const std::string why = "Failed to save credentials: " + stored.error().message();
    waiter.Settle(why);
    return ReportError(ctx, why);
  }
  waiter.Settle(std::nullopt);
  ctx.out.Print("\n");
  ctx.out.Success(fmt::format("Logged in as {}", UserName(*user, "there")));
  (*server)->Close();
  return Exit::kOk;
}

Outcome RunLogout(const Context& ctx, const Command&, const Args&) {
  if (!auth::IsAuthenticated(ctx.home)) {
    ctx.out.Warn("Not logged in.");
    return Exit::kOk;
  }
  if (auto cleared = auth::ClearCredentials(ctx.home); !cleared) {
    return ReportError(ctx, "Failed to remove credentials: " + cleared.error().message());
  }
  ctx.out.Success("Logged out.");
  return Exit::kOk;
}

Outcome RunWhoami(const Context& ctx, const Command&, const Args&) {
  Report& report = *ctx.report;
  report.SetBool("loggedIn", false);
  auto creds = ActiveLogin(ctx);
  if (!creds) return ReportError(ctx, creds.error().message());
  report.SetText("portal", creds->Portal);
  sys::InterruptForwarding forwarding;
  auto user = auth::VerifyToken(creds->Portal, creds->Token, sys::InterruptToken());
  if (!user) return ReportError(ctx, "Failed to verify token: " + base::TerminalSafe(user.error().message()));
  // The portal's answer names the account; the stored user is only a fallback.
  const std::optional<auth::User>& named = *user ? *user : creds->User;
  report.SetBool("loggedIn", true);
  if (named) {
    json::Object account;
    account["id"] = JsonText(named->ID);
    account["name"] = JsonText(named->Name);
    account["email"] = JsonText(named->Email);
    report.Set("user", json::Value{std::move(account)});
  }
  std::string who = UserName(named, "unknown");
  if (named && !named->Email.empty()) who += fmt::format(" ({})", base::TerminalSafe(named->Email));
  ctx.out.Success(fmt::format("Logged in as {} on {}", who, base::TerminalSafe(creds->Portal)));
  return Exit::kOk;
}

}  // namespace norvane::cmd
