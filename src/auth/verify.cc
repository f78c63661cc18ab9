#include "auth/verify.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>

#include "sys/http_client.h"
#include "sys/net.h"

namespace norvane::auth {

namespace {

// The answer is a small JSON object; a portal error page is shown as text.
constexpr size_t kAnswerLimit = size_t{1} << 20;

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// The first non-empty of the named environment variables, "" when none.
std::string FirstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && !TrimSpace(value).empty()) return std::string(TrimSpace(value));
  }
  return "";
}

// Whether no_proxy exempts `host`: "*", the host itself, or a domain it lies in.
bool Exempt(std::string_view host) {
  const std::string list = Lower(FirstSet({"no_proxy", "NO_PROXY"}));
  const std::string name = Lower(host);
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = std::min(list.find(',', start), list.size());
    std::string_view entry = TrimSpace(std::string_view(list).substr(start, end - start));
    while (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry == "*" || (!entry.empty() && (name == entry || (name.size() > entry.size() && name.ends_with(entry) &&
                                                                name[name.size() - entry.size() - 1] == '.')))) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// The proxy the HTTP client would use for `portal`, if any.
std::optional<PortalAddress> ProxyFor(const PortalAddress& portal) {
  std::string proxy = portal.https ? FirstSet({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                                   : FirstSet({"http_proxy", "all_proxy", "ALL_PROXY"});
  if (proxy.empty() || Exempt(portal.host)) return std::nullopt;
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  auto parsed = ParsePortal(proxy);
  if (!parsed) return std::nullopt;
  // A proxy without a port listens on 1080, as the client takes it.
  if (proxy.find(':', proxy.find("://") + 3) == std::string::npos) parsed->port = 1080;
  return *parsed;
}

}  // namespace

sys::Result<PortalAddress> ParsePortal(std::string_view portal) {
  auto refuse = [&] {
    return sys::Failf("The portal address \"{}\" is not an http:// or https:// URL with a host", portal);
  };
  const std::string lower = Lower(portal.substr(0, 8));
  PortalAddress out;
  out.https = lower.starts_with("https://");
  if (!out.https && !lower.starts_with("http://")) return refuse();
  std::string_view rest = portal.substr(out.https ? 8 : 7);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  if (authority.starts_with('[')) {
    size_t bracket = authority.find(']');
    if (bracket == std::string_view::npos) return refuse();
    out.host = std::string(authority.substr(1, bracket - 1));
    std::string_view after = authority.substr(bracket + 1);
    if (!after.empty() && !after.starts_with(':')) return refuse();
    if (!after.empty()) port = after.substr(1);
  } else {
    size_t colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return refuse();
  out.port = out.https ? 443 : 80;
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return refuse();
    out.port = static_cast<uint16_t>(value);
  }
  return out;
}

sys::Status ReachPortal(const PortalAddress& portal, std::chrono::milliseconds limit) {
  const std::optional<PortalAddress> proxy = ProxyFor(portal);
  const PortalAddress& target = proxy ? *proxy : portal;
  const std::string shown = target.host.find(':') != std::string::npos
                                ? fmt::format("[{}]:{}", target.host, target.port)
                                : fmt::format("{}:{}", target.host, target.port);
  const std::string what =
      proxy ? fmt::format("the proxy {} for the portal", shown) : fmt::format("the portal at {}", shown);
  const auto deadline = std::chrono::steady_clock::now() + limit;

  auto reached = sys::ProbeTcp(target.host, target.port, deadline);
  if (!reached) return sys::Failf("Cannot reach {}: {}", what, reached.error().message());
  if (*reached) return {};
  return sys::Failf("Cannot reach {}: no answer within {} s", what,
                    std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

sys::Result<std::optional<User>> VerifyToken(std::string_view portal, std::string_view token,
                                             const std::function<bool()>& cancelled) {
  sys::ClientRequest request{
      .method = "GET",
      .url = fmt::format("{}/api/auth/cli-verify", portal),
      .headers = {{"Authorization", fmt::format("Bearer {}", token)}},
      .total_timeout = std::chrono::seconds(kVerifySeconds),
      .max_response = kAnswerLimit,
      .cancelled = cancelled,
  };
  auto answer = sys::SendHttp(request);
  if (!answer) return sys::Unexpected(answer.error());
  if (answer->status != 200) return sys::Failf("server returned {}: {}", answer->status, TrimSpace(answer->body));
  return DecodeVerifyAnswer(answer->body);
}

}  // namespace norvane::auth
