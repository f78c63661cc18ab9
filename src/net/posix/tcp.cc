// The POSIX half of net/tcp.h.
#include "net/tcp.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "sys/os_error.h"

namespace norvane::net {

namespace {

// Connects to one resolved address within the time left; 0 or an errno value.
int ConnectOnce(const addrinfo& ai, std::chrono::steady_clock::time_point deadline) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return errno;
  int err = ::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0 ? 0 : errno;
  if (err == EINPROGRESS) {
    err = ETIMEDOUT;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
      break;
    }
  }
  ::close(fd);
  return err;
}

}  // namespace

base::Result<bool> ProbeTcp(const std::string& host, std::uint16_t port, std::chrono::steady_clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return base::Fail(::gai_strerror(rc));
  }
  int err = ETIMEDOUT;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    err = ConnectOnce(*ai, deadline);
    if (err == 0 || std::chrono::steady_clock::now() >= deadline) break;
  }
  ::freeaddrinfo(found);
  if (err == 0) return true;
  if (err == ETIMEDOUT) return false;
  return base::Unexpected(sys::FromErrno(err));
}

}  // namespace norvane::net
