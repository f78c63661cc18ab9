// The loopback server's sockets on Windows (Winsock).
#include <winsock2.h>
#include <ws2tcpip.h>

#include "net/listen.h"
#include "sys/win32/win.h"

namespace norvane::net::listen {

namespace {

// Winsock wants one WSAStartup per process before the first socket; the
// matching WSACleanup is left to process exit, as other threads (the
// server's) may still hold sockets then.
int StartWinsock() {
  static int result = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return result;
}

Listener Failed(SOCKET s, int code) {
  if (s != INVALID_SOCKET) ::closesocket(s);
  std::string text = sys::win::Message(static_cast<DWORD>(code));
  switch (code) {
    case WSAEADDRINUSE:
    case WSAEACCES:  // a port held with SO_EXCLUSIVEADDRUSE, or one the system reserves
      return {kNoSocket, ListenFailure::kInUse, text};
    case WSAEAFNOSUPPORT:
    case WSAEADDRNOTAVAIL:
    case WSAEPROTONOSUPPORT:
      return {kNoSocket, ListenFailure::kNoAddress, text};
    default:
      return {kNoSocket, ListenFailure::kOther, text};
  }
}

}  // namespace

Listener ListenLoopback(Loopback address, uint16_t port) {
  const bool v6 = address == Loopback::kV6;
  if (int rc = StartWinsock(); rc != 0) return Failed(INVALID_SOCKET, rc);
  // Not inheritable: a child process (the dev server) must not keep the port.
  SOCKET s = ::WSASocketW(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Failed(s, ::WSAGetLastError());
  // No SO_REUSEADDR here: on Windows it would let a second socket take a
  // port that is in use. Without it a second bind fails, and a listening
  // socket binds even while old connections of the port linger in TIME_WAIT.
  int rc;
  if (!v6) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = ::htons(port);
    a.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    rc = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    DWORD one = 1;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = ::htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(s, 64) != 0) return Failed(s, ::WSAGetLastError());
  return {static_cast<Socket>(s), ListenFailure::kNone, ""};
}

uint16_t BoundPort(Socket socket) {
  sockaddr_in a{};
  int len = sizeof a;
  ::getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&a), &len);
  return ::ntohs(a.sin_port);
}

void CloseSocket(Socket socket) { ::closesocket(static_cast<SOCKET>(socket)); }

// select(), libmicrohttpd's default: each connection thread waits on its
// own socket only, so the size limit of Winsock's fd_set never matters.
unsigned PollFlag() { return 0; }

}  // namespace norvane::net::listen
