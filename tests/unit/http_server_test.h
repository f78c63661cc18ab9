// What the loopback server tests share: a raw client socket, requests and
// replies as text, and a handler that echoes what it was asked.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/http_server.h"
#include "test_socket.h"

namespace norvane::net {

// A connected socket to one loopback address, closed on destruction.
class Client {
 public:
  Client(int family, uint16_t port) {
    fd_ = test::OpenSocket(family);
    test::SetReceiveTimeout(fd_, 20);  // generous: the machine may be loaded
    int rc;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    connected_ = rc == 0;
  }
  ~Client() { test::CloseSocket(fd_); }

  bool connected() const { return connected_; }

  void Send(std::string_view data) {
    while (!data.empty()) {
      long n = test::SendSome(fd_, data.data(), data.size());
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads until `needle` has arrived (or, with an empty needle, until the end).
  // False on the end of the stream or the time-out before that.
  bool ReadUntil(std::string_view needle) {
    while (needle.empty() || received_.find(needle) == std::string::npos) {
      char buf[4096];
      long n = test::ReceiveSome(fd_, buf, sizeof buf);
      if (n <= 0) return needle.empty() && n == 0;
      received_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  const std::string& received() const { return received_; }

 private:
  test::Socket fd_ = test::kNoSocket;
  bool connected_ = false;
  std::string received_;
};

struct Reply {
  int status = 0;  // 0: no answer at all
  std::string head;
  std::string body;
};

inline Reply Parse(const std::string& raw) {
  Reply r;
  size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return r;
  r.status = std::atoi(raw.c_str() + 9);
  r.head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  return r;
}

// Sends one raw request on a new connection and reads the answer to its end.
inline Reply Exchange(int family, uint16_t port, const std::string& request) {
  Client c(family, port);
  if (!c.connected()) return {};
  c.Send(request);
  c.ReadUntil("");
  return Parse(c.received());
}

inline std::string Request(std::string_view method, std::string_view target, std::string_view host,
                    std::string_view extra = "") {
  return fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n{}\r\n", method, target, host, extra);
}

inline std::string Local(uint16_t port) { return fmt::format("localhost:{}", port); }

// Whether this machine has ::1, on which the server then listens as well.
inline bool HasLoopbackV6() {
  test::Socket fd = test::OpenSocket(AF_INET6);
  if (fd == test::kNoSocket) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  test::CloseSocket(fd);
  return bound;
}

inline Reply Get(uint16_t port, std::string_view target, int family = AF_INET) {
  return Exchange(family, port, Request("GET", target, Local(port)));
}

// Echoes what it was asked: "<method> <path> token=<token> body=<body>";
// 404 for paths outside /echo, /events and /slow.
struct Fixture {
  std::shared_ptr<EventBroadcaster> events = std::make_shared<EventBroadcaster>();

  HttpResponse operator()(const HttpRequest& r) const {
    if (r.path == "/events") return HttpResponse{.events = events};
    if (r.path != "/echo") return HttpResponse{.status = 404, .body = "not found\n"};
    return HttpResponse{.content_type = "text/html",
                        .headers = {{"X-Seen-Host", r.Header("host")}},
                        .body = fmt::format("{} {} token={} body={}", r.method, r.path, r.Query("token"), r.body)};
  }
};

inline std::unique_ptr<HttpServer> StartOrDie(HttpHandler handler, HttpServerOptions options = {}) {
  auto server = HttpServer::Start(options, std::move(handler));
  EXPECT_TRUE(server) << server.error().message();
  return server ? std::move(*server) : nullptr;
}

// The listening sockets for `port` in /proc/net/tcp or tcp6, as hexadecimal
// local addresses.
inline std::vector<std::string> Listeners(const std::string& table, uint16_t port) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  std::vector<std::string> found;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    size_t colon = local.find(':');
    if (state == "0A" && std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
      found.push_back(local.substr(0, colon));
    }
  }
  return found;
}

}  // namespace norvane::net
