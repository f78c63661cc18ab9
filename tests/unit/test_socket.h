// Loopback client sockets for tests that talk to the tool's server directly:
// the few calls whose spelling differs between the platforms' socket
// interfaces, so that the tests themselves read the same everywhere.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <cstddef>

namespace norvane::test {

#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket kNoSocket = INVALID_SOCKET;
using SockLen = int;
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
using SockLen = socklen_t;
#endif

// A new stream socket of `family` (AF_INET, AF_INET6), not inherited by
// children; kNoSocket on failure.
inline Socket OpenSocket(int family) {
#ifdef _WIN32
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return kNoSocket;
  return WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
#else
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

// Closes `s`; kNoSocket is left alone.
inline void CloseSocket(Socket s) {
  if (s == kNoSocket) return;
#ifdef _WIN32
  ::closesocket(s);
#else
  ::close(s);
#endif
}

// Makes reads on `s` give up after `seconds`.
inline void SetReceiveTimeout(Socket s, int seconds) {
#ifdef _WIN32
  DWORD ms = static_cast<DWORD>(seconds) * 1000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
  timeval tv{seconds, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
}

// Sets an integer option to 1.
inline void EnableOption(Socket s, int level, int name) {
  int one = 1;
  ::setsockopt(s, level, name, reinterpret_cast<const char*>(&one), sizeof one);
}

// Sends at most `size` bytes; the count sent, or <= 0 once the connection is
// gone (never a signal for a closed peer).
inline long SendSome(Socket s, const char* data, size_t size) {
#ifdef _WIN32
  return ::send(s, data, static_cast<int>(size), 0);
#else
  return ::send(s, data, size, MSG_NOSIGNAL);
#endif
}

// Receives at most `size` bytes; 0 at the end of the stream, < 0 on an error
// or the time-out.
inline long ReceiveSome(Socket s, char* buf, size_t size) {
#ifdef _WIN32
  return ::recv(s, buf, static_cast<int>(size), 0);
#else
  return ::recv(s, buf, size, 0);
#endif
}

}  // namespace norvane::test
