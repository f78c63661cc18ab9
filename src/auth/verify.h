// The portal's check of a token.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "auth/credentials.h"
#include "base/error.h"

namespace norvane::auth {

// The longest a token check may take, connection included.
inline constexpr int kVerifySeconds = 30;

// Asks the portal who owns `token`: GET portal + "/api/auth/cli-verify" with
// "Authorization: Bearer <token>". Returns the answer's user, none when it
// names none. No redirect is followed. Errors: a token that is not a
// UsableToken (nothing sent), the HTTP client's own message (no connection,
// the time limit, "interrupted" once `stop` is raised), "the portal
// answered 307 with a redirect to <target>" for a 3xx, "server returned 401: <the
// body without surrounding white space>" for any status but 200, or the
// decoding error of a 200 answer that is not the expected JSON.
base::Result<std::optional<User>> VerifyToken(std::string_view portal, std::string_view token,
                                             std::stop_token stop = {});

// Where a portal (or a proxy) listens, as read from its address.
struct PortalAddress {
  bool https = false;
  std::string host;  // a name or an IP address, without brackets
  uint16_t port = 0;  // the address's port, else 443 or 80
};

// Reads a portal address: "http://" or "https://" (any case), optional
// credentials, a host and an optional port. The error names the address:
// `The portal address "x" is not an http:// or https:// URL with a host`.
base::Result<PortalAddress> ParsePortal(std::string_view portal);

// How long the portal's host and port have to take a TCP connection.
inline constexpr auto kReachLimit = std::chrono::seconds(5);

// Whether a TCP connection to the portal (or to the proxy the environment
// names for it, http(s)_proxy / all_proxy outside no_proxy) opens within
// `limit`; nothing is sent. Errors: "Cannot reach the portal at HOST:PORT:
// connection refused", "… no answer within 5 s", a name that does not resolve.
base::Status ReachPortal(const PortalAddress& portal, std::chrono::milliseconds limit = kReachLimit);

}  // namespace norvane::auth
