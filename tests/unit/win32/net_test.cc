// TCP probes on Windows, against sockets of this process on the loopback
// address.
#include "net/tcp.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>

namespace norvane::net {
namespace {

using std::chrono::steady_clock;

// A listening socket on 127.0.0.1 and a port the system chose.
class Listener {
 public:
  Listener() {
    WSADATA data{};
    started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    s_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int len = sizeof addr;
    if (s_ == INVALID_SOCKET || ::bind(s_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s_, 4) != 0 || ::getsockname(s_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() {
    Close();
    if (started_) ::WSACleanup();
  }
  void Close() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
    s_ = INVALID_SOCKET;
  }
  std::uint16_t port() const { return port_; }

 private:
  bool started_ = false;
  SOCKET s_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
};

TEST(WinNet, ProbeReachesAListeningPort) {
  Listener listener;
  ASSERT_NE(listener.port(), 0);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto reached = ProbeTcp(host, listener.port(), steady_clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(reached) << host << ": " << reached.error().message();
    EXPECT_TRUE(*reached) << host;
  }
}

TEST(WinNet, ProbeOfAClosedPortFailsOrTimesOut) {
  Listener listener;
  const std::uint16_t port = listener.port();
  ASSERT_NE(port, 0);
  listener.Close();
  const auto start = steady_clock::now();
  auto reached = ProbeTcp("127.0.0.1", port, start + std::chrono::seconds(5));
  // Windows tries a refused connection again for a while before it gives
  // up; within the deadline the answer is "refused" or "not reached".
  if (reached) {
    EXPECT_FALSE(*reached);
  } else {
    EXPECT_EQ(reached.error().message(), "connection refused");
  }
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(7)) << "the deadline holds";
}

}  // namespace
}  // namespace norvane::net
