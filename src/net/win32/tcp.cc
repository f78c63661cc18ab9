// The Windows half of net/tcp.h: Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <mutex>
#include <string>

#include "net/tcp.h"
#include "sys/win32/win.h"

namespace norvane::net {

namespace {

// Winsock is started once and left running: it ends with the process.
int StartWinsock() {
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] {
    WSADATA data{};
    result = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  return result;
}

// The reason for a Winsock error in the words the same failure has on the
// other systems, so that messages read alike everywhere.
std::string SocketMessage(int code) {
  switch (code) {
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
      return "Name or service not known";
    case WSATRY_AGAIN:
      return "Temporary failure in name resolution";
    case WSAECONNREFUSED:
      return "connection refused";
    case WSAENETUNREACH:
      return "network is unreachable";
    case WSAEHOSTUNREACH:
      return "no route to host";
    case WSAECONNRESET:
      return "connection reset by peer";
    case WSAEADDRNOTAVAIL:
      return "cannot assign requested address";
    default:
      return sys::win::Message(static_cast<DWORD>(code));
  }
}

// Connects to one resolved address within the time left; 0, WSAETIMEDOUT
// or another Winsock error.
int ConnectOnce(const addrinfoW& ai, std::chrono::steady_clock::time_point deadline) {
  SOCKET s = ::WSASocketW(ai.ai_family, ai.ai_socktype, ai.ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return ::WSAGetLastError();
  u_long non_blocking = 1;
  int err = 0;
  if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
    err = ::WSAGetLastError();
  } else if (::connect(s, ai.ai_addr, static_cast<int>(ai.ai_addrlen)) != 0) {
    err = ::WSAGetLastError();
  }
  if (err == WSAEWOULDBLOCK) {
    err = WSAETIMEDOUT;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() > 0) {
      // select, not WSAPoll: WSAPoll does not report a refused connection
      // on every version of Windows. A failed attempt shows in the
      // exception set.
      fd_set writable;
      fd_set failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      timeval wait{static_cast<long>(left.count() / 1000000), static_cast<long>(left.count() % 1000000)};
      const int n = ::select(0, nullptr, &writable, &failed, &wait);
      if (n == SOCKET_ERROR) {
        err = ::WSAGetLastError();
      } else if (n > 0) {
        int so_error = 0;
        int len = sizeof so_error;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0) {
          err = ::WSAGetLastError();
        } else {
          err = FD_ISSET(s, &writable) && so_error == 0 ? 0 : (so_error != 0 ? so_error : WSAECONNREFUSED);
        }
      }
    }
  }
  ::closesocket(s);
  return err;
}

}  // namespace

base::Result<bool> ProbeTcp(const std::string& host, std::uint16_t port, std::chrono::steady_clock::time_point deadline) {
  if (int rc = StartWinsock(); rc != 0) return base::Fail(SocketMessage(rc));
  addrinfoW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfoW* found = nullptr;
  const std::wstring service = std::to_wstring(port);
  if (int rc = ::GetAddrInfoW(sys::win::Wide(host).c_str(), service.c_str(), &hints, &found); rc != 0) {
    return base::Fail(SocketMessage(rc));
  }
  int err = WSAETIMEDOUT;
  for (addrinfoW* ai = found; ai != nullptr; ai = ai->ai_next) {
    err = ConnectOnce(*ai, deadline);
    if (err == 0 || std::chrono::steady_clock::now() >= deadline) break;
  }
  ::FreeAddrInfoW(found);
  if (err == 0) return true;
  if (err == WSAETIMEDOUT) return false;
  return base::Fail(SocketMessage(err));
}

}  // namespace norvane::net
