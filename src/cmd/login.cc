// `norvane login`, `logout` and `whoami`: the browser login through a
// loopback callback, and the stored (or NORVANE_TOKEN) login.
#include <fmt/format.h>

#include <chrono>

#include "auth/browser.h"
#include "auth/callback.h"
#include "auth/credentials.h"
#include "auth/verify.h"
#include "cmd/handlers.h"
#include "settings/settings.h"
#include "sys/safe_text.h"
#include "sys/signals.h"
#include "ui/style.h"

namespace norvane::cmd {

namespace {

// How long the browser step may take, from "Waiting for authentication...".
constexpr auto kLoginWait = std::chrono::minutes(5);

// How long the browser's page waits for the verdict: the token check's own
// limit, and a little for storing the login.
constexpr auto kVerdictWait = std::chrono::seconds(auth::kVerifySeconds + 5);

void PrintDim(std::string_view text) { ui::Print(ui::DimStyle.Render(text) + "\n"); }

std::string UserName(const std::optional<auth::User>& user, std::string_view fallback) {
  return user && !user->Name.empty() ? sys::TerminalSafe(user->Name) : std::string(fallback);
}

}  // namespace

Outcome RunLogin(const Command&, const Args&) {
  if (auth::TokenFromEnvironment()) {
    ui::Info(fmt::format("{} is set — commands use that token, not a stored login.", auth::kTokenVariable));
    PrintDim(fmt::format("  Unset {} to log in through the browser.", auth::kTokenVariable));
    return Exit::kOk;
  }
  const std::string portal = loginPortal.empty() ? std::string(kDefaultPortal) : loginPortal;
  // Refused before anything starts: the address is pasted into the login
  // page's address and the token check.
  auto address = auth::ParsePortal(portal);
  if (!address) return Stop(sys::TerminalSafe(address.error().message()));

  // Any error here (no file, empty token, a corrupted or unreadable file)
  // just means that there is no login yet.
  if (auto stored = auth::LoadCredentials(); stored && !stored->Token.empty()) {
    ui::Info(fmt::format("Already logged in as {}", UserName(stored->User, "unknown")));
    PrintDim("  Run 'norvane logout' to sign out first.");
    return Exit::kOk;
  }

  // From here on ctrl+c is noted rather than fatal, so that the wait ends
  // with an error line and the server closes; taken before the server's
  // threads start, so that they never see the signal.
  sys::InterruptForwarding forwarding;
  // A portal that cannot be reached is said at once, not after 5 minutes of
  // waiting for a browser that cannot load its page.
  if (auto reached = auth::ReachPortal(*address); !reached) {
    return Stop(sys::TerminalSafe(reached.error().message()));
  }
  auto server = auth::CallbackServer::Start(kVerdictWait);
  if (!server) return Stop("Failed to start local server: " + server.error().message());
  const std::string url = auth::LoginURL(portal, (*server)->URL());

  ui::Info("Opening browser to log in...");
  PrintDim("  If the browser doesn't open, visit:");
  PrintDim("  " + url);
  ui::Print("\n");
  auth::OpenBrowser(url);
  PrintDim("  Waiting for authentication...");

  auth::CallbackResult result = (*server)->waiter().Wait(kLoginWait, sys::InterruptToken());
  switch (result.kind) {
    case auth::CallbackResult::Kind::kTimeout: return Stop("Login timed out. Try again.");
    case auth::CallbackResult::Kind::kInterrupted: return Stop("Login interrupted.");
    case auth::CallbackResult::Kind::kError: return Stop("Login failed: " + sys::TerminalSafe(result.text));
    case auth::CallbackResult::Kind::kToken: break;
  }

  // The browser's page waits for this verdict: "Logged In!" only once the
  // portal has confirmed the token and the login is stored.
  auth::CallbackWaiter& waiter = (*server)->waiter();
  auto user = auth::VerifyToken(portal, result.text, sys::Interrupted);
  if (!user) {
    const std::string why = "Failed to verify token: " + user.error().message();
    waiter.Settle(why);
    return Stop(sys::TerminalSafe(why));
  }
  auth::Credentials creds{.Token = result.text, .Portal = portal, .User = *user};
  if (auto stored = auth::StoreCredentials(creds); !stored) {
    const std::string why = "Failed to save credentials: " + stored.error().message();
    waiter.Settle(why);
    return Stop(why);
  }
  waiter.Settle(std::nullopt);
  ui::Print("\n");
  ui::Success(fmt::format("Logged in as {}", UserName(*user, "there")));
  (*server)->Close();
  return Exit::kOk;
}

Outcome RunLogout(const Command&, const Args&) {
  if (!auth::IsAuthenticated()) {
    ui::Warn("Not logged in.");
    return Exit::kOk;
  }
  if (auto cleared = auth::ClearCredentials(); !cleared) {
    return Stop("Failed to remove credentials: " + cleared.error().message());
  }
  ui::Success("Logged out.");
  return Exit::kOk;
}

Outcome RunWhoami(const Command&, const Args&) {
  auto creds = auth::ActiveCredentials();
  if (!creds) return Stop(creds.error().message());
  sys::InterruptForwarding forwarding;
  auto user = auth::VerifyToken(creds->Portal, creds->Token, sys::Interrupted);
  if (!user) return Stop("Failed to verify token: " + sys::TerminalSafe(user.error().message()));
  // The portal's answer names the account; the stored user is only a fallback.
  const std::optional<auth::User>& named = *user ? *user : creds->User;
  std::string who = UserName(named, "unknown");
  if (named && !named->Email.empty()) who += fmt::format(" ({})", sys::TerminalSafe(named->Email));
  ui::Success(fmt::format("Logged in as {} on {}", who, sys::TerminalSafe(creds->Portal)));
  return Exit::kOk;
}

}  // namespace norvane::cmd
