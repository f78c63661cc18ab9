// A small HTTP server on the loopback interface only (127.0.0.1 and ::1 on
// one port), for the dev preview and the login callback. It runs on
// libmicrohttpd from the on-demand library (sys/heavy.h) and is hardened for a
// machine where any web page may try to reach it: loopback Host names only,
// GET/HEAD/POST only, capped connections, idle time and request bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace norvane::net {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

// One request as the handler sees it.
struct HttpRequest {
  std::string method;  // "GET", "HEAD" or "POST"
  std::string path;    // percent-decoded, without the query
  HttpFields query;    // decoded query parameters in order of appearance
  HttpFields headers;  // request headers in order of appearance
  std::string body;    // POST only, at most HttpServerOptions::max_body bytes

  // The first value of query parameter `name`, "" when it is absent.
  std::string Query(std::string_view name) const;
  // The first value of header `name` (any case), "" when it is absent.
  std::string Header(std::string_view name) const;
};

class EventBroadcaster;

// The handler's answer.
struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  HttpFields headers;  // extra response headers
  std::string body;
  // When set, the answer is a text/event-stream that carries every event this
  // broadcaster publishes from now on; `body` and `content_type` are ignored.
  std::shared_ptr<EventBroadcaster> events;
};

// Called on the server's connection threads, several at a time. An exception
// it lets out becomes a 500 answer.
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// Where to listen and the limits that keep a misbehaving client small.
struct HttpServerOptions {
  uint16_t port = 0;                   // 0: any free port
  size_t max_body = 64 * 1024;         // larger POST bodies get 413
  unsigned max_connections = 32;       // per address; more are closed at once
  unsigned idle_timeout_seconds = 30;  // an idle connection is closed after this
};

// A running server. Stop (or the destructor) ends it.
class HttpServer {
 public:
  // Listens on 127.0.0.1 and, when the machine has it, ::1 with the same port,
  // and serves `handler`. Fails with "port 5173 is already in use" when the
  // port is taken on either address, or when the on-demand library cannot be
  // loaded.
  static base::Result<std::unique_ptr<HttpServer>> Start(const HttpServerOptions& options, HttpHandler handler);

  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port the server listens on.
  uint16_t port() const;

  // Ends open event streams, stops accepting and returns once every request
  // in flight has been answered. A second call does nothing.
  void Stop();

  struct Impl;  // the running daemons, shared with their callbacks

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct EventStream;

// Server-sent events: every stream opened on it gets each published event
// until the broadcaster or the server closes. Thread-safe.
class EventBroadcaster {
 public:
  EventBroadcaster() = default;
  EventBroadcaster(const EventBroadcaster&) = delete;
  EventBroadcaster& operator=(const EventBroadcaster&) = delete;

  // Sends "event: <event>" (when not empty) and one "data: " line per line of
  // `data` to all open streams.
  void Publish(std::string_view data, std::string_view event = "");
  // Ends all streams; streams opened later end at once.
  void Close();

 private:
  friend struct HttpServer::Impl;
  // A new stream that follows this broadcaster.
  std::shared_ptr<EventStream> Subscribe();

  std::mutex mu_;
  std::vector<std::weak_ptr<EventStream>> streams_;
  bool closed_ = false;
};

}  // namespace norvane::net
