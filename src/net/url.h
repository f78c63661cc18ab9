// http(s) addresses taken apart and put together, by one set of rules for
// the portal, the registry and their redirects. Pure: no lookups, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace norvane::net {

// An http(s) address split into views of the text it was read from (which
// must outlive it). Nothing is decoded or lowered.
struct HttpUrl {
  bool https = false;
  std::string_view scheme;     // "http://" or "https://" as written, any case
  std::string_view authority;  // credentials, host and port
  std::string_view hostport;   // the authority without its credentials
  std::string_view host;       // as written: an IPv6 address keeps its brackets
  std::string_view port;       // the text after the host's ":"; "" when none
  std::string_view path;       // from the first "/", "?" or "#" on; may be ""

  // The host without brackets; none when a "[" is not closed or its "]" is
  // followed by anything but ":port".
  std::optional<std::string_view> HostName() const;

  // The written port (1–65535), else 443 for https and 80 for http; none when
  // the written port is not such a number.
  std::optional<uint16_t> PortNumber() const;
};

// Why a text is no http(s) address.
enum class UrlProblem {
  kNotHttp,  // no "http://" or "https://" prefix
  kNoHost,   // nothing between the prefix (or the credentials) and the port or path
};

// Splits `url`: "http://" or "https://" (any case), optional credentials
// before the last "@", a host (a bracketed IPv6 address or a name up to the
// first ":"), an optional port, then the path with its query and fragment.
tl::expected<HttpUrl, UrlProblem> ParseHttpUrl(std::string_view url);

// `base` without its trailing "/"s, then "/" and `tail`: the address of a
// document below a base address. `base`'s query or fragment, if any, would
// end up in the middle; callers refuse such a base first.
std::string JoinUrl(const HttpUrl& base, std::string_view tail);

// Whether `host` (as written in an address, brackets and all) names this
// machine: "localhost" in any case, 127.0.0.0/8, or [::1].
bool IsLoopbackHost(std::string_view host);

}  // namespace norvane::net
