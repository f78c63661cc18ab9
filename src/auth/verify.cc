#include "auth/verify.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "base/text.h"
#include "net/http_client.h"
#include "net/proxy.h"
#include "net/tcp.h"
#include "net/url.h"

namespace norvane::auth {

namespace {

// The answer is a small JSON object; a portal error page is shown as text.
constexpr size_t kAnswerLimit = size_t{1} << 20;

// The proxy the HTTP client would use for `portal`, if any.
std::optional<PortalAddress> ProxyFor(const PortalAddress& portal) {
  std::string proxy = net::EnvironmentProxy(portal.https, portal.host);
  if (proxy.empty()) return std::nullopt;
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  auto parsed = ParsePortal(proxy);
  if (!parsed) return std::nullopt;
  // A proxy without a port listens on 1080, as the client takes it.
  if (proxy.find(':', proxy.find("://") + 3) == std::string::npos) parsed->port = net::kDefaultProxyPort;
  return *parsed;
}

}  // namespace

base::Result<PortalAddress> ParsePortal(std::string_view portal) {
  auto url = net::ParseHttpUrl(portal);
  std::optional<std::string_view> host = url ? url->HostName() : std::nullopt;
  std::optional<uint16_t> port = url ? url->PortNumber() : std::nullopt;
  if (!host || host->empty() || !port) {
    return base::Failf("The portal address \"{}\" is not an http:// or https:// URL with a host", portal);
  }
  return PortalAddress{.https = url->https, .host = std::string(*host), .port = *port};
}

base::Status ReachPortal(const PortalAddress& portal, std::chrono::milliseconds limit) {
  const std::optional<PortalAddress> proxy = ProxyFor(portal);
  const PortalAddress& target = proxy ? *proxy : portal;
  const std::string shown = target.host.find(':') != std::string::npos
                                ? fmt::format("[{}]:{}", target.host, target.port)
                                : fmt::format("{}:{}", target.host, target.port);
  const std::string what =
      proxy ? fmt::format("the proxy {} for the portal", shown) : fmt::format("the portal at {}", shown);
  const auto deadline = std::chrono::steady_clock::now() + limit;

  auto reached = net::ProbeTcp(target.host, target.port, deadline);
  if (!reached) return base::Failf("Cannot reach {}: {}", what, reached.error().message());
  if (*reached) return {};
  return base::Failf("Cannot reach {}: no answer within {} s", what,
                    std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

base::Result<std::optional<User>> VerifyToken(std::string_view portal, std::string_view token,
                                             std::stop_token stop) {
  if (!UsableToken(token)) return base::Fail("the token holds a character no token has");
  net::ClientRequest request{
      .method = "GET",
      .url = fmt::format("{}/api/auth/cli-verify", portal),
      .headers = {{"Authorization", fmt::format("Bearer {}", token)}},
      .total_timeout = std::chrono::seconds(kVerifySeconds),
      .max_response = kAnswerLimit,
      .stop = std::move(stop),
      // Only the portal itself may name the token's owner: whatever another
      // origin answers at the end of a redirect is no confirmation.
      .follow_redirects = false,
  };
  auto answer = net::SendHttp(request);
  if (!answer) return base::Unexpected(answer.error());
  if (answer->status >= 300 && answer->status < 400) {
    if (answer->location.empty()) {
      return base::Failf("the portal answered {} with a redirect and no target", answer->status);
    }
    return base::Failf("the portal answered {} with a redirect to {}", answer->status, answer->location);
  }
  if (answer->status != 200) return base::Failf("server returned {}: {}", answer->status, base::TrimSpace(answer->body));
  return DecodeVerifyAnswer(answer->body);
}

}  // namespace norvane::auth
