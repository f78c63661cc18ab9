#include "net/http_server.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "http_server_test.h"
#include "sys/process.h"
#include "test_platform.h"
#include "test_socket.h"

namespace norvane::net {
namespace {

using namespace std::chrono_literals;

TEST(HttpServer, AnswersOnBothLoopbackAddresses) {
  auto server = StartOrDie(Fixture{});
  ASSERT_TRUE(server);
  ASSERT_NE(server->port(), 0);
  std::vector<int> families = {AF_INET};
  if (HasLoopbackV6()) families.push_back(AF_INET6);
  for (int family : families) {
    // "%68" is "h", so the path must decode to /echo. In the query "%20" and "+" both become a
    // space and "%2B" a plus, and the first of the two token values counts.
    Reply r = Get(server->port(), "/ec%68o?token=a%20b+c%2B&token=second", family);
    EXPECT_EQ(r.status, 200) << family;
    EXPECT_EQ(r.body, "GET /echo token=a b c+ body=") << family;
    EXPECT_NE(r.head.find("Content-Type: text/html"), std::string::npos) << r.head;
    EXPECT_NE(r.head.find(fmt::format("X-Seen-Host: localhost:{}", server->port())), std::string::npos) << r.head;
  }
  // Comes last, so the IPv4 checks have run by then and the result still shows that IPv6 was not
  // tried.
  if (!HasLoopbackV6()) GTEST_SKIP() << "this machine has no ::1";
}

TEST(HttpServer, StatusOfEachKindOfRequest) {
  // A limit of 16 makes both sides easy to test: a body of 16 bytes passes and one of 17 gets 413.
  // The chunked body has two chunks of hex a, 10 bytes each, so it crosses the limit in the second
  // one.
  auto server = StartOrDie(Fixture{}, {.max_body = 16});
  ASSERT_TRUE(server);
  uint16_t port = server->port();
  // The rows that use this Host value pass the host check, so their status comes from the method,
  // path or body.
  std::string host = Local(port);
  struct Case {
    std::string request;
    int status;
    std::string body_start;
  } cases[] = {
      {Request("GET", "/nothing", host), 404, "not found"},
      {Request("HEAD", "/echo", host), 200, ""},
      {Request("POST", "/echo", host, "Content-Length: 5\r\n") + "hello", 200, "POST /echo token= body=hello"},
      {Request("POST", "/echo", host, "Content-Length: 16\r\n") + std::string(16, 'x'), 200, "POST"},
      {Request("POST", "/echo", host, "Content-Length: 0\r\n"), 200, "POST /echo token= body="},
      {Request("PUT", "/echo", host, "Content-Length: 1\r\n") + "x", 405, "method not allowed"},
      {Request("DELETE", "/echo", host), 405, "method not allowed"},
      {Request("OPTIONS", "/echo", host), 405, "method not allowed"},
      // Too large, by the declared length and by a chunked body with none.
      {Request("POST", "/echo", host, "Content-Length: 17\r\n") + std::string(17, 'x'), 413, "request body too large"},
      {Request("POST", "/echo", host, "Transfer-Encoding: chunked\r\n") + "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n",
       413, "request body too large"},
      // Only the loopback names, with this port, pass (DNS rebinding).
      {Request("GET", "/echo", fmt::format("127.0.0.1:{}", port)), 200, "GET"},
      {Request("GET", "/echo", fmt::format("[::1]:{}", port)), 200, "GET"},
      {Request("GET", "/echo", fmt::format("LocalHost:{}", port)), 200, "GET"},
      {Request("GET", "/echo", fmt::format("evil.example:{}", port)), 403, "forbidden"},
      {Request("GET", "/echo", fmt::format("localhost.evil.example:{}", port)), 403, "forbidden"},
      {Request("GET", "/echo", "localhost"), 403, "forbidden"},
      {Request("GET", "/echo", fmt::format("localhost:{}", port + 1)), 403, "forbidden"},
      {Request("POST", "/echo", "evil.example", "Content-Length: 1\r\n") + "x", 403, "forbidden"},
      {"GET /echo HTTP/1.0\r\n\r\n", 403, "forbidden"},
  };
  for (const Case& c : cases) {
    Reply r = Exchange(AF_INET, port, c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    // rfind with position 0 tests for a prefix. An empty body_start matches any body, so the HEAD
    // row checks only the status.
    EXPECT_EQ(r.body.rfind(c.body_start, 0), 0u) << c.request << "\n--- got:\n" << r.body;
    if (c.status == 405) {
      EXPECT_NE(r.head.find("Allow: GET, HEAD, POST"), std::string::npos) << r.head;
    }
  }
}

TEST(HttpServer, HandlerExceptionBecomes500) {
  // The return type must be written out, because a lambda that only throws would be deduced to
  // return void.
  auto server = StartOrDie([](const HttpRequest&) -> HttpResponse { throw std::runtime_error("boom"); });
  ASSERT_TRUE(server);
  EXPECT_EQ(Get(server->port(), "/").status, 500);
}

// Holds a listening socket on a loopback address, or with `any` on every
// IPv4 address and with SO_REUSEADDR, as a server that shares most would.
struct Squatter {
  test::Socket fd;
  // Stays 0 when bind or listen fails, for instance on a machine without ::1. The test skips such
  // a case.
  uint16_t port = 0;
  explicit Squatter(int family, bool any = false) : fd(test::OpenSocket(family)) {
    // Large enough for either address family. Zeroed, it also leaves the port at 0, which lets the
    // system pick a free one.
    sockaddr_storage s{};
    test::SockLen len;
    if (family == AF_INET) {
      auto& a = reinterpret_cast<sockaddr_in&>(s);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
      if (any) test::EnableOption(fd, SOL_SOCKET, SO_REUSEADDR);
      len = sizeof a;
    } else {
      test::EnableOption(fd, IPPROTO_IPV6, IPV6_V6ONLY);
      auto& a = reinterpret_cast<sockaddr_in6&>(s);
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      len = sizeof a;
    }
    // bind does not write the chosen port back into the address, so getsockname has to fetch it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&s), len) == 0 && ::listen(fd, 4) == 0) {
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
      port = ntohs(reinterpret_cast<sockaddr_in&>(s).sin_port);  // same offset in both
    }
  }
  ~Squatter() { test::CloseSocket(fd); }
};

TEST(HttpServer, TakenPortIsAClearError) {
  struct Case {
    int family;
    bool any;
  } cases[] = {{AF_INET, false}, {AF_INET, true}, {AF_INET6, false}};
  // One taken address is enough for Start to fail, even if the other is free. /proc/net/tcp lists
  // only IPv4 sockets, so the count there is 1 for an IPv4 squatter, which is the squatter itself,
  // and 0 for the IPv6 one.
  for (const Case& c : cases) {
    Squatter taken(c.family, c.any);
    if (taken.port == 0) continue;  // no ::1 here
    auto server = HttpServer::Start({.port = taken.port}, Fixture{});
    ASSERT_FALSE(server) << c.family << c.any;
    EXPECT_EQ(server.error().message(), fmt::format("port {} is already in use", taken.port));
#ifdef __linux__
    // Nothing is left behind on the other address.
    EXPECT_EQ(Listeners("/proc/net/tcp", taken.port).size(), c.family == AF_INET ? 1u : 0u);
#endif
  }
}

TEST(HttpServer, StartsAgainOnThePortItLeft) {
  // Kept outside the block, because the first server is destroyed at the end of it and the second
  // must ask for the same port.
  uint16_t port;
  {
    auto server = StartOrDie(Fixture{});
    ASSERT_TRUE(server);
    port = server->port();
    EXPECT_EQ(Get(port, "/echo").status, 200);  // leaves a connection in TIME_WAIT
  }
  // Connections in TIME_WAIT can make a plain bind to the same port fail, so the server has to
  // allow for them.
  auto again = HttpServer::Start({.port = port}, Fixture{});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(Get(port, "/echo").status, 200);
}

TEST(HttpServer, EventStreamGetsBroadcastsAndEndsOnStop) {
  Fixture handler;
  auto server = StartOrDie(handler);
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<Client>> clients;
  for (int family : {AF_INET, AF_INET6}) {
    if (family == AF_INET6 && !HasLoopbackV6()) continue;
    auto c = std::make_unique<Client>(family, server->port());
    c->Send(Request("GET", "/events", Local(server->port())));
    // Publishing must wait for this first piece of the stream, as a message sent before the client
    // is subscribed could miss it.
    ASSERT_TRUE(c->ReadUntil(":\n\n")) << c->received();  // the stream is open
    EXPECT_NE(c->received().find("Content-Type: text/event-stream"), std::string::npos) << c->received();
    clients.push_back(std::move(c));
  }
  handler.events->Publish("first");
  // A data field of an event stream cannot hold a line break, so each line gets its own "data:"
  // prefix. "\r\n" counts as one break, which gives three lines here and no empty one.
  handler.events->Publish("two\nlines\r\nhere", "reload");
  for (auto& c : clients) {
    ASSERT_TRUE(c->ReadUntil("data: first\n\n")) << c->received();
    ASSERT_TRUE(c->ReadUntil("event: reload\ndata: two\ndata: lines\ndata: here\n\n")) << c->received();
  }
  // Stop ends the open streams (the chunked answer's last chunk), then returns.
  auto stopped = std::async(std::launch::async, [&] { server->Stop(); });
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready) << "Stop hangs on an open event stream";
  for (auto& c : clients) {
    EXPECT_TRUE(c->ReadUntil("")) << c->received();
    EXPECT_TRUE(c->received().ends_with("0\r\n\r\n")) << c->received();
  }
  server->Stop();  // harmless twice
}

TEST(HttpServer, ClosingTheBroadcasterEndsItsStreams) {
  Fixture handler;
  auto server = StartOrDie(handler);
  ASSERT_TRUE(server);
  Client c(AF_INET, server->port());
  c.Send(Request("GET", "/events", Local(server->port())));
  ASSERT_TRUE(c.ReadUntil(":\n\n"));
  // Only the broadcaster is closed. The server keeps running, which the requests after this rely
  // on.
  handler.events->Close();
  EXPECT_TRUE(c.ReadUntil("")) << c.received();
  EXPECT_TRUE(c.received().ends_with("0\r\n\r\n")) << c.received();
  // A stream opened on a closed broadcaster ends at once; the server goes on.
  Client late(AF_INET, server->port());
  late.Send(Request("GET", "/events", Local(server->port())));
  EXPECT_TRUE(late.ReadUntil(""));
  EXPECT_EQ(Parse(late.received()).status, 200);
  EXPECT_EQ(Get(server->port(), "/echo").status, 200);
}

TEST(HttpServer, StopWaitsForTheHandlerInFlightAndItsAnswer) {
  // entered tells the test that the handler is running, and release lets the handler finish. A
  // promise can be set only once, so this test may send just one request.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto server = StartOrDie([&](const HttpRequest&) {
    entered.set_value();
    released.wait();
    return HttpResponse{.body = "late but answered"};
  });
  ASSERT_TRUE(server);
  Client c(AF_INET, server->port());
  c.Send(Request("GET", "/slow", Local(server->port())));
  // Without this wait Stop could run before the request reaches the handler, and nothing would be
  // in flight.
  entered.get_future().wait();
  std::atomic<bool> stop_returned = false;
  std::thread stopper([&] {
    server->Stop();
    stop_returned = true;
  });
  // Gives Stop time to return too early. A correct Stop is still blocked after it, because release
  // has not been set.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(stop_returned) << "Stop returned while a handler was running";
  // Has to come before the join, since Stop waits for the handler and the handler waits for this.
  release.set_value();
  stopper.join();
  EXPECT_TRUE(c.ReadUntil(""));
  Reply r = Parse(c.received());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "late but answered");
}

TEST(HttpServer, CapsConnectionsAndClosesIdleOnes) {
  if (test::UnderWine()) GTEST_SKIP() << "under Wine the connection over the cap is not the last one queued";
  auto server = StartOrDie(Fixture{}, {.max_connections = 2, .idle_timeout_seconds = 1});
  ASSERT_TRUE(server);
  {
    // The backlog is taken in order, so the third connection is the one over the cap.
    Client idle1(AF_INET, server->port()), idle2(AF_INET, server->port());
    Client third(AF_INET, server->port());
    third.Send(Request("GET", "/echo", Local(server->port())));
    third.ReadUntil("");
    // Status 0 means that no answer was received: the connection over the cap is dropped without
    // even an error status.
    EXPECT_EQ(Parse(third.received()).status, 0) << third.received();
    // The idle ones are closed after their time-out without an answer.
    EXPECT_TRUE(idle1.ReadUntil(""));
    EXPECT_EQ(idle1.received(), "");
  }
  // Room again once they are gone.
  Reply r;
  // The server may notice the closed connections a little later, so a request without an answer is
  // repeated, up to 100 times with 100 ms between, about ten seconds in all.
  for (int i = 0; i < 100 && r.status == 0; ++i) {
    r = Get(server->port(), "/echo");
    if (r.status == 0) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(r.status, 200);
}

}  // namespace
}  // namespace norvane::net
