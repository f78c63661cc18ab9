// The WinHTTP client against the tool's own loopback server, and that server
// on Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net/http_server.h"

namespace norvane::net {
namespace {

using namespace std::chrono_literals;

// A server whose handler sees every request; it keeps them all, in order.
class Site {
 public:
  // The callback captures this, so a Site has to stay at one address while its server runs; the
  // mutex member already rules out copying and moving. A failed start throws, so no test goes on
  // with a null server_.
  explicit Site(HttpHandler handler, const HttpServerOptions& options = {}) : handler_(std::move(handler)) {
    auto started = HttpServer::Start(options, [this](const HttpRequest& r) {
      {
        // The lock covers only the recording, so a handler that blocks, as the one waiting on a
        // Gate does, doesn't hold up Seen or the recording of another request. Recording comes
        // before the answer, so a client that has its response will find its request in Seen.
        std::lock_guard lock(mu_);
        seen_.push_back(r);
      }
      return handler_(r);
    });
    if (!started) throw std::runtime_error(started.error().message());
    server_ = std::move(*started);
  }
  uint16_t Port() const { return server_->port(); }
  // An IPv6 host has to come with its brackets, as "[::1]", because the port is appended straight
  // after it.
  std::string At(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(Port()) + path;
  }
  std::vector<HttpRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  HttpHandler handler_;
  std::mutex mu_;
  std::vector<HttpRequest> seen_;
  // Declared last and so destroyed first: the handler, the mutex and the list are still alive
  // while the server goes down.
  std::unique_ptr<HttpServer> server_;
};

HttpResponse Reply(int status, std::string body, HttpFields headers = {}) {
  HttpResponse r;
  r.status = status;
  r.content_type = "text/x-test";
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// A door that handlers wait at until the test opens it (or a bound passes).
class Gate {
 public:
  // The door stays open once opened, so handlers that reach Wait later pass straight through.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    // The predicate covers an Open that came before the wait as well as spurious wakeups. The
    // result is ignored: after 20 seconds the handler goes on as if the door had opened.
    cv_.wait_for(lock, 20s, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Wine's ntdll exports wine_get_version and the one in Windows does not, so the lookup tells the
// two apart.
bool OnWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(WinHttp, GetAndPostCarryHeadersAndBodies) {
  // The answer echoes what arrived, so one comparison checks both directions: a POST of "hi" would
  // come back as "POST:hi".
  Site site([](const HttpRequest& r) { return Reply(r.path == "/missing" ? 404 : 200, r.method + ":" + r.body); });
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    long status;
    // Empty for the GETs, which announce no length, but "0" for the POST without a body, which
    // still has to state one.
    std::string length;  // the Content-Length the server saw
  };
  // The /echo body is built with an explicit length of 5, since a plain literal would end at its
  // NUL byte; it shows that NUL, CR and LF pass through unchanged both ways.
  for (const Case& c : {Case{"GET", "/x?q=1", "", 200, ""}, Case{"GET", "/missing", "", 404, ""},
                        Case{"POST", "/echo", std::string("a\0b\r\n", 5), 200, "5"},
                        Case{"POST", "/empty", "", 200, "0"}}) {
    ClientRequest req;
    req.method = c.method;
    req.url = site.At(c.path);
    req.body = c.body;
    req.headers = {{"Authorization", "Bearer k"}, {"X-Extra", "one two"}};
    auto res = SendHttp(req);
    ASSERT_TRUE(res) << c.path << ": " << res.error().message();
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(res->body, c.method + ":" + c.body) << c.path;
    EXPECT_EQ(res->content_type, "text/x-test");
    EXPECT_EQ(res->location, "");
    // The requests run one after another, so the last one recorded belongs to this case.
    HttpRequest seen = site.Seen().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.Header("authorization"), "Bearer k");
    EXPECT_EQ(seen.Header("x-extra"), "one two");
    EXPECT_EQ(seen.Header("content-length"), c.length) << c.path;
    // The client must not add a User-Agent or an Expect header of its own.
    EXPECT_EQ(seen.Header("user-agent"), "");
    EXPECT_EQ(seen.Header("expect"), "");
  }
  EXPECT_EQ(site.Seen()[0].Query("q"), "1");
}

TEST(WinHttp, AFormStreamsItsFileInChunksWithoutALength) {
  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("win-http-form-" + std::to_string(::GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  // Larger than one piece read from the file, so that it goes out in several chunks.
  std::string content;
  // The running numbers "0,1,2,..." make the text differ along its length, so a lost, repeated or
  // swapped chunk shows up in the comparison. The loop ends after "35184,", at exactly 200000
  // bytes.
  for (int i = 0; content.size() < 200000; ++i) content += std::to_string(i) + ",";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before SendHttp reads it.
  std::ofstream(dir / "a.tar.gz", std::ios::binary) << content;

  // The limit of 1048576 bytes leaves room for the 200000 bytes of the file plus the multipart
  // framing.
  Site site([](const HttpRequest&) { return Reply(200, "{}"); }, {.max_body = 1 << 20});
  ClientRequest req;
  req.method = "POST";
  req.url = site.At("/api/publish");
  // One part comes from memory, one from a file that is sent under another name than it has on
  // disk, and one has a quote in its name that needs escaping.
  req.form = {{.name = "manifest", .data = "{\"id\":\"x\"}"},
              {.name = "source", .filename = "source.tar.gz", .content_type = "application/gzip",
               .file = (dir / "a.tar.gz").generic_string()},
              {.name = "odd\"name", .data = "last"}};
  auto res = SendHttp(req);
  // Removed before the first assertion, so a failing test leaves no directory behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  HttpRequest seen = site.Seen().back();
  if (OnWine()) {
    // Wine's WinHTTP cannot send a body of unknown length: there the form
    // goes out with its length.
    EXPECT_EQ(seen.Header("content-length"), std::to_string(seen.body.size()));
    EXPECT_EQ(seen.Header("transfer-encoding"), "");
  } else {
    EXPECT_EQ(seen.Header("content-length"), "");
    EXPECT_EQ(seen.Header("transfer-encoding"), "chunked");
  }
  std::string type = seen.Header("content-type");
  // rfind with position 0 can match only at the start, which makes it a prefix test. It is an
  // ASSERT because the boundary is cut out of this value next.
  ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
  std::string boundary = type.substr(type.find('=') + 1);
  // The whole body is compared byte for byte: "--" and the boundary come before each part, and a
  // further "--" ends the last one. The quote in the third name appears as %22, and only the file
  // part has a Content-Type.
  EXPECT_EQ(seen.body, "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"manifest\"\r\n\r\n{\"id\":\"x\"}\r\n--" +
                           boundary +
                           "\r\nContent-Disposition: form-data; name=\"source\"; filename=\"source.tar.gz\"\r\n"
                           "Content-Type: application/gzip\r\n\r\n" +
                           content + "\r\n--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"odd%22name\"\r\n\r\nlast\r\n--" + boundary +
                           "--\r\n");
}

TEST(WinHttp, AMissingFilePartFailsBeforeAnythingIsSent) {
  Site site([](const HttpRequest&) { return Reply(200, ""); });
  ClientRequest req;
  req.method = "POST";
  req.url = site.At("/api/publish");
  req.form = {{.name = "source", .file = "C:/nonexistent/a.tar.gz"}};
  auto res = SendHttp(req);
  ASSERT_FALSE(res);
  // The path appears in the message as it was given, with forward slashes.
  EXPECT_EQ(res.error().message(), "open C:/nonexistent/a.tar.gz: no such file or directory");
  EXPECT_TRUE(site.Seen().empty());
}

// Answers with a redirect per path: path -> (status, Location).
HttpHandler Redirects(std::map<std::string, std::pair<int, std::string>> table) {
  // The table moves into the handler, which outlives this call. The captured map is const, hence
  // find rather than operator[].
  return [table = std::move(table)](const HttpRequest& r) {
    auto it = table.find(r.path);
    // A path outside the table is where a redirect lands; echoing the method and body shows what
    // the client sent on its last hop.
    if (it == table.end()) return Reply(200, "landed " + r.method + " " + r.body);
    return Reply(it->second.first, "moved", {{"Location", it->second.second}});
  };
}

TEST(WinHttp, RedirectsKeepTheTokenOnTheirOriginAndDropItElsewhere) {
  Site target([](const HttpRequest& r) { return Reply(200, "landed " + r.path); });
  // The chain covers three forms of Location: "/b" is an absolute path, "c" resolves against /b to
  // /c, and the last is a full URL on another port, which already makes it another origin. The
  // target has to exist first, because its port goes into this table.
  Site origin(Redirects({{"/a", {301, "/b"}}, {"/b", {302, "c"}}, {"/c", {307, target.At("/there")}}}));
  ClientRequest req;
  req.url = origin.At("/a");
  req.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "s=1"}, {"X-Keep", "yes"}};
  auto res = SendHttp(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "landed /there");
  // Once a redirect has been followed, no location is left to report.
  EXPECT_EQ(res->location, "");
  auto hops = origin.Seen();
  ASSERT_EQ(hops.size(), 3u);
  for (const HttpRequest& hop : hops) EXPECT_EQ(hop.Header("authorization"), "Bearer secret") << hop.path;
  EXPECT_EQ(hops[2].path, "/c");
  // If the target got no request, at throws and the test fails, where [0] would read past the end.
  HttpRequest last = target.Seen().at(0);
  // Only the credentials, Authorization and Cookie, are dropped on the way to the other origin;
  // the ordinary X-Keep header still arrives.
  EXPECT_EQ(last.Header("authorization"), "");
  EXPECT_EQ(last.Header("cookie"), "");
  EXPECT_EQ(last.Header("x-keep"), "yes");
}

TEST(WinHttp, RedirectsChangeTheMethodAsBrowsersDo) {
  struct Case {
    int status;
    std::string landed;  // what the last hop saw
  };
  // A 301, 302 or 303 turns the POST into a GET without its body, so "landed GET " ends in the
  // space before an empty body. A 307 or 308 repeats the POST with "body".
  for (const Case& c : {Case{301, "landed GET "}, Case{302, "landed GET "}, Case{303, "landed GET "},
                        Case{307, "landed POST body"}, Case{308, "landed POST body"}}) {
    Site site(Redirects({{"/from", {c.status, "/to"}}}));
    ClientRequest req;
    req.method = "POST";
    req.url = site.At("/from");
    req.body = "body";
    auto res = SendHttp(req);
    ASSERT_TRUE(res) << c.status << ": " << res.error().message();
    EXPECT_EQ(res->body, c.landed) << c.status;
  }
}

TEST(WinHttp, ARedirectNotFollowedIsTheAnswerWithItsAbsoluteTarget) {
  // Nothing needs to listen on localhost port 1, since that target is only reported and not
  // contacted.
  Site site(Redirects({{"/dir/here", {302, "there?x=1"}}, {"/abs", {301, "http://localhost:1/y"}}}));
  struct Case {
    std::string path;
    long status;
    std::string location;
  };
  // The relative "there?x=1" replaces the last segment of /dir/here, giving /dir/there?x=1 on the
  // same host and port. A target that is already absolute comes back unchanged, and a plain answer
  // has none.
  for (const Case& c : {Case{"/dir/here", 302, site.At("/dir/there?x=1")},
                        Case{"/abs", 301, "http://localhost:1/y"}, Case{"/plain", 200, ""}}) {
    ClientRequest req;
    req.url = site.At(c.path);
    req.follow_redirects = false;
    auto res = SendHttp(req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(res->location, c.location) << c.path;
    // The redirect's own body reaches the caller as well.
    if (c.status == 302) {
      EXPECT_EQ(res->body, "moved");
    }
  }
  // Three cases and three requests: no redirect led to a further one here.
  EXPECT_EQ(site.Seen().size(), 3u);
}

TEST(WinHttp, RedirectsEndAfterTenAndOnlyGoToHttp) {
  Site loop(Redirects({{"/loop", {302, "/loop"}}, {"/ftp", {302, "ftp://127.0.0.1/x"}}}));
  ClientRequest req;
  req.url = loop.At("/loop");
  auto res = SendHttp(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "maximum (10) redirects followed");
  // The first request plus ten followed redirects make eleven; the eleventh redirect is the one
  // that fails.
  EXPECT_EQ(loop.Seen().size(), 11u);

  // The first hop is ordinary HTTP, so the error comes from checking the scheme of the redirect's
  // target.
  req.url = loop.At("/ftp");
  res = SendHttp(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "protocol \"ftp\" not supported");
}

TEST(WinHttp, HttpsOnlyRefusesPlainHttpBeforeConnecting) {
  Site site([](const HttpRequest&) { return Reply(200, ""); });
  ClientRequest req;
  req.url = site.At("/");
  req.https_only = true;
  auto res = SendHttp(req);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message().find("not supported"), std::string::npos) << res.error().message();
  // The scheme alone decides, so the running server sees no request.
  EXPECT_TRUE(site.Seen().empty());
}

TEST(WinHttp, ALongerAnswerThanAllowedFails) {
  Site site([](const HttpRequest&) { return Reply(200, std::string(300000, 'b')); });
  // 4096 is passed long before the end of the 300000 bytes, while 299999 is passed only by the
  // very last one.
  for (size_t limit : {size_t{4096}, size_t{299999}}) {
    ClientRequest req;
    req.url = site.At("/big");
    req.max_response = limit;
    auto res = SendHttp(req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "response larger than " + std::to_string(limit) + " bytes");
  }
  ClientRequest exact;
  exact.url = site.At("/big");
  // The limit is inclusive: an answer of exactly that size is accepted.
  exact.max_response = 300000;
  auto res = SendHttp(exact);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body.size(), 300000u);
}

TEST(WinHttp, CancellingOrRunningOutOfTimeEndsAWaitingRequest) {
  Gate gate;
  Site site([&gate](const HttpRequest&) {
    gate.Wait();
    return Reply(200, "late");
  });
  ClientRequest stopped;
  stopped.url = site.At("/slow");
  // Raised while the answer is still awaited, as an interruption is.
  std::stop_source stop;
  stopped.stop = stop.get_token();
  std::jthread raise([&stop] {
    std::this_thread::sleep_for(150ms);
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto res = SendHttp(stopped);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "interrupted");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  ClientRequest slow;
  slow.url = site.At("/slow");
  slow.total_timeout = 300ms;
  res = SendHttp(slow);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message().find("timed out"), std::string::npos) << res.error().message();
  gate.Open();
}

TEST(WinHttp, TransportFailuresNameTheAddress) {
  ClientRequest refused;
  // The test relies on nothing listening on port 9 of the loopback address.
  refused.url = "http://127.0.0.1:9/";
  auto res = SendHttp(refused);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message().find("127.0.0.1 port 9"), std::string::npos) << res.error().message();

  // In order: no scheme at all, two schemes that are not HTTP, and an HTTP address without a host.
  for (const char* url : {"not a url", "ftp://127.0.0.1/x", "file:///C:/Windows/win.ini", "http://:80/"}) {
    ClientRequest bad;
    bad.url = url;
    EXPECT_FALSE(SendHttp(bad)) << url;
  }
  ClientRequest put;
  // The address is the one refused above, yet the error names the method, so the method is checked
  // before any connection is reported as failed.
  put.method = "PUT";
  put.url = "http://127.0.0.1:9/";
  res = SendHttp(put);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "unsupported HTTP method PUT");
}

// A plain Winsock connection to one loopback address.
class RawClient {
 public:
  RawClient(int family, uint16_t port) {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    s_ = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
    // Winsock takes this timeout as a DWORD in milliseconds. After 20 seconds of silence recv
    // fails, so a server that keeps the connection open can't hang the test.
    DWORD timeout = 20000;
    ::setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    int rc;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = ::htons(port);
      a.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
      rc = ::connect(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = ::htons(port);
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // A failed connect doesn't throw; callers check connected() before they use the socket.
    connected_ = rc == 0;
  }
  ~RawClient() {
    ::closesocket(s_);
    ::WSACleanup();
  }
  bool connected() const { return connected_; }
  // Sends `request` and reads until the server closes the connection.
  std::string Exchange(const std::string& request) {
    ::send(s_, request.data(), static_cast<int>(request.size()), 0);
    std::string answer;
    char buf[4096];
    // recv returns 0 when the server closes and a negative value on an error or timeout, and both
    // end the loop with what has arrived so far. Requests should therefore send "Connection:
    // close", or the call lasts until the timeout.
    for (int n; (n = ::recv(s_, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    return answer;
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
  bool connected_ = false;
};

// A proxy on 127.0.0.1 that answers its first request itself and keeps the
// request's head.
class FakeProxy {
 public:
  FakeProxy() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The port stays zero, so bind lets the system choose a free one, and getsockname reads it
    // back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    int len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ::ntohs(a.sin_port);
    // Started only after the socket listens and port_ is set, so a client can connect as soon as
    // the constructor returns. The thread serves a single connection and then ends.
    thread_ = std::thread([this] {
      SOCKET c = ::accept(listener_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      std::string head;
      char buf[4096];
      // The head may arrive in several pieces, so reading goes on until the blank line that ends
      // it, or until the client closes or recv fails.
      for (int n; head.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
        head.append(buf, static_cast<size_t>(n));
      }
      {
        // Stored before the answer is sent, so a test that has its response can already read the
        // head.
        std::lock_guard lock(mu_);
        head_ = head;
      }
      // The length of 9 counts "via proxy": three letters, a space and five letters.
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nvia proxy";
      ::send(c, answer.data(), static_cast<int>(answer.size()), 0);
      ::shutdown(c, SD_SEND);
      ::closesocket(c);
    });
  }
  ~FakeProxy() {
    ::closesocket(listener_);  // ends a waiting accept
    // The thread uses the members, so it must end before they are destroyed; destroying a
    // std::thread that is still joinable would terminate the program.
    thread_.join();
    ::WSACleanup();
  }
  uint16_t Port() const { return port_; }
  std::string Head() {
    std::lock_guard lock(mu_);
    return head_;
  }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string head_;
};

// Sets an environment variable for one test.
class EnvVar {
 public:
  // Only the pointer to the name is kept for the destructor, so the name has to outlive this
  // object, as a string literal does.
  EnvVar(const char* name, const std::string& value) : name_(name) { ::_putenv_s(name, value.c_str()); }
  // An empty value makes _putenv_s remove the variable; a value it had before the test is not
  // brought back.
  ~EnvVar() { ::_putenv_s(name_, ""); }

 private:
  const char* name_;
};

TEST(WinHttp, TheEnvironmentsProxyCarriesPlainHttpUnlessNoProxyNamesTheHost) {
  Site site([](const HttpRequest&) { return Reply(200, "direct"); });
  FakeProxy proxy;
  EnvVar http_proxy("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.Port()));
  {
    // The host matches the second entry, so the space after the comma must not get in the way. The
    // variable goes at the end of this block, and the later request to localhost, which the list
    // also names, then takes the proxy.
    EnvVar no_proxy("no_proxy", "localhost, 127.0.0.1");
    ClientRequest req;
    req.url = site.At("/x");
    auto res = SendHttp(req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, "direct");
  }
  // The proxy gets the whole address (the name differs from the proxy's own,
  // which Wine needs to see that a proxy is in the way).
  ClientRequest req;
  req.url = site.At("/y?z=1", "localhost");
  auto res = SendHttp(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "via proxy");
  EXPECT_EQ(proxy.Head().rfind("GET " + req.url + " HTTP/1.1\r\n", 0), 0u) << proxy.Head();
  // Only the direct request reached the site; the second was answered by the proxy itself.
  EXPECT_EQ(site.Seen().size(), 1u);
}

TEST(WinHttp, TheServerAnswersOnBothLoopbacks) {
  Site site([](const HttpRequest& r) { return Reply(200, "hello " + r.path); });
  // The IPv6 address is bracketed because the same string goes into both the Host header and the
  // URL, where a port follows it.
  for (auto [family, host] : {std::pair{AF_INET, "127.0.0.1"}, std::pair{AF_INET6, "[::1]"}}) {
    RawClient client(family, site.Port());
    ASSERT_TRUE(client.connected()) << host;
    std::string answer = client.Exchange("GET /raw HTTP/1.1\r\nHost: " + std::string(host) + ":" +
                                         std::to_string(site.Port()) + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << host << ": " << answer;
    EXPECT_NE(answer.find("hello /raw"), std::string::npos) << host;

    ClientRequest req;
    req.url = site.At("/client", host);
    auto res = SendHttp(req);
    ASSERT_TRUE(res) << host << ": " << res.error().message();
    EXPECT_EQ(res->body, "hello /client");
  }
  // A page elsewhere that reaches the port under its own name is refused.
  RawClient stranger(AF_INET, site.Port());
  // The connection comes from loopback like the others, so the foreign name in the Host header is
  // what earns the 403.
  std::string answer = stranger.Exchange("GET / HTTP/1.1\r\nHost: evil.example:" + std::to_string(site.Port()) +
                                         "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer;
}

TEST(WinHttp, ATakenPortIsReportedAsInUse) {
  Site first([](const HttpRequest&) { return Reply(200, ""); });
  HttpServerOptions options;
  // The first server is still running and holds this port, so the second Start has to fail.
  options.port = first.Port();
  auto second = HttpServer::Start(options, [](const HttpRequest&) { return Reply(200, ""); });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "port " + std::to_string(first.Port()) + " is already in use");
}

TEST(WinHttp, AStoppedServerFreesItsPort) {
  uint16_t port;
  {
    Site site([](const HttpRequest&) { return Reply(200, "one"); });
    // Copied out because the site is destroyed at the end of this block, which stops its server.
    port = site.Port();
    ClientRequest req;
    req.url = site.At("/");
    // A real exchange comes first, so the port has to be free again even after it has carried a
    // connection.
    ASSERT_TRUE(SendHttp(req));
  }
  HttpServerOptions options;
  options.port = port;
  auto again = HttpServer::Start(options, [](const HttpRequest&) { return Reply(200, "two"); });
  ASSERT_TRUE(again) << again.error().message();
  ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto res = SendHttp(req);
  ASSERT_TRUE(res) << res.error().message();
  // The body "two" shows that the new server answered, not a remnant of the first.
  EXPECT_EQ(res->body, "two");
}

}  // namespace
}  // namespace norvane::net
