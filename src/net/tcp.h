// Name look-ups and plain TCP connections, for the checks that come before
// an HTTP request, and the loopback address rule. net/tcp.cc holds what needs
// no system call; net/posix/tcp.cc and net/win32/tcp.cc (Winsock) the rest.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace norvane::net {

// Looks `host` up and connects to its addresses in turn until one accepts,
// then closes the connection: true when one accepted before `deadline`,
// false when none answered by then. Errors carry the resolver's or the
// system's reason alone ("Name or service not known", "connection refused").
base::Result<bool> ProbeTcp(const std::string& host, std::uint16_t port, std::chrono::steady_clock::time_point deadline);

// True when `host` is a numeric loopback address: 127.x.x.x, or ::1 in brackets ("[::1]").
bool IsLoopbackAddress(const std::string& host);

}  // namespace norvane::net
