// The loopback server's sockets on POSIX systems.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <microhttpd.h>

#include "net/listen.h"

namespace norvane::net::listen {

namespace {

Listener Failed(int fd, int err) {
  if (fd >= 0) ::close(fd);
  switch (err) {
    case EADDRINUSE:
      return {kNoSocket, ListenFailure::kInUse, std::strerror(err)};
    case EAFNOSUPPORT:
    case EADDRNOTAVAIL:
    case EPROTONOSUPPORT:
      return {kNoSocket, ListenFailure::kNoAddress, std::strerror(err)};
    default:
      return {kNoSocket, ListenFailure::kOther, std::strerror(err)};
  }
}

}  // namespace

Listener ListenLoopback(Loopback address, uint16_t port) {
  const bool v6 = address == Loopback::kV6;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failed(-1, errno);
  // SO_REUSEADDR lets a restarted server take its port back while old
  // connections linger in TIME_WAIT; it never lets two servers share a port
  // (that would be SO_REUSEPORT, which stays off).
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (!v6) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(fd, 64) != 0) return Failed(fd, errno);
  return {fd, ListenFailure::kNone, ""};
}

uint16_t BoundPort(Socket socket) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void CloseSocket(Socket socket) { ::close(static_cast<int>(socket)); }

unsigned PollFlag() { return MHD_USE_POLL; }

}  // namespace norvane::net::listen
