#include "net/http_client.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "net/http_server.h"
#include "test_files.h"
#include "test_platform.h"

namespace norvane::net {
namespace {

using namespace std::chrono_literals;

// A loopback server that records the last request it answered.
class Peer {
 public:
  // Assertions that return cannot be used in a constructor, so a failed start throws and the test
  // fails with its message. The handler keeps a pointer to this Peer, which therefore must stay
  // where it is. Its mutex already rules out copying and moving.
  explicit Peer(HttpHandler answer) {
    auto started = HttpServer::Start({}, [this, answer](const HttpRequest& r) {
      {
        // Held only while storing, so a slow answer does not block Last. The lock is needed
        // because the handler runs on a server thread while the test reads from its own.
        std::lock_guard lock(mu_);
        last_ = r;
      }
      return answer(r);
    });
    if (!started) throw std::runtime_error(started.error().message());
    server_ = std::move(*started);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  HttpRequest Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  HttpRequest last_;
  // Declared last and so destroyed first: the server has to go before the mutex and the request
  // that its handler writes to.
  std::unique_ptr<HttpServer> server_;
};

HttpResponse Text(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

TEST(HttpClient, GetSendsHeadersAndReturnsAnyStatus) {
  Peer peer([](const HttpRequest&) { return Text(401, "  nope \n"); });
  ClientRequest req;
  req.url = peer.Url("/api/auth/cli-verify");
  req.headers = {{"Authorization", "Bearer t&k"}};
  auto res = SendHttp(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 401);
  // The spaces and the line end must come back as sent, so the client may not trim a body.
  EXPECT_EQ(res->body, "  nope \n");
  EXPECT_EQ(res->content_type, "application/json");
  HttpRequest seen = peer.Last();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.path, "/api/auth/cli-verify");
  EXPECT_EQ(seen.Header("authorization"), "Bearer t&k");
  EXPECT_EQ(seen.Header("user-agent"), "");  // no headers of the tool's own
}

TEST(HttpClient, PostsAPlainBodyWithItsLength) {
  Peer peer([](const HttpRequest& r) { return Text(200, r.body); });
  ClientRequest req;
  req.method = "POST";
  req.url = peer.Url("/echo");
  // The explicit length keeps the zero byte, which would otherwise end the string after "a". All
  // three bytes must be counted and echoed.
  req.body = std::string("a\0b", 3);
  auto res = SendHttp(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, req.body);
  EXPECT_EQ(peer.Last().Header("content-length"), "3");
  // With an Expect header the client could wait for an interim answer before it sends the body.
  EXPECT_EQ(peer.Last().Header("expect"), "");
}

TEST(HttpClient, FormWithAFilePartIsChunkedAndStreamsTheFile) {
  const std::string made = test::MakeTempDir("http-client");
  ASSERT_FALSE(made.empty());
  const std::filesystem::path dir = test::FsPath(made);
  // The different ending makes a lost tail visible, which a run of equal bytes would hide.
  std::string content(40000, 'x');
  content += "end";
  std::ofstream(dir / "a.tar.gz", std::ios::binary) << content;

  Peer peer([](const HttpRequest&) { return Text(200, "{}"); });
  ClientRequest req;
  req.method = "POST";
  req.url = peer.Url("/api/publish");
  // The first part carries its bytes in data, the second names a file to read. The filename sent
  // to the peer is source.tar.gz, whatever the file on disk is called.
  req.form = {{.name = "manifest", .data = "{\"id\":\"x\"}"},
              {.name = "source", .filename = "source.tar.gz", .content_type = "application/gzip",
               .file = made + "/a.tar.gz"}};
  auto res = SendHttp(req);
  // Removed before the checks, since a failed ASSERT returns from the test and would leave the
  // folder behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(res) << res.error().message();
  HttpRequest seen = peer.Last();
  if (test::UnderWine()) {
    // Wine's WinHTTP ends a body of unknown length after the headers, so the
    // client sends the form, still streamed, with its length there.
    EXPECT_EQ(seen.Header("content-length"), std::to_string(seen.body.size()));
  } else {
    EXPECT_EQ(seen.Header("content-length"), "");
    EXPECT_EQ(seen.Header("transfer-encoding"), "chunked");
  }
  EXPECT_NE(seen.Header("content-type").find("multipart/form-data; boundary="), std::string::npos);
  EXPECT_NE(seen.body.find("name=\"manifest\"\r\n\r\n{\"id\":\"x\"}\r\n"), std::string::npos);
  EXPECT_NE(seen.body.find("filename=\"source.tar.gz\"\r\nContent-Type: application/gzip\r\n\r\n" + content + "\r\n"),
            std::string::npos);
}

TEST(HttpClient, AMissingFilePartFailsBeforeSending) {
  ClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:9/api/publish";
  req.form = {{.name = "source", .file = "/nonexistent/a.tar.gz"}};
  auto res = SendHttp(req);
  ASSERT_FALSE(res);
  // An error about the file, and not about a connection to port 9, shows that the file is opened
  // first.
  EXPECT_EQ(res.error().message(), "open /nonexistent/a.tar.gz: no such file or directory");
}

// Answers every request with a 302 to `to`.
HttpHandler RedirectTo(const std::string& to, const std::string& body = "") {
  // Captured by value, since the handler outlives the arguments of this call.
  return [to, body](const HttpRequest&) {
    HttpResponse r = Text(302, body);
    r.headers = {{"Location", to}};
    return r;
  };
}

TEST(HttpClient, RedirectsAreFollowedWithoutCarryingTheTokenToAnotherPort) {
  Peer target([](const HttpRequest&) { return Text(200, "landed"); });
  std::string to = target.Url("/there");
  Peer origin(RedirectTo(to));
  ClientRequest req;
  req.url = origin.Url("/here");
  req.headers = {{"Authorization", "Bearer secret"}};
  auto res = SendHttp(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "landed");
  EXPECT_EQ(origin.Last().Header("authorization"), "Bearer secret");
  EXPECT_EQ(target.Last().Header("authorization"), "");
}

TEST(HttpClient, ARedirectNotFollowedIsTheAnswerWithItsTarget) {
  // Declared before target, whose handler refers to it, so that it outlives the server.
  std::atomic<int> landed{0};
  Peer target([&landed](const HttpRequest&) {
    ++landed;
    return Text(200, "landed");
  });
  std::string to = target.Url("/there");
  Peer origin(RedirectTo(to, "moved"));
  ClientRequest req;
  req.method = "POST";
  req.url = origin.Url("/here");
  req.body = "x";
  req.follow_redirects = false;
  auto res = SendHttp(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->body, "moved");
  EXPECT_EQ(res->location, to);
  EXPECT_EQ(landed.load(), 0);
}

TEST(HttpClient, LimitsEndTheRequestWithAnError) {
  Peer peer([](const HttpRequest& r) {
    if (r.path == "/slow") std::this_thread::sleep_for(2s);
    return Text(200, std::string(5000, 'b'));
  });
  ClientRequest big;
  big.url = peer.Url("/big");
  big.max_response = 4096;
  auto res = SendHttp(big);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "response larger than 4096 bytes");

  ClientRequest slow;
  slow.url = peer.Url("/slow");
  slow.total_timeout = 200ms;
  res = SendHttp(slow);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message().find("timed out"), std::string::npos) << res.error().message();

  ClientRequest stopped;
  stopped.url = peer.Url("/slow");
  // Raised while the answer is still awaited, as an interruption is.
  std::stop_source stop;
  stopped.stop = stop.get_token();
  std::jthread raise([&stop] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  res = SendHttp(stopped);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "interrupted");
}

TEST(HttpClient, TransportFailuresCarryTheClientsMessage) {
  // Port 9 on loopback: nothing listens there.
  ClientRequest refused;
  refused.url = "http://127.0.0.1:9/";
  auto res = SendHttp(refused);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message().find("127.0.0.1"), std::string::npos) << res.error().message();

  ClientRequest plain;
  plain.url = "http://127.0.0.1:9/";
  // The URL has the plain http scheme, so the error must be about the scheme and not about the
  // refused connection.
  plain.https_only = true;
  res = SendHttp(plain);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message().find("not supported"), std::string::npos) << res.error().message();

  // A file URL must fail like the others, or a request could read the local disk.
  for (const char* url : {"not a url", "ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    ClientRequest bad;
    bad.url = url;
    EXPECT_FALSE(SendHttp(bad)) << url;
  }
}

}  // namespace
}  // namespace norvane::net
