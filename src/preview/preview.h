// The local preview of dev mode: a loopback web server with a host page that
// loads the shared libraries from the project's node_modules, runs the
// space's current bundle from dist/ and mounts one of its pages, and that
// reloads itself whenever dev mode has installed a new build.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http_server.h"

namespace norvane::preview {

// The port the preview takes unless NORVANE_PREVIEW_PORT says otherwise.
inline constexpr uint16_t kDefaultPort = 5173;

// What the preview serves: the project folder and the space's id.
struct Site {
  std::string root;
  std::string space_id;
};

// The port asked for by the value of NORVANE_PREVIEW_PORT: nullopt for "off",
// kDefaultPort when unset or empty, 0 for any free port. Error: "invalid
// NORVANE_PREVIEW_PORT "x": want a port number or "off"".
base::Result<std::optional<uint16_t>> PortSetting(const char* value);

// Answers one request: "/" and any other page path give the host page,
// /__norvane/lib/<name> the shared libraries, /__norvane/space.js the bundle
// as dist/ holds it now, /__norvane/events the reload stream of `reloads`.
// Nothing outside the few fixed files is ever read; a library may lie in the
// node_modules folder of an ancestor, where workspaces hoist packages. A
// request from a page of another site (Sec-Fetch-Site "cross-site", or an
// Origin that is not the preview's own) gets 403.
net::HttpResponse Serve(const Site& site, const net::HttpRequest& request,
                        const std::shared_ptr<net::EventBroadcaster>& reloads);

// A running preview. Stop (or the destructor) ends it.
class Preview {
 public:
  // Listens on 127.0.0.1 and ::1 at `port`. Errors are the server's ("port
  // 5173 is already in use", the on-demand library missing).
  static base::Result<std::unique_ptr<Preview>> Start(Site site, uint16_t port);

  ~Preview();
  Preview(const Preview&) = delete;
  Preview& operator=(const Preview&) = delete;

  // The address to open, "http://localhost:<port>/".
  std::string Address() const;
  // Tells every open page to load the space again.
  void Reload();
  // Ends open pages' streams and the server.
  void Stop();

 private:
  Preview() = default;
  std::shared_ptr<net::EventBroadcaster> reloads_;
  std::shared_ptr<std::atomic<bool>> stopping_;  // ends the host page's wait for a first build
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace norvane::preview
