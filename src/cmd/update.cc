// `norvane update`: asks the npm registry for the tool's latest version and,
// when it differs from this one, reinstalls the tool through go, bun or npm.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "base/safe_text.h"
#include "base/text.h"
#include "cmd/handlers.h"
#include "json/fields.h"
#include "net/http_client.h"
#include "net/url.h"
#include "settings/settings.h"
#include "sys/env.h"
#include "sys/fs.h"
#include "sys/heavy.h"
#include "sys/process.h"
#include "sys/signals.h"
#include "ui/output.h"

namespace norvane::cmd {

namespace {

constexpr std::string_view kPackage = "@norvane-space/cli";

// How long `npm config get registry` or `go env` may take before it is ended.
constexpr auto kChildLimit = std::chrono::seconds(5);

// Redirects the version request may take.
constexpr int kMaxRedirects = 10;

// The registry's answer; only "version" is read.
struct NpmVersionResponse {
  std::string Version;
};
auto FieldsOf(const NpmVersionResponse*) { return std::tuple{json::F("version", &NpmVersionResponse::Version)}; }

// The standard output of `program args`, ended (its whole group) after 5 s.
// "" when the program is missing, fails or is too slow.
std::string CaptureWithLimit(const std::string& program, std::vector<std::string> args) {
  if (!sys::LookPath(program)) return "";
  auto child = sys::Process(program)
                   .Args(std::move(args))
                   .Stdout(sys::Stream::kCapture)
                   .Stderr(sys::Stream::kDiscard)
                   .OwnGroup()
                   .Start();
  if (!child) return "";
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::jthread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kChildLimit, [&] { return done; })) child->Kill();
  });
  sys::Finished f = child->Wait();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_one();
  watchdog.join();
  return f.ok() ? f.out : "";
}

// npm's setting `key`: `npm config get <key>`; "" when there is none.
std::string NpmConfig(const std::string& key) {
  std::string answer(base::TrimSpace(CaptureWithLimit("npm", {"config", "get", key})));
  return answer == "undefined" || answer == "null" ? "" : answer;
}

// The registry to ask, the way npm resolves it for the tool's scoped package:
// the scope's registry (npm's environment setting, then its configuration),
// then the plain registry the same two ways, then the address built into the
// tool. npm lets the scope's setting win wherever either is written.
std::string RegistryBase(const Context& ctx) {
  auto lookup = [&ctx](const char* name) { return ctx.Getenv(name); };
  const std::string scope_key = fmt::format("{}:registry", kPackage.substr(0, kPackage.find('/')));
  const std::string scope_env = "npm_config_" + scope_key;
  const std::string scope_env_upper = "NPM_CONFIG_" + scope_key;
  if (std::string set = sys::FirstSetEnv({scope_env.c_str(), scope_env_upper.c_str()}, lookup); !set.empty()) {
    return set;
  }
  if (std::string configured = NpmConfig(scope_key); !configured.empty()) return configured;
  if (std::string set = sys::FirstSetEnv({"npm_config_registry", "NPM_CONFIG_REGISTRY"}, lookup); !set.empty()) {
    return set;
  }
  if (std::string configured = NpmConfig("registry"); !configured.empty()) return configured;
  return std::string(kDefaultRegistry);
}

// `url` as a message shows it: without credentials, safe for the terminal.
std::string ShownAddress(std::string_view url) {
  auto a = net::ParseHttpUrl(url);
  if (!a) return "the registry";
  return base::TerminalSafe(fmt::format("{}{}{}", a->scheme, a->hostport, a->path));
}

// Takes `url` apart and applies the transport rule: http(s) only, a host, and
// plain http only to a loopback address. `what` names the address in errors.
base::Result<net::HttpUrl> CheckAddress(std::string_view url, std::string_view what) {
  auto a = net::ParseHttpUrl(url);
  if (!a && a.error() == net::UrlProblem::kNotHttp) {
    // Credentials in the address are never repeated in a message.
    if (url.find('@') != std::string_view::npos) return base::Failf("{} is not an http(s) URL", what);
    return base::Failf("{} \"{}\" is not an http(s) URL", what, base::TerminalSafe(url));
  }
  if (!a) return base::Failf("{} has no host", what);
  if (!a->https && !net::IsLoopbackHost(a->host)) {
    return base::Failf("plain http is allowed only for a loopback registry, not http://{} — use https",
                      base::TerminalSafe(a->hostport));
  }
  return *a;
}

// The address of the version document under `base`. Error when `base` is not
// an http(s) address, or uses plain http for anything but a loopback address.
base::Result<std::string> LatestURL(std::string_view base) {
  auto a = CheckAddress(base, "the registry address");
  if (!a) return base::Unexpected(a.error());
  if (a->path.find_first_of("?#") != std::string_view::npos) {
    return base::Fail("the registry address must not carry a query or a fragment");
  }
  return net::JoinUrl(*a, fmt::format("{}/latest", kPackage));
}

// Sends the version request, following redirects one hop at a time so that
// every hop keeps the transport rule: never from https down to http, and
// plain http only to a loopback address. `request.url` ends as the address
// last asked.
base::Result<net::ClientResponse> FetchLatest(net::ClientRequest& request) {
  request.follow_redirects = false;
  const bool https = request.url.starts_with("https://");
  for (int hop = 0;; ++hop) {
    auto response = net::SendHttp(request);
    if (!response || response->status < 300 || response->status > 399 || response->location.empty()) {
      return response;
    }
    if (hop == kMaxRedirects) return base::Failf("more than {} redirects", kMaxRedirects);
    auto next = CheckAddress(response->location, "the registry's redirect");
    if (!next) return base::Unexpected(next.error());
    if (https && !next->https) return base::Fail("the registry redirected from https to plain http");
    request.url = response->location;
  }
}

// Decodes the registry's answer. Errors as the JSON reader's.
base::Result<NpmVersionResponse> DecodeVersion(std::string_view body) {
  return json::DecodeRecord<NpmVersionResponse>(body, "npmVersionResponse");
}

// One way of reinstalling the tool.
struct Channel {
  std::string_view info;
  std::string program;
  std::vector<std::string> args;
};

// Go's bin folder, where `go install` puts the tool. "" without go.
std::string GoBinDir() { return GoBinFromEnv(CaptureWithLimit("go", {"env", "GOBIN", "GOPATH"})); }

// Whether this running executable was installed by `go install`: its real
// path lies inside Go's bin folder (a path that merely contains "go/bin"
// does not count).
bool InstalledByGo() {
  const std::string self = sys::ExecutablePath();
  if (self.empty()) return false;
  const std::string dir = GoBinDir();
  if (dir.empty()) return false;
  const std::string bin = sys::RealPath(dir);
  return !bin.empty() && self.starts_with(bin == "/" ? bin : bin + "/");
}

// go when this executable lies in Go's bin folder, else bun when it is on
// PATH, else npm.
Channel ChooseChannel() {
  if (InstalledByGo()) {
    return {"Updating via go install...", "go", {"install", fmt::format("{}@latest", kGoModule)}};
  }
  const std::string latest = fmt::format("{}@latest", kPackage);
  if (auto bun = sys::LookPath("bun"); bun && !bun->empty()) {
    return {"Updating via bun...", "bun", {"install", "-g", latest}};
  }
  return {"Updating via npm...", "npm", {"install", "-g", latest}};
}

}  // namespace

std::string GoBinFromEnv(std::string_view go_env, sys::DesktopRules rules) {
  size_t line = go_env.find('\n');
  std::string_view gobin = base::TrimSpace(go_env.substr(0, line));
  if (!gobin.empty()) return std::string(gobin);
  if (line == std::string_view::npos) return "";
  std::string_view gopath = base::TrimSpace(go_env.substr(line + 1));
  gopath = gopath.substr(0, gopath.find(sys::ListSeparator(rules)));
  return gopath.empty() ? "" : fmt::format("{}/bin", gopath);
}

Outcome RunUpdate(const Context& ctx, const Command&, const Args&) {
  ctx.out.Info(fmt::format("Current version: {}", kVersion));
  ctx.out.Info("Checking for updates...");

  // ctrl+c ends the request or the package manager's whole group, and the
  // update with its error line.
  sys::InterruptForwarding forwarding;
  auto url = LatestURL(RegistryBase(ctx));
  if (!url) return ReportError(ctx, "Failed to check for updates: " + url.error().message());
  net::ClientRequest request{.url = *url};
  request.connect_timeout = std::chrono::seconds(10);
  request.total_timeout = std::chrono::seconds(60);
  // A version document is small; a huge answer is not one.
  request.max_response = size_t{1} << 20;
  request.stop = sys::InterruptToken();
  // An https registry may not send the request on over plain http.
  request.https_only = url->starts_with("https://");
  auto response = FetchLatest(request);
  if (!response) return ReportError(ctx, "Failed to check for updates: " + response.error().message());
  // A 404 page or a 500 may well be JSON; only a success carries a version.
  if (response->status < 200 || response->status > 299) {
    return ReportError(ctx, fmt::format("Failed to check for updates: the registry answered {} for {}",
                                        response->status, ShownAddress(request.url)));
  }

  auto latest = DecodeVersion(response->body);
  if (!latest) return ReportError(ctx, "Failed to parse version info: " + latest.error().message());
  if (latest->Version == kVersion) {
    ctx.out.Success("Already up to date!");
    return Exit::kOk;
  }
  ctx.out.Info(fmt::format("New version available: {} → {}", kVersion, base::TerminalSafe(latest->Version)));

  Channel channel = ChooseChannel();
  ctx.out.Info(channel.info);
  sys::Finished done = sys::Process(channel.program).Args(channel.args).OwnGroup().Run();
  if (!done.ok()) return ReportError(ctx, "Update failed: " + done.status.error().message());
  ctx.out.Success(fmt::format("Updated to {}!", base::TerminalSafe(latest->Version)));
  return Exit::kOk;
}

}  // namespace norvane::cmd
