#include "preview/preview.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "json/writer.h"
#include "project/paths.h"
#include "sys/fs.h"

namespace norvane::preview {

namespace {

// How long the host page waits for Vite's first build before it is sent
// anyway: a browser opened at start-up then gets the space, not a blank page.
constexpr auto kFirstBuildWait = std::chrono::seconds(30);
constexpr auto kFirstBuildPoll = std::chrono::milliseconds(100);

// The global builds of the packages the host shares with every space, by the
// name the host page asks for, in the order they must run.
struct Library {
  std::string_view name;
  std::string_view path;  // under node_modules
};
constexpr Library kLibraries[] = {
    {"vue.js", "vue/dist/vue.global.prod.js"},
    {"pinia.js", "pinia/dist/pinia.iife.prod.js"},
    {"vueuse-shared.js", "@vueuse/shared/dist/index.iife.min.js"},
    {"vueuse-core.js", "@vueuse/core/dist/index.iife.min.js"},
};

constexpr std::string_view kJavaScript = "text/javascript; charset=utf-8";

// The page's script: mounts pages[route] of the space's global the way the
// host application does, offers every page in a picker (the route lives in
// the address's #fragment) and reloads when dev mode installs a new build.
constexpr std::string_view kHostScript = R"js(
(function () {
  'use strict'
  var id = document.body.getAttribute('data-space')
  var state = document.getElementById('preview-state')
  var picker = document.getElementById('preview-route')
  var events = new EventSource('/__norvane/events')
  events.addEventListener('reload', function () { location.reload() })

  var space = globalThis['NorvaneSpace_' + id.replace(/-/g, '_')]
  if (!space || !space.default || !space.default.pages) {
    state.textContent = 'No build of ' + id + ' yet: waiting for Vite...'
    return
  }
  var pages = space.default.pages
  var routes = Object.keys(pages)
  routes.forEach(function (route) {
    var option = document.createElement('option')
    option.value = route
    option.textContent = '/' + route
    picker.appendChild(option)
  })

  var app = null
  function mount() {
    var route = decodeURIComponent(location.hash.slice(1))
    if (!(route in pages)) route = routes.indexOf('') >= 0 ? '' : routes[0]
    picker.value = route
    if (app) app.unmount()
    app = null
    if (route === undefined) {
      state.textContent = 'The space has no pages.'
      return
    }
    app = Vue.createApp(pages[route])
    if (window.Pinia) app.use(Pinia.createPinia())
    app.provide(Symbol.for('norvane.space.context'), {
      project: { name: 'Preview' },
      user: { name: 'Developer' },
      space: { id: id, route: route },
    })
    app.mount('#app')
    state.textContent = ''
  }
  picker.addEventListener('change', function () { location.hash = encodeURIComponent(picker.value) })
  window.addEventListener('hashchange', mount)
  mount()
})()
)js";

std::string HostPage(const Site& site) {
  std::string libs;
  for (const Library& lib : kLibraries) libs += fmt::format("  <script src=\"/__norvane/lib/{}\"></script>\n", lib.name);
  std::string id = base::EscapeHtml(site.space_id);
  return fmt::format(R"html(<!doctype html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <title>{0} — norvane preview</title>
{1}  <style>
    :root {{ --app-foreground: rgb(20, 20, 20); --app-muted: rgb(110, 110, 110); }}
    html, body {{ margin: 0; height: 100%; font-family: sans-serif; }}
    #preview-bar {{ display: flex; gap: 12px; align-items: center; padding: 6px 12px;
                   font-size: 13px; background: #f2f2f2; border-bottom: 1px solid #ddd; }}
    #app {{ height: calc(100% - 40px); }}
  </style>
</head>
<body data-space="{0}">
  <div id="preview-bar">
    <strong>{0}</strong>
    <label>Page <select id="preview-route"></select></label>
    <span id="preview-state"></span>
  </div>
  <div id="app"></div>
  <script src="/__norvane/space.js"></script>
  <script>{2}</script>
</body>
</html>
)html",
                     id, libs, kHostScript);
}

net::HttpResponse NotFound() { return net::HttpResponse{.status = 404, .body = "not found\n"}; }

// A file of the project as the answer, read afresh for every request.
net::HttpResponse ProjectFile(const std::string& root, const std::string& path) {
  auto data = sys::ReadFileInside(root, path);
  if (!data) return NotFound();
  return net::HttpResponse{.content_type = std::string(kJavaScript),
                           .headers = {{"Cache-Control", "no-store"}},
                           .body = std::move(*data)};
}

// A shared library as the answer. Workspaces (npm, yarn, pnpm) hoist
// packages: node_modules/vue is then a link into the node_modules folder of
// an ancestor, or into a store inside one. Such a file is served; a link
// anywhere else outside the project stays refused.
net::HttpResponse LibraryFile(const std::string& root, const std::string& path) {
  const std::string real = sys::RealPath(path);
  const std::string real_root = sys::RealPath(root);
  if (real.empty() || real_root.empty() || sys::IsInside(real, real_root)) return ProjectFile(root, path);
  for (std::string dir = sys::DirName(real_root);; dir = sys::DirName(dir)) {
    const std::string modules = sys::JoinPath(dir, "node_modules");
    if (sys::IsInside(real, modules)) return ProjectFile(modules, path);
    if (dir == "/" || dir.empty() || dir == ".") break;
  }
  return NotFound();
}

// A request made by a page of another site: a web page the developer visits
// must not read the preview's files, nor hold its reload stream open.
// Browsers say so in Sec-Fetch-Site, and name the page's origin in Origin,
// which must then be the preview's own: a loopback name at the port that the
// request went to (the server has already checked Host for that).
bool CrossSite(const net::HttpRequest& request) {
  auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
  };
  if (lower(request.Header("Sec-Fetch-Site")) == "cross-site") return true;
  const std::string origin = lower(request.Header("Origin"));
  if (origin.empty()) return false;
  const std::string host = request.Header("Host");
  const size_t colon = host.rfind(':');
  const std::string port = colon != std::string::npos && host.find(']', colon) == std::string::npos
                               ? host.substr(colon)
                               : std::string();
  for (std::string_view name : {"localhost", "127.0.0.1", "[::1]"}) {
    if (origin == fmt::format("http://{}{}", name, port)) return false;
  }
  return true;
}

std::string BundlePath(const Site& site) {
  return project::BundlePath(site.root, site.space_id);
}

}  // namespace

base::Result<std::optional<uint16_t>> PortSetting(const char* value) {
  if (value == nullptr || *value == '\0') return std::optional<uint16_t>(kDefaultPort);
  std::string_view text(value);
  if (text == "off") return std::optional<uint16_t>();
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port > 65535) {
    std::string shown;
    json::AppendString(shown, text);
    return base::Fail(fmt::format("invalid NORVANE_PREVIEW_PORT {}: want a port number or \"off\"", shown));
  }
  return std::optional<uint16_t>(static_cast<uint16_t>(port));
}

net::HttpResponse Serve(const Site& site, const net::HttpRequest& request,
                        const std::shared_ptr<net::EventBroadcaster>& reloads) {
  if (CrossSite(request)) return net::HttpResponse{.status = 403, .body = "forbidden\n"};
  if (request.method == "POST") return net::HttpResponse{.status = 405, .body = "method not allowed\n"};
  const std::string& path = request.path;
  constexpr std::string_view kLib = "/__norvane/lib/";
  if (path.starts_with(kLib)) {
    std::string_view name = std::string_view(path).substr(kLib.size());
    for (const Library& lib : kLibraries) {
      if (lib.name == name) return LibraryFile(site.root, sys::JoinPath(site.root, "node_modules", lib.path));
    }
    return NotFound();
  }
  if (path == "/__norvane/space.js") return ProjectFile(site.root, BundlePath(site));
  if (path == "/__norvane/events") return net::HttpResponse{.events = reloads};
  // Every other path without a file extension is a page address of the host.
  if (path.starts_with("/__norvane/") || sys::BaseName(path).find('.') != std::string::npos) return NotFound();
  return net::HttpResponse{.content_type = "text/html; charset=utf-8",
                           .headers = {{"Cache-Control", "no-store"}},
                           .body = HostPage(site)};
}

base::Result<std::unique_ptr<Preview>> Preview::Start(Site site, uint16_t port) {
  std::unique_ptr<Preview> preview(new Preview());
  auto reloads = std::make_shared<net::EventBroadcaster>();
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  preview->reloads_ = reloads;
  preview->stopping_ = stopping;
  auto server = net::HttpServer::Start(
      net::HttpServerOptions{.port = port},
      [site = std::move(site), reloads, stopping](const net::HttpRequest& request) {
        net::HttpResponse response = Serve(site, request, reloads);
        if (response.content_type.starts_with("text/html")) {
          // Until Vite's first build is there the page would show nothing.
          const std::string bundle = BundlePath(site);
          const auto until = std::chrono::steady_clock::now() + kFirstBuildWait;
          while (!sys::Exists(bundle) && !stopping->load() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(kFirstBuildPoll);
          }
        }
        return response;
      });
  if (!server) return base::Unexpected(server.error());
  preview->server_ = std::move(*server);
  return preview;
}

Preview::~Preview() { Stop(); }

std::string Preview::Address() const { return fmt::format("http://localhost:{}/", server_->port()); }

void Preview::Reload() { reloads_->Publish("install", "reload"); }

void Preview::Stop() {
  if (stopping_) stopping_->store(true);
  if (reloads_) reloads_->Close();
  if (server_) server_->Stop();
}

}  // namespace norvane::preview
