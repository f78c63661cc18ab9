#include "net/http_server.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include "base/text.h"
#include "heavy/mhd_api.h"
#include "net/listen.h"
#include "sys/heavy.h"

namespace norvane::net {

namespace {

// An open stream that sees no event for this long gets a comment line, which
// also finds out when the browser has gone away.
constexpr auto kKeepAlive = std::chrono::seconds(10);
// Room for the request line and headers of one request.
constexpr size_t kHeaderMemory = 32 * 1024;
// How long Stop lets requests in flight finish sending their answers.
constexpr auto kDrain = std::chrono::seconds(5);
// A body over the cap is read and dropped up to this much more, so that the
// client can read its 413; beyond that the connection is closed.
constexpr size_t kDiscardLimit = 1 << 20;
// Tries with a new port when ::1 has the port that 127.0.0.1 got.
constexpr int kPortTries = 16;

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::AsciiLower(a) == base::AsciiLower(b);
}

std::string First(const HttpFields& fields, std::string_view name, bool any_case) {
  for (const auto& [key, value] : fields) {
    if (any_case ? EqualsNoCase(key, name) : key == name) return value;
  }
  return "";
}

}  // namespace

std::string HttpRequest::Query(std::string_view name) const { return First(query, name, false); }

std::string HttpRequest::Header(std::string_view name) const { return First(headers, name, true); }

// What one event-stream answer still has to send. Filled by its broadcaster,
// drained by the connection thread, ended by the broadcaster or the server.
struct EventStream {
  std::mutex mu;
  std::condition_variable cv;
  std::string pending = ":\n\n";  // a comment, so that the answer starts at once
  bool ended = false;

  void Push(const std::string& text) {
    std::lock_guard lock(mu);
    if (!ended) pending += text;
    cv.notify_all();
  }

  void End() {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  }
};

void EventBroadcaster::Publish(std::string_view data, std::string_view event) {
  std::string text;
  if (!event.empty()) text += "event: " + std::string(event.substr(0, event.find_first_of("\r\n"))) + "\n";
  // Every line break form ends an event-stream line, so each becomes its own data line.
  size_t start = 0;
  while (true) {
    size_t end = data.find_first_of("\r\n", start);
    text += "data: ";
    text += data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    text += "\n";
    if (end == std::string_view::npos) break;
    start = end + (data.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  text += "\n";
  std::lock_guard lock(mu_);
  std::erase_if(streams_, [](const std::weak_ptr<EventStream>& w) { return w.expired(); });
  for (const auto& weak : streams_) {
    if (auto stream = weak.lock()) stream->Push(text);
  }
}

void EventBroadcaster::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (const auto& weak : streams_) {
    if (auto stream = weak.lock()) stream->End();
  }
  streams_.clear();
}

std::shared_ptr<EventStream> EventBroadcaster::Subscribe() {
  auto stream = std::make_shared<EventStream>();
  std::lock_guard lock(mu_);
  if (closed_) {
    stream->End();
  } else {
    streams_.push_back(stream);
  }
  return stream;
}

struct HttpServer::Impl {
  const NorvaneMhdApi* mhd = nullptr;
  HttpServerOptions options;
  HttpHandler handler;
  uint16_t port = 0;
  MHD_Daemon* daemons[2] = {nullptr, nullptr};

  std::mutex stop_mu;  // makes concurrent Stop calls wait for the first
  bool stopped = false;

  std::mutex mu;  // guards the three below
  std::condition_variable idle;  // signalled when in_flight drops to 0
  bool stopping = false;
  std::vector<std::shared_ptr<EventStream>> streams;
  int in_flight = 0;  // requests between their headers and their last byte sent

  // Registers a new stream of `events`, or ends it at once once stopping.
  std::shared_ptr<EventStream> OpenStream(EventBroadcaster& events);
};

namespace {

using Impl = HttpServer::Impl;

// The state of a POST while its body arrives.
struct Upload {
  std::string body;
  size_t dropped = 0;    // bytes read past the cap
  bool answered = false;  // an answer is queued; anything more is dropped
};

// The reader of one event-stream answer.
struct StreamReader {
  Impl* server;
  std::shared_ptr<EventStream> stream;
};

ssize_t ReadEvents(void* cls, uint64_t /*pos*/, char* buf, size_t max) {
  EventStream& s = *static_cast<StreamReader*>(cls)->stream;
  std::unique_lock lock(s.mu);
  if (s.pending.empty() && !s.ended &&
      !s.cv.wait_for(lock, kKeepAlive, [&] { return !s.pending.empty() || s.ended; })) {
    s.pending = ":\n\n";
  }
  if (s.pending.empty()) return MHD_CONTENT_READER_END_OF_STREAM;
  size_t n = std::min(max, s.pending.size());
  std::memcpy(buf, s.pending.data(), n);
  s.pending.erase(0, n);
  return static_cast<ssize_t>(n);
}

void FreeEvents(void* cls) {
  auto* reader = static_cast<StreamReader*>(cls);
  reader->stream->End();
  {
    std::lock_guard lock(reader->server->mu);
    std::erase(reader->server->streams, reader->stream);
  }
  delete reader;
}

MHD_Result Queue(Impl& s, MHD_Connection* c, int status, MHD_Response* r, const HttpResponse& answer,
                 const std::string& content_type) {
  if (r == nullptr) return MHD_NO;
  MHD_Result ok = s.mhd->add_response_header(r, "Content-Type", content_type.c_str());
  for (const auto& [key, value] : answer.headers) {
    if (ok == MHD_YES) ok = s.mhd->add_response_header(r, key.c_str(), value.c_str());
  }
  if (ok == MHD_YES) ok = s.mhd->queue_response(c, static_cast<unsigned>(status), r);
  s.mhd->destroy_response(r);
  return ok;
}

MHD_Result Answer(Impl& s, MHD_Connection* c, const HttpResponse& answer) {
  if (answer.events == nullptr) {
    MHD_Response* r = s.mhd->create_response_from_buffer(
        answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
    return Queue(s, c, answer.status, r, answer, answer.content_type);
  }
  auto* reader = new StreamReader{&s, nullptr};
  reader->stream = s.OpenStream(*answer.events);
  MHD_Response* r = s.mhd->create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, ReadEvents, reader, FreeEvents);
  if (r == nullptr) {
    FreeEvents(reader);
    return MHD_NO;
  }
  HttpResponse with_cache = answer;
  with_cache.headers.emplace_back("Cache-Control", "no-cache");
  return Queue(s, c, answer.status, r, with_cache, "text/event-stream");
}

MHD_Result Refuse(Impl& s, MHD_Connection* c, int status, std::string text, HttpFields headers = {}) {
  return Answer(s, c, HttpResponse{.status = status, .headers = std::move(headers), .body = std::move(text) + "\n"});
}

MHD_Result Collect(void* cls, MHD_ValueKind /*kind*/, const char* key, const char* value) {
  static_cast<HttpFields*>(cls)->emplace_back(key != nullptr ? key : "", value != nullptr ? value : "");
  return MHD_YES;
}

// A browser sends the name it used to reach us; a page on another site that
// resolves its own name to 127.0.0.1 (DNS rebinding) sends that name instead.
bool LoopbackHost(std::string_view host, uint16_t port) {
  for (std::string_view name : {"localhost", "127.0.0.1", "[::1]"}) {
    if (EqualsNoCase(host, std::string(name) + ":" + std::to_string(port))) return true;
    if (port == 80 && EqualsNoCase(host, name)) return true;
  }
  return false;
}

MHD_Result Dispatch(Impl& s, MHD_Connection* c, const char* url, const char* method, std::string body) {
  HttpRequest request{.method = method, .path = url != nullptr ? url : "", .body = std::move(body)};
  s.mhd->get_connection_values(c, MHD_GET_ARGUMENT_KIND, Collect, &request.query);
  s.mhd->get_connection_values(c, MHD_HEADER_KIND, Collect, &request.headers);
  HttpResponse answer;
  try {
    answer = s.handler(request);
  } catch (...) {
    answer = HttpResponse{.status = 500, .body = "internal error\n"};
  }
  return Answer(s, c, answer);
}

MHD_Result OnRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char* /*version*/,
                     const char* upload_data, size_t* upload_data_size, void** con_cls) {
  Impl& s = *static_cast<Impl*>(cls);
  if (*con_cls == nullptr) {
    // The headers are in; no body has been read yet. Every request that gets
    // here ends in OnCompleted.
    {
      std::lock_guard lock(s.mu);
      ++s.in_flight;
    }
    HttpFields headers;
    s.mhd->get_connection_values(c, MHD_HEADER_KIND, Collect, &headers);
    auto* upload = new Upload;
    *con_cls = upload;
    upload->answered = true;
    if (!LoopbackHost(First(headers, "Host", true), s.port)) return Refuse(s, c, 403, "forbidden");
    std::string_view m = method;
    if (m == "GET" || m == "HEAD") return Dispatch(s, c, url, method, "");
    if (m != "POST") return Refuse(s, c, 405, "method not allowed", {{"Allow", "GET, HEAD, POST"}});
    std::string length = First(headers, "Content-Length", true);
    uint64_t declared = 0;
    std::from_chars(length.data(), length.data() + length.size(), declared);
    if (declared > s.options.max_body) return Refuse(s, c, 413, "request body too large");
    upload->answered = false;  // the body follows
    return MHD_YES;
  }
  auto& upload = *static_cast<Upload*>(*con_cls);
  if (upload.answered) {
    *upload_data_size = 0;
    return MHD_YES;
  }
  if (*upload_data_size > 0) {
    // libmicrohttpd takes an answer only once the whole body is in, so a body
    // over the cap is read to its end and dropped.
    size_t n = *upload_data_size;
    *upload_data_size = 0;
    if (upload.dropped == 0 && upload.body.size() + n <= s.options.max_body) {
      upload.body.append(upload_data, n);
      return MHD_YES;
    }
    upload.dropped += n;
    upload.body.clear();
    return upload.dropped > kDiscardLimit ? MHD_NO : MHD_YES;
  }
  upload.answered = true;
  if (upload.dropped > 0) return Refuse(s, c, 413, "request body too large");
  return Dispatch(s, c, url, method, std::move(upload.body));
}

void OnCompleted(void* cls, MHD_Connection* /*c*/, void** con_cls, MHD_RequestTerminationCode /*code*/) {
  delete static_cast<Upload*>(*con_cls);
  *con_cls = nullptr;
  Impl& s = *static_cast<Impl*>(cls);
  std::lock_guard lock(s.mu);
  if (--s.in_flight == 0) s.idle.notify_all();
}

// The two loopback sockets on one port; v6 is kNoSocket when the machine has
// no ::1.
struct Sockets {
  listen::Socket v4 = listen::kNoSocket;
  listen::Socket v6 = listen::kNoSocket;
  uint16_t port = 0;
};

base::Result<Sockets> OpenLoopback(uint16_t port) {
  using listen::ListenFailure;
  for (int attempt = 0; attempt < kPortTries; ++attempt) {
    listen::Listener v4 = listen::ListenLoopback(listen::Loopback::kV4, port);
    if (v4.failure == ListenFailure::kInUse) return base::Failf("port {} is already in use", port);
    if (v4.failure != ListenFailure::kNone) return base::Failf("could not listen on 127.0.0.1:{}: {}", port, v4.message);
    uint16_t chosen = listen::BoundPort(v4.socket);
    listen::Listener v6 = listen::ListenLoopback(listen::Loopback::kV6, chosen);
    if (v6.failure == ListenFailure::kNone) return Sockets{v4.socket, v6.socket, chosen};
    if (v6.failure == ListenFailure::kNoAddress) return Sockets{v4.socket, listen::kNoSocket, chosen};
    listen::CloseSocket(v4.socket);
    if (v6.failure != ListenFailure::kInUse) return base::Failf("could not listen on [::1]:{}: {}", chosen, v6.message);
    if (port != 0) return base::Failf("port {} is already in use", port);
  }
  return base::Fail("could not find a port that is free on both 127.0.0.1 and ::1");
}

}  // namespace

std::shared_ptr<EventStream> HttpServer::Impl::OpenStream(EventBroadcaster& events) {
  std::shared_ptr<EventStream> stream = events.Subscribe();
  std::lock_guard lock(mu);
  if (stopping) {
    stream->End();
  } else {
    streams.push_back(stream);
  }
  return stream;
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::Start(const HttpServerOptions& options, HttpHandler handler) {
  auto api = sys::Heavy();
  if (!api) return base::Unexpected(api.error());
  auto sockets = OpenLoopback(options.port);
  if (!sockets) return base::Unexpected(sockets.error());
  auto impl = std::make_unique<Impl>();
  impl->mhd = (*api)->mhd;
  impl->options = options;
  impl->handler = std::move(handler);
  impl->port = sockets->port;
  // Thread per connection: a handler or an open event stream blocks only its
  // own connection, and MHD_stop_daemon joins them all.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | listen::PollFlag() | MHD_USE_ITC;
  listen::Socket fds[2] = {sockets->v4, sockets->v6};
  for (int i = 0; i < 2; ++i) {
    if (fds[i] == listen::kNoSocket) continue;
    // The socket goes through "..." as libmicrohttpd's own type, which is
    // wider than an int on Windows.
    impl->daemons[i] = impl->mhd->start_daemon(
        flags | (i == 1 ? MHD_USE_IPv6 : 0), 0, nullptr, nullptr, OnRequest, impl.get(), MHD_OPTION_LISTEN_SOCKET,
        static_cast<MHD_socket>(fds[i]), MHD_OPTION_CONNECTION_LIMIT, options.max_connections,
        MHD_OPTION_CONNECTION_TIMEOUT, options.idle_timeout_seconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kHeaderMemory,
        MHD_OPTION_NOTIFY_COMPLETED, OnCompleted, impl.get(), MHD_OPTION_END);
    if (impl->daemons[i] == nullptr) {
      // The daemons started so far own (and close) their sockets.
      for (int j = i; j < 2; ++j) {
        if (fds[j] != listen::kNoSocket) listen::CloseSocket(fds[j]);
      }
      HttpServer failed(std::move(impl));
      return base::Failf("could not start the HTTP server on port {}", sockets->port);
    }
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { Stop(); }

uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::Stop() {
  std::lock_guard stop_lock(impl_->stop_mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  // No new connections from here on; the listening sockets are closed only
  // after the daemons have stopped using them.
  std::vector<MHD_socket> listeners;
  for (MHD_Daemon* d : impl_->daemons) {
    if (d != nullptr) listeners.push_back(impl_->mhd->quiesce_daemon(d));
  }
  std::vector<std::shared_ptr<EventStream>> open;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    open = impl_->streams;
  }
  // An open stream would hold its connection thread, which MHD_stop_daemon
  // joins; ended, it sends its last chunk like any other answer.
  for (const auto& stream : open) stream->End();
  // MHD_stop_daemon cuts connections off mid-answer, so let the answers being
  // sent (a login page, say) reach the browser first, within a bound.
  {
    std::unique_lock lock(impl_->mu);
    impl_->idle.wait_for(lock, kDrain, [&] { return impl_->in_flight == 0; });
  }
  for (MHD_Daemon* d : impl_->daemons) {
    if (d != nullptr) impl_->mhd->stop_daemon(d);
  }
  for (MHD_socket fd : listeners) {
    if (fd != MHD_INVALID_SOCKET) listen::CloseSocket(static_cast<listen::Socket>(fd));
  }
}

}  // namespace norvane::net
