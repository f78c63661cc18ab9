// The socket half of the loopback HTTP server, one file per platform
// (net/posix/listen.cc, net/win32/listen.cc). Everything else about
// the server (net/http_server.cc) is the same on every system.
#pragma once

#include <cstdint>
#include <string>

namespace norvane::net::listen {

// A socket as libmicrohttpd takes it (a descriptor, or a Winsock SOCKET),
// held as an integer so that this header needs no socket header.
using Socket = std::intptr_t;
// No socket; also what Winsock's INVALID_SOCKET becomes as a Socket.
inline constexpr Socket kNoSocket = -1;

// Why a socket could not listen.
enum class ListenFailure {
  kNone,
  kInUse,        // another socket has the address and port
  kNoAddress,    // the machine lacks this loopback (no IPv6)
  kOther,        // any other failure, in `message`
};

// A listening socket, or why there is none.
struct Listener {
  Socket socket = kNoSocket;
  ListenFailure failure = ListenFailure::kNone;
  std::string message;  // the system's text of the failure
};

// Which loopback address a socket listens on.
enum class Loopback {
  kV4,  // 127.0.0.1
  kV6,  // ::1, and only there
};

// A socket listening on the loopback address `address` at `port`, 0 for any
// free port.
Listener ListenLoopback(Loopback address, uint16_t port);

// The port `socket` listens on.
uint16_t BoundPort(Socket socket);

// Closes a socket that no daemon owns.
void CloseSocket(Socket socket);

// The flag that tells libmicrohttpd how its threads wait for sockets here.
unsigned PollFlag();

}  // namespace norvane::net::listen
