#include "net/url.h"

#include <charconv>

#include "base/text.h"
#include "net/tcp.h"

namespace norvane::net {

std::optional<std::string_view> HttpUrl::HostName() const {
  if (!host.starts_with('[')) return host;
  if (!host.ends_with(']')) return std::nullopt;
  // Whatever follows "]" must be the port's ":".
  std::string_view after = hostport.substr(host.size());
  if (!after.empty() && !after.starts_with(':')) return std::nullopt;
  return host.substr(1, host.size() - 2);
}

std::optional<uint16_t> HttpUrl::PortNumber() const {
  if (port.empty()) return https ? 443 : 80;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

tl::expected<HttpUrl, UrlProblem> ParseHttpUrl(std::string_view url) {
  const std::string prefix = base::AsciiLower(url.substr(0, 8));
  HttpUrl u;
  u.https = prefix.starts_with("https://");
  if (!u.https && !prefix.starts_with("http://")) return tl::unexpected(UrlProblem::kNotHttp);
  u.scheme = url.substr(0, u.https ? 8 : 7);
  std::string_view rest = url.substr(u.scheme.size());
  const size_t end = rest.find_first_of("/?#");
  u.authority = rest.substr(0, end);
  u.path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  const size_t at = u.authority.rfind('@');
  u.hostport = at == std::string_view::npos ? u.authority : u.authority.substr(at + 1);
  if (u.hostport.starts_with('[')) {
    const size_t close = u.hostport.find(']');
    u.host = close == std::string_view::npos ? u.hostport : u.hostport.substr(0, close + 1);
  } else {
    u.host = u.hostport.substr(0, u.hostport.find(':'));
  }
  std::string_view after = u.hostport.substr(u.host.size());
  if (after.starts_with(':')) u.port = after.substr(1);
  if (u.host.empty()) return tl::unexpected(UrlProblem::kNoHost);
  return u;
}

std::string JoinUrl(const HttpUrl& base, std::string_view tail) {
  std::string_view path = base.path;
  while (path.ends_with('/')) path.remove_suffix(1);
  std::string out;
  out.reserve(base.scheme.size() + base.authority.size() + path.size() + 1 + tail.size());
  out.append(base.scheme).append(base.authority).append(path).append("/").append(tail);
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  std::string name = base::AsciiLower(host);
  return name == "localhost" || IsLoopbackAddress(name);
}

}  // namespace norvane::net
