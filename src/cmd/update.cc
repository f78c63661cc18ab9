// `norvane update`: asks the npm registry for the tool's latest version and,
// when it differs from this one, reinstalls the tool through go, bun or npm.
#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cmd/handlers.h"
#include "cmd/settings.h"
#include "sys/http_client.h"
#include "sys/json.h"
#include "sys/process.h"
#include "sys/safe_text.h"
#include "sys/signals.h"
#include "ui/style.h"

namespace norvane::cmd {

namespace {

constexpr std::string_view kPackage = "@norvane-space/cli";

// How long `npm config get registry` may take before it is ended.
constexpr auto kNpmConfigLimit = std::chrono::seconds(5);

// The registry's answer; only "version" is read.
struct npmVersionResponse {
  std::string Version;
};

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

// npm's own registry setting: `npm config get registry`, ended after 5 s.
// "" when npm is missing, fails, is too slow or has no answer.
std::string npmConfigRegistry() {
  if (!sys::LookPath("npm")) return "";
  auto child = sys::Process("npm")
                   .Args({"config", "get", "registry"})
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
    if (!cv.wait_for(lock, kNpmConfigLimit, [&] { return done; })) child->Kill();
  });
  sys::Finished f = child->Wait();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_one();
  watchdog.join();
  if (!f.ok()) return "";
  std::string answer(TrimSpace(f.out));
  return answer == "undefined" || answer == "null" ? "" : answer;
}

// The registry to ask, the way npm users expect: npm's environment setting,
// then npm's configuration, then the address built into the tool.
std::string RegistryBase() {
  for (const char* name : {"npm_config_registry", "NPM_CONFIG_REGISTRY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && !TrimSpace(value).empty()) return std::string(TrimSpace(value));
  }
  if (std::string configured = npmConfigRegistry(); !configured.empty()) return configured;
  return std::string(kDefaultRegistry);
}

bool IsLoopback(std::string host) {
  for (char& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (host == "localhost") return true;
  unsigned char addr[16];
  if (::inet_pton(AF_INET, host.c_str(), addr) == 1) return addr[0] == 127;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

// The address of the version document under `base`. Error when `base` is not
// an http(s) address, or uses plain http for anything but a loopback address.
sys::Result<std::string> LatestURL(std::string_view base) {
  std::string lower(base.substr(0, 8));
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const bool https = lower.starts_with("https://");
  const bool http = lower.starts_with("http://");
  if (!https && !http) {
    // Credentials in the address are never repeated in a message.
    if (base.find('@') != std::string_view::npos) return sys::Fail("the registry address is not an http(s) URL");
    return sys::Failf("the registry address \"{}\" is not an http(s) URL", base);
  }
  std::string_view rest = base.substr(https ? 8 : 7);
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return sys::Fail("the registry address must not carry a query or a fragment");
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  const size_t at = authority.rfind('@');
  std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host = hostport;
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return sys::Fail("the registry address has no host");
  if (http && !IsLoopback(std::string(host))) {
    return sys::Failf("plain http is allowed only for a loopback registry, not http://{} — use https", hostport);
  }
  while (path.ends_with('/')) path.remove_suffix(1);
  return fmt::format("{}{}{}/{}/latest", base.substr(0, https ? 8 : 7), authority, path, kPackage);
}

// Decodes the registry's answer. Errors as the JSON reader's.
sys::Result<npmVersionResponse> DecodeVersion(std::string_view body) {
  auto tokens = sys::json::Tokenize(body);
  if (!tokens) return sys::Unexpected(tokens.error());
  sys::json::Decoder d(std::move(*tokens));
  npmVersionResponse r;
  if (!d.TakeNull()) {
    d.Object("npmVersionResponse", [&](std::string_view key) {
      constexpr std::string_view kNames[] = {"version"};
      if (sys::json::MatchField(key, kNames) == 0) return d.String(r.Version);
      d.Skip();
    });
  }
  if (d.error()) return sys::Unexpected(*d.error());
  return r;
}

// One way of reinstalling the tool.
struct Channel {
  std::string_view info;
  std::string program;
  std::vector<std::string> args;
};

// go when the tool on PATH lies under a go/bin folder, else bun when it is
// on PATH, else npm.
Channel ChooseChannel() {
  auto self = sys::LookPath("norvane");
  if (self && self->find("go/bin") != std::string::npos) {
    return {"Updating via go install...", "go", {"install", fmt::format("{}@latest", kGoModule)}};
  }
  const std::string latest = fmt::format("{}@latest", kPackage);
  if (auto bun = sys::LookPath("bun"); bun && !bun->empty()) {
    return {"Updating via bun...", "bun", {"install", "-g", latest}};
  }
  return {"Updating via npm...", "npm", {"install", "-g", latest}};
}

}  // namespace

Outcome RunUpdate(const Command&, const Args&) {
  ui::Info(fmt::format("Current version: {}", kVersion));
  ui::Info("Checking for updates...");

  // ctrl+c ends the request or the package manager's whole group, and the
  // update with its error line.
  sys::InterruptForwarding forwarding;
  auto url = LatestURL(RegistryBase());
  if (!url) return Stop("Failed to check for updates: " + url.error().message());
  sys::ClientRequest request{.url = *url};
  request.connect_timeout = std::chrono::seconds(10);
  request.total_timeout = std::chrono::seconds(60);
  // A version document is small; a huge answer is not one.
  request.max_response = size_t{1} << 20;
  request.cancelled = [] { return sys::InterruptSignal() != 0; };
  // An https registry may not send the request on over plain http.
  request.https_only = url->starts_with("https://");
  auto response = sys::SendHttp(request);
  if (!response) return Stop("Failed to check for updates: " + response.error().message());

  auto latest = DecodeVersion(response->body);
  if (!latest) return Stop("Failed to parse version info: " + latest.error().message());
  if (latest->Version == kVersion) {
    ui::Success("Already up to date!");
    return Exit::kOk;
  }
  ui::Info(fmt::format("New version available: {} → {}", kVersion, sys::TerminalSafe(latest->Version)));

  Channel channel = ChooseChannel();
  ui::Info(channel.info);
  sys::Finished done = sys::Process(channel.program).Args(channel.args).OwnGroup().Run();
  if (!done.ok()) return Stop("Update failed: " + done.status.error().message());
  ui::Success(fmt::format("Updated to {}!", sys::TerminalSafe(latest->Version)));
  return Exit::kOk;
}

}  // namespace norvane::cmd
