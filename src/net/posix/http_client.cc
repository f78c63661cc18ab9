#include "net/http_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "heavy/curl_api.h"
#include "sys/env.h"
#include "sys/heavy.h"

namespace norvane::net {

namespace {

// What the callbacks of one transfer share with SendHttp.
struct Transfer {
  const ClientRequest* request = nullptr;
  std::string body;
  bool too_large = false;
  bool cancelled = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  size_t n = size * count;
  if (t->body.size() + n > t->request->max_response) {
    t->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  t->body.append(data, n);
  return n;
}

int OnProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(arg);
  if (t->request->stop.stop_requested()) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

// A file part's content, read in pieces while the request goes out.
struct FileSource {
  int fd = -1;
  ~FileSource() {
    if (fd >= 0) ::close(fd);
  }
};

size_t ReadFilePart(char* buffer, size_t size, size_t count, void* arg) {
  auto* source = static_cast<FileSource*>(arg);
  for (;;) {
    ssize_t n = ::read(source->fd, buffer, size * count);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return CURL_READFUNC_ABORT;
  }
}

// Owns the handles of one request so every way out frees them.
struct Handles {
  const NorvaneCurlApi* api;
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  std::vector<std::unique_ptr<FileSource>> files;
  ~Handles() {
    if (curl != nullptr) api->easy_cleanup(curl);
    if (mime != nullptr) api->mime_free(mime);
    if (headers != nullptr) api->slist_free_all(headers);
  }
};

base::Result<const NorvaneCurlApi*> Curl() {
  auto heavy = sys::Heavy();
  if (!heavy) return base::Unexpected(heavy.error());
  const NorvaneCurlApi* api = (*heavy)->curl;
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [api] { init = api->global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return base::Failf("could not start the HTTP client: {}", api->easy_strerror(init));
  return api;
}

// Adds the request's form parts to a new multipart body.
base::Status BuildForm(Handles& h, const ClientRequest& request) {
  const NorvaneCurlApi* api = h.api;
  h.mime = api->mime_init(h.curl);
  if (h.mime == nullptr) return base::Fail("out of memory");
  for (const FormPart& p : request.form) {
    curl_mimepart* part = api->mime_addpart(h.mime);
    if (part == nullptr) return base::Fail("out of memory");
    api->mime_name(part, p.name.c_str());
    if (!p.filename.empty()) api->mime_filename(part, p.filename.c_str());
    if (!p.content_type.empty()) api->mime_type(part, p.content_type.c_str());
    if (p.file.empty()) {
      api->mime_data(part, p.data.data(), p.data.size());
      continue;
    }
    auto source = std::make_unique<FileSource>();
    source->fd = ::open(p.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (source->fd < 0) return base::Unexpected(base::Wrapf(sys::FromErrno(errno), "open {}", p.file));
    // Length -1: unknown, so the body goes out in chunks as it is read.
    api->mime_data_cb(part, -1, ReadFilePart, nullptr, nullptr, source.get());
    h.files.push_back(std::move(source));
  }
  return {};
}

// A certificate variable of OpenSSL's; "" when unset or empty.
std::string CertificateVariable(const char* name) { return sys::EnvValue(name).value_or(""); }

// Where the client finds the certificates it trusts. SSL_CERT_FILE and
// SSL_CERT_DIR are passed on explicitly: a system libcurl's compiled-in
// bundle would otherwise win over them, and a named file that does not load
// then fails the request instead of being passed over. Without them, the
// machine's CA bundle: the npm package's libcurl knows no path of its own
// (the packaging machine's would be wrong on other distributions), and
// OpenSSL's default folder exists only where Debian's layout does.
struct CertificatePlaces {
  std::string file;  // "": none
  std::string dir;   // "": none
};

const CertificatePlaces& Certificates() {
  static const CertificatePlaces found = [] {
    CertificatePlaces places{CertificateVariable("SSL_CERT_FILE"), CertificateVariable("SSL_CERT_DIR")};
    if (!places.file.empty() || !places.dir.empty()) return places;
    for (const char* path : {"/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch
                             "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora, RHEL
                             "/etc/pki/tls/certs/ca-bundle.crt",                   // older RHEL
                             "/etc/ssl/ca-bundle.pem",                             // openSUSE
                             "/etc/ssl/cert.pem"}) {                               // Alpine
      if (::access(path, R_OK) == 0) return CertificatePlaces{path, ""};
    }
    return places;
  }();
  return found;
}

}  // namespace

base::Result<ClientResponse> SendHttp(const ClientRequest& request) {
  auto api = Curl();
  if (!api) return base::Unexpected(api.error());
  Handles h{*api};
  h.curl = h.api->easy_init();
  if (h.curl == nullptr) return base::Fail("could not start the HTTP client");
  CURL* c = h.curl;
  const NorvaneCurlApi& f = *h.api;

  char error[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.request = &request;
  f.easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  f.easy_setopt(c, CURLOPT_URL, request.url.c_str());
  f.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  const char* protocols = request.https_only ? "https" : "http,https";
  f.easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  f.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  const CertificatePlaces& certificates = Certificates();
  if (!certificates.file.empty()) f.easy_setopt(c, CURLOPT_CAINFO, certificates.file.c_str());
  if (!certificates.dir.empty()) f.easy_setopt(c, CURLOPT_CAPATH, certificates.dir.c_str());
  f.easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  f.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  f.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  f.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  f.easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  f.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  f.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  f.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  f.easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    curl_slist* next = f.slist_append(h.headers, line.c_str());
    if (next == nullptr) return base::Fail("out of memory");
    h.headers = next;
  }
  if (request.method == "POST") {
    // No "Expect: 100-continue" round trip before the body.
    h.headers = f.slist_append(h.headers, "Expect:");
    if (!request.form.empty()) {
      if (auto built = BuildForm(h, request); !built) return base::Unexpected(built.error());
      f.easy_setopt(c, CURLOPT_MIMEPOST, h.mime);
    } else {
      f.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      f.easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }
  } else if (request.method != "GET") {
    return base::Failf("unsupported HTTP method {}", request.method);
  }
  if (h.headers != nullptr) f.easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);

  CURLcode code = f.easy_perform(c);
  if (t.cancelled) return base::Fail("interrupted");
  if (t.too_large) return base::Failf("response larger than {} bytes", request.max_response);
  if (code != CURLE_OK) return base::Fail(error[0] != '\0' ? std::string(error) : std::string(f.easy_strerror(code)));

  ClientResponse response;
  f.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  const char* type = nullptr;
  f.easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
  if (type != nullptr) response.content_type = type;
  const char* location = nullptr;
  f.easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
  if (location != nullptr) response.location = location;
  response.body = std::move(t.body);
  return response;
}

}  // namespace norvane::net
