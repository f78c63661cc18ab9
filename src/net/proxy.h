// Which proxy the environment names for an http(s) request, by the rules the
// HTTP client follows on every system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace norvane::net {

// Whether no_proxy (or NO_PROXY) exempts `host` (a name or an address,
// without brackets): "*", the host itself, or a domain it lies in.
bool NoProxyExempts(std::string_view host);

// The proxy the environment names for https or plain http requests, as
// written: https_proxy / HTTPS_PROXY for https, http_proxy for plain http
// (lower case only: a web server may set HTTP_PROXY from a request header),
// then all_proxy / ALL_PROXY; "" when none is set.
std::string ProxyVariable(bool https);

// The proxy for a request to `host`: ProxyVariable, or "" when no_proxy
// exempts the host.
std::string EnvironmentProxy(bool https, std::string_view host);

// The port of a proxy address written without one.
inline constexpr uint16_t kDefaultProxyPort = 1080;

}  // namespace norvane::net
