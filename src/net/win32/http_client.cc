// HTTP requests over WinHTTP, which brings the system's TLS and certificate
// store. WinHTTP runs in its asynchronous mode and this thread drives it one
// step at a time, so that between the steps it can look at the caller's
// stop token and the overall time limit. Redirects are followed here, not by
// WinHTTP, so that every hop gets the same checks as the first request.
#include "net/http_client.h"

// winhttp.h needs windows.h first.
#include <windows.h>

#include <bcrypt.h>
#include <winhttp.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/text.h"
#include "net/proxy.h"
#include "net/url.h"
#include "sys/win32/win.h"

namespace norvane::net {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
// How often a step in progress looks at the stop token and the clock.
constexpr DWORD kPollMs = 50;
// The size of one piece of a response read, or of a file part sent.
constexpr DWORD kPiece = 64 * 1024;

// An address taken apart for WinHTTP.
struct Target {
  std::string url;  // as given or resolved
  bool https = false;
  std::string host;  // without brackets
  uint16_t port = 0;
  std::string path;  // path and query, never empty; no fragment
};

// The host as an address writes it: an IPv6 address in brackets.
std::string ShownHost(const Target& t) {
  return t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
}

// Host and port as an address writes them; the scheme's own port is left out.
std::string Authority(const Target& t) {
  return t.port == (t.https ? 443 : 80) ? ShownHost(t) : fmt::format("{}:{}", ShownHost(t), t.port);
}

// The scheme of `url` ("ftp" of "ftp://x"), "" when it has none.
std::string_view SchemeOf(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return "";
  std::string_view scheme = url.substr(0, colon);
  bool letters = std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  });
  return letters ? scheme : "";
}

base::Result<Target> ParseTarget(std::string_view url, bool https_only) {
  auto parsed = ParseHttpUrl(url);
  if (!parsed) {
    std::string_view scheme = SchemeOf(url);
    if (!scheme.empty() && parsed.error() == UrlProblem::kNotHttp) {
      return base::Failf("protocol \"{}\" not supported", base::AsciiLower(scheme));
    }
    return base::Failf("malformed URL \"{}\"", url);
  }
  if (https_only && !parsed->https) return base::Fail("protocol \"http\" not supported: only https is allowed here");
  std::optional<std::string_view> host = parsed->HostName();
  std::optional<uint16_t> port = parsed->PortNumber();
  if (!host || host->empty() || !port) return base::Failf("malformed URL \"{}\"", url);
  std::string path(parsed->path.substr(0, parsed->path.find('#')));
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  return Target{std::string(url), parsed->https, std::string(*host), *port, std::move(path)};
}

// The absolute address of a Location header's `to`, read against `from`.
std::string ResolveLocation(const Target& from, std::string_view to) {
  if (!SchemeOf(to).empty() && to.find("://") != std::string_view::npos) return std::string(to);
  std::string origin = from.https ? "https://" : "http://";
  if (to.starts_with("//")) return std::string(from.https ? "https:" : "http:") + std::string(to);
  origin += Authority(from);
  if (to.starts_with('/')) return origin + std::string(to);
  std::string_view base = from.path;
  base = base.substr(0, base.find('?'));
  if (to.empty()) return origin + from.path;
  if (to.starts_with('?')) return origin + std::string(base) + std::string(to);
  return origin + std::string(base.substr(0, base.rfind('/') + 1)) + std::string(to);
}

bool SameOrigin(const Target& a, const Target& b) {
  return a.https == b.https && a.port == b.port && base::AsciiLower(a.host) == base::AsciiLower(b.host);
}

// What WinHTTP's status callback hands to the thread that drives a request,
// with the buffers of the step in flight: WinHTTP may still use them after
// the request is given up, until it confirms the close of its handle.
struct Events {
  sys::win::Handle done{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};  // a step completed
  std::string buffer;  // what the step in flight reads into or writes from
  std::string body;    // a plain body, sent with the request
  std::mutex mu;
  DWORD status = 0;        // the completion: a WINHTTP_CALLBACK_STATUS_* value
  DWORD bytes = 0;         // bytes read or written by the step
  DWORD error = 0;         // the error of WINHTTP_CALLBACK_STATUS_REQUEST_ERROR
  DWORD secure_flags = 0;  // why the TLS handshake failed
};

// The request's context value: a share of its events, let go when WinHTTP
// closes the handle (its last notice).
using Anchor = std::shared_ptr<Events>;

void CALLBACK OnStatus(HINTERNET /*handle*/, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* anchor = reinterpret_cast<Anchor*>(context);
  if (anchor == nullptr) return;  // the session's and connection's own notices
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete anchor;
    return;
  }
  Events* e = anchor->get();
  std::lock_guard lock(e->mu);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info != nullptr) e->secure_flags = *static_cast<DWORD*>(info);
      return;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      e->bytes = 0;
      break;
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      e->bytes = info != nullptr ? *static_cast<DWORD*>(info) : 0;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      e->bytes = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      e->error = info != nullptr ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    default:
      return;
  }
  e->status = status;
  ::SetEvent(e->done.get());
}

// A session or connection handle.
class Internet {
 public:
  explicit Internet(HINTERNET h) : h_(h) {}
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  ~Internet() {
    if (h_ != nullptr) ::WinHttpCloseHandle(h_);
  }
  HINTERNET get() const { return h_; }

 private:
  HINTERNET h_;
};

// A request handle with its events. Closing does not wait for a step in
// flight: WinHTTP ends it on its own (on Wine only once the server answers)
// and frees its share of the events then.
class Request {
 public:
  Request() : events_(std::make_shared<Events>()) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request() {
    if (h_ != nullptr) ::WinHttpCloseHandle(h_);
  }
  base::Status Open(HINTERNET connection, const std::wstring& method, const std::wstring& path, bool https) {
    // As given: no escaping of the path or query by WinHTTP.
    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY | (https ? WINHTTP_FLAG_SECURE : 0);
    h_ = ::WinHttpOpenRequest(connection, method.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                              WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (h_ == nullptr) return base::Unexpected(sys::win::Fail("could not start the HTTP request", ::GetLastError()));
    auto* anchor = new Anchor(events_);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(anchor);
    if (!::WinHttpSetOption(h_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
      DWORD code = ::GetLastError();
      delete anchor;
      ::WinHttpCloseHandle(h_);
      h_ = nullptr;
      return base::Unexpected(sys::win::Fail("could not start the HTTP request", code));
    }
    context_ = context;
    return {};
  }
  HINTERNET get() const { return h_; }
  Events& events() { return *events_; }
  // The context value for WinHttpSendRequest, which sets it anew.
  DWORD_PTR context() const { return context_; }

 private:
  HINTERNET h_ = nullptr;
  DWORD_PTR context_ = 0;
  std::shared_ptr<Events> events_;
};

// The clock and the caller's interruption, looked at while a step runs.
struct Limits {
  const ClientRequest& request;
  std::optional<Clock::time_point> deadline;
  size_t received = 0;
};

std::string SecureFailure(DWORD flags) {
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) != 0) return "the certificate is not trusted";
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) != 0) return "the certificate is for another name";
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) != 0) return "the certificate has expired";
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) != 0) return "the certificate was revoked";
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE) != 0) return "the certificate is not for a server";
  return "the secure connection could not be set up";
}

// The text of a transport failure, naming the host and port as the failing
// step saw them.
base::Error TransportError(const Target& t, DWORD code, DWORD secure_flags, const Limits& limits) {
  std::string where = fmt::format("{} port {}", ShownHost(t), t.port);
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return base::Error(fmt::format("could not connect to {}: connection refused or unreachable", where));
    case ERROR_WINHTTP_TIMEOUT:
      return base::Error(fmt::format("connection to {} timed out after {} milliseconds", where,
                               limits.request.connect_timeout.count()));
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return base::Error(fmt::format("could not resolve host: {}", ShownHost(t)));
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return base::Error(fmt::format("connection to {} was reset", where));
    case ERROR_WINHTTP_SECURE_FAILURE:
      return base::Error(fmt::format("TLS connection to {} failed: {}", where, SecureFailure(secure_flags)));
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
      return base::Error(fmt::format("invalid HTTP answer from {}", where));
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return base::Error(fmt::format("{} asks for a client certificate", where));
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_WINHTTP_INVALID_URL:
      return base::Error(fmt::format("malformed URL \"{}\"", t.url));
    default:
      return base::Error(fmt::format("HTTP request to {} failed: {}", where, sys::win::Message(code)));
  }
}

base::Error TimedOut(const Limits& limits) {
  return base::Error(fmt::format("operation timed out after {} milliseconds with {} bytes received",
                           limits.request.total_timeout.count(), limits.received));
}

// Waits for the step just begun on `r` to complete; between looks at the
// event, ends the request when the caller cancels or time runs out.
base::Status Await(Request& r, const Target& t, const Limits& limits) {
  Events& e = r.events();
  for (;;) {
    if (::WaitForSingleObject(e.done.get(), kPollMs) == WAIT_OBJECT_0) {
      std::lock_guard lock(e.mu);
      if (e.status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) {
        return base::Unexpected(TransportError(t, e.error, e.secure_flags, limits));
      }
      return {};
    }
    if (limits.request.stop.stop_requested()) return base::Fail("interrupted");
    if (limits.deadline && Clock::now() >= *limits.deadline) return base::Unexpected(TimedOut(limits));
  }
}

// A call that starts a step failed at once.
base::Error Refused(const Target& t, const Limits& limits) {
  return TransportError(t, ::GetLastError(), 0, limits);
}

// A file part's content, read in pieces while the request goes out.
struct FileSource {
  sys::win::Handle file;
  std::string path;
  uint64_t size = 0;  // when opened
};

// The body of a form: the text between the files, and the files.
struct FormBody {
  std::string boundary;
  std::vector<std::string> texts;    // texts[i] goes before files[i]; one more text at the end
  std::vector<FileSource> files;
  bool chunked = true;               // else sent with its length, which the files must keep

  uint64_t Length() const {
    uint64_t n = 0;
    for (const std::string& text : texts) n += text.size();
    for (const FileSource& file : files) n += file.size;
    return n;
  }
};

// Wine's WinHTTP ends a request body of unknown length right after the
// headers, so there a form goes out with its length instead of in chunks.
bool ChunkedBodiesWork() {
  static const bool wine =
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return !wine;
}

// A part's name or filename in its quotes: what would end the quoted text or
// the header line is percent-escaped, as browsers do.
std::string Quoted(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

std::string NewBoundary() {
  std::array<unsigned char, 12> random{};
  // The boundary need not be secret, only unlikely to appear in a part; the
  // clock stands in should the system's generator fail.
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, random.data(), static_cast<ULONG>(random.size()),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    auto ticks = static_cast<unsigned long long>(Clock::now().time_since_epoch().count());
    for (unsigned char& b : random) {
      ticks = ticks * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<unsigned char>(ticks >> 56);
    }
  }
  std::string boundary = "------------------------";
  for (unsigned char b : random) boundary += fmt::format("{:02x}", b);
  return boundary;
}

// Opens the form's files (so that a missing one fails before anything is
// sent) and lays out the text around them.
base::Result<FormBody> BuildForm(const ClientRequest& request) {
  FormBody form;
  form.boundary = NewBoundary();
  std::string text;
  for (const FormPart& p : request.form) {
    text += "--" + form.boundary + "\r\nContent-Disposition: form-data; name=\"" + Quoted(p.name) + "\"";
    if (!p.filename.empty()) text += "; filename=\"" + Quoted(p.filename) + "\"";
    text += "\r\n";
    std::string type = p.content_type;
    if (type.empty() && (!p.filename.empty() || !p.file.empty())) type = "application/octet-stream";
    if (!type.empty()) text += "Content-Type: " + type + "\r\n";
    text += "\r\n";
    if (p.file.empty()) {
      text += p.data + "\r\n";
      continue;
    }
    sys::win::Handle file(::CreateFileW(sys::win::WinPath(p.file).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) return base::Unexpected(sys::win::PathError("open", p.file, ::GetLastError()));
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size)) return base::Unexpected(sys::win::PathError("open", p.file, ::GetLastError()));
    form.texts.push_back(std::move(text));
    text = "\r\n";
    form.files.push_back({std::move(file), p.file, static_cast<uint64_t>(size.QuadPart)});
  }
  text += "--" + form.boundary + "--\r\n";
  form.texts.push_back(std::move(text));
  form.chunked = ChunkedBodiesWork();
  if (!form.chunked && form.Length() >= MAXDWORD) {
    return base::Fail("the form is too large to send here");
  }
  return form;
}

// Sends `data` as the next piece of the body: framed as one chunk of a
// chunked body, else as it is.
base::Status WritePiece(Request& r, const Target& t, Limits& limits, std::string_view data, bool chunked) {
  if (data.empty()) return {};
  std::string& out = r.events().buffer;
  out = chunked ? fmt::format("{:x}\r\n", data.size()) : "";
  out += data;
  if (chunked) out += "\r\n";
  if (!::WinHttpWriteData(r.get(), out.data(), static_cast<DWORD>(out.size()), nullptr)) {
    return base::Unexpected(Refused(t, limits));
  }
  return Await(r, t, limits);
}

// Sends one file of a form from its start, piece by piece. A body sent with
// its length must get exactly the size the file had when it was opened.
base::Status SendFile(Request& r, const Target& t, Limits& limits, FileSource& source, bool chunked) {
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(source.file.get(), start, nullptr, FILE_BEGIN)) {
    return base::Unexpected(sys::win::PathError("read", source.path, ::GetLastError()));
  }
  std::string piece(kPiece, '\0');
  uint64_t sent = 0;
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(source.file.get(), piece.data(), kPiece, &n, nullptr)) {
      return base::Unexpected(sys::win::PathError("read", source.path, ::GetLastError()));
    }
    if (!chunked && sent + n > source.size) n = static_cast<DWORD>(source.size - sent);
    if (n == 0) break;
    if (auto written = WritePiece(r, t, limits, std::string_view(piece).substr(0, n), chunked); !written) {
      return written;
    }
    sent += n;
  }
  if (!chunked && sent != source.size) return base::Failf("{} changed while it was sent", source.path);
  return {};
}

// Streams the form as the body: its texts and, between them, each file.
base::Status SendForm(Request& r, const Target& t, Limits& limits, FormBody& form) {
  for (size_t i = 0; i < form.texts.size(); ++i) {
    if (auto sent = WritePiece(r, t, limits, form.texts[i], form.chunked); !sent) return sent;
    if (i == form.files.size()) break;
    if (auto sent = SendFile(r, t, limits, form.files[i], form.chunked); !sent) return sent;
  }
  if (!form.chunked) return {};
  std::string& last = r.events().buffer;
  last = "0\r\n\r\n";
  if (!::WinHttpWriteData(r.get(), last.data(), static_cast<DWORD>(last.size()), nullptr)) {
    return base::Unexpected(Refused(t, limits));
  }
  return Await(r, t, limits);
}

// A response header's value, "" when it is absent.
std::string QueryHeader(HINTERNET h, DWORD which) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(h, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return "";
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (!::WinHttpQueryHeaders(h, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return "";
  }
  value.resize(size / sizeof(wchar_t));
  return sys::win::Narrow(value);
}

// Where WinHTTP sends a request: the environment's proxy as the POSIX
// client takes it, else the system's own setting.
struct ProxyChoice {
  DWORD access = WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY;
  std::wstring name;    // NAMED_PROXY: "host:port"
  std::string user;     // the proxy's credentials, when its address has them
  std::string password;
};

base::Result<ProxyChoice> ChooseProxy(const Target& t) {
  ProxyChoice choice;
  // Without a variable the system's own proxy setting holds.
  std::string proxy = ProxyVariable(t.https);
  if (proxy.empty()) return choice;
  if (NoProxyExempts(t.host)) {
    choice.access = WINHTTP_ACCESS_TYPE_NO_PROXY;
    return choice;
  }
  std::string_view rest = proxy;
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    if (base::AsciiLower(rest.substr(0, scheme)) != "http") {
      return base::Failf("proxy \"{}\": only http:// proxies are supported here", proxy);
    }
    rest.remove_prefix(scheme + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view credentials = rest.substr(0, at);
    size_t colon = credentials.find(':');
    choice.user = credentials.substr(0, colon);
    if (colon != std::string_view::npos) choice.password = credentials.substr(colon + 1);
    rest.remove_prefix(at + 1);
  }
  std::string server(rest);
  size_t bracket = server.rfind(']');
  size_t colon = server.rfind(':');
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) {
    server += fmt::format(":{}", kDefaultProxyPort);
  }
  choice.access = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  choice.name = sys::win::Wide(server);
  return choice;
}

// An asynchronous session that reaches servers as `proxy` says.
HINTERNET OpenSession(const ProxyChoice& proxy) {
  // No User-Agent: the tool sends no headers of its own. Loopback addresses
  // too go through a named proxy, unless no_proxy names them.
  const wchar_t* name = proxy.access == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? proxy.name.c_str() : WINHTTP_NO_PROXY_NAME;
  const wchar_t* bypass = proxy.access == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? L"<-loopback>" : WINHTTP_NO_PROXY_BYPASS;
  HINTERNET session = ::WinHttpOpen(nullptr, proxy.access, name, bypass, WINHTTP_FLAG_ASYNC);
  if (session != nullptr || proxy.access != WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY) return session;
  // Systems before Windows 8.1 know no automatic proxy; their default is the
  // proxy set with netsh.
  return ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                       WINHTTP_FLAG_ASYNC);
}

// A session for requests to `t`, with the status callback that drives them.
base::Result<std::unique_ptr<Internet>> StartSession(const Target& t, ProxyChoice& proxy) {
  auto chosen = ChooseProxy(t);
  if (!chosen) return base::Unexpected(chosen.error());
  proxy = std::move(*chosen);
  auto session = std::make_unique<Internet>(OpenSession(proxy));
  if (session->get() == nullptr) return base::Unexpected(sys::win::Fail("could not start the HTTP client", ::GetLastError()));
  DWORD notices = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                  WINHTTP_CALLBACK_FLAG_SECURE_FAILURE;
  if (::WinHttpSetStatusCallback(session->get(), OnStatus, notices, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    return base::Unexpected(sys::win::Fail("could not start the HTTP client", ::GetLastError()));
  }
  return session;
}

// One hop's request.
struct Hop {
  Target target;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  bool has_body = false;  // POST: the plain body or the form
};

// One hop's answer.
struct HopAnswer {
  long status = 0;
  std::string content_type;
  std::string location;  // the Location header as sent
  std::string body;
};

// Whether `answer` sends the client on: a 3xx other than 304, with a Location.
bool IsRedirect(const HopAnswer& answer) {
  return answer.status >= 300 && answer.status <= 399 && answer.status != 304 && !answer.location.empty();
}

// Sends one hop and reads its answer; the body of a redirect about to be
// followed is left unread.
base::Result<HopAnswer> SendHop(const Hop& hop, const ClientRequest& request, FormBody* form, Limits& limits) {
  const Target& t = hop.target;
  // A session per hop, as the proxy depends on the address.
  ProxyChoice proxy;
  auto session = StartSession(t, proxy);
  if (!session) return base::Unexpected(session.error());
  Internet connection(::WinHttpConnect((*session)->get(), sys::win::Wide(t.host).c_str(), t.port, 0));
  if (connection.get() == nullptr) return base::Unexpected(Refused(t, limits));
  Request r;
  if (auto opened = r.Open(connection.get(), sys::win::Wide(hop.method), sys::win::Wide(t.path), t.https); !opened) {
    return base::Unexpected(opened.error());
  }
  for (auto [option, value] : {std::pair{WINHTTP_OPTION_PROXY_USERNAME, &proxy.user},
                               std::pair{WINHTTP_OPTION_PROXY_PASSWORD, &proxy.password}}) {
    if (value->empty()) continue;
    std::wstring wide = sys::win::Wide(*value);
    ::WinHttpSetOption(r.get(), option, wide.data(), static_cast<DWORD>(wide.size()));
  }
  // Redirects are followed by SendHttp, hop by hop.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(r.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  DWORD off = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  ::WinHttpSetOption(r.get(), WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
  // The connection limit; sending and reading have none of their own (the
  // overall limit is kept by Await).
  int connect_ms = static_cast<int>(std::clamp<long long>(request.connect_timeout.count(), 0, INT32_MAX));
  ::WinHttpSetTimeouts(r.get(), connect_ms, connect_ms, 0, 0);

  // Host as the address writes it; WinHTTP's own would lack the brackets
  // of an IPv6 address on Wine.
  std::string lines = "Host: " + Authority(t) + "\r\n";
  for (const auto& [name, value] : hop.headers) lines += name + ": " + value + "\r\n";
  if (form != nullptr) {
    lines += "Content-Type: multipart/form-data; boundary=" + form->boundary + "\r\n";
    if (form->chunked) lines += "Transfer-Encoding: chunked\r\n";
  }
  std::wstring wide = sys::win::Wide(lines);
  if (!::WinHttpAddRequestHeaders(r.get(), wide.c_str(), static_cast<DWORD>(wide.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return base::Unexpected(sys::win::Fail("could not set the request headers", ::GetLastError()));
  }

  DWORD_PTR context = r.context();
  BOOL started;
  if (form != nullptr) {
    DWORD total = form->chunked ? WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH : static_cast<DWORD>(form->Length());
    started = ::WinHttpSendRequest(r.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, total,
                                   context);
  } else if (hop.has_body) {
    std::string& body = r.events().body;
    body = request.body;
    auto size = static_cast<DWORD>(body.size());
    started = ::WinHttpSendRequest(r.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, body.data(), size, size, context);
  } else {
    started = ::WinHttpSendRequest(r.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, context);
  }
  if (!started) return base::Unexpected(Refused(t, limits));
  if (auto sent = Await(r, t, limits); !sent) return base::Unexpected(sent.error());
  if (form != nullptr) {
    if (auto sent = SendForm(r, t, limits, *form); !sent) return base::Unexpected(sent.error());
  }
  if (!::WinHttpReceiveResponse(r.get(), nullptr)) return base::Unexpected(Refused(t, limits));
  if (auto headers = Await(r, t, limits); !headers) return base::Unexpected(headers.error());

  HopAnswer answer;
  DWORD status = 0;
  DWORD size = sizeof status;
  ::WinHttpQueryHeaders(r.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
  answer.status = static_cast<long>(status);
  answer.content_type = QueryHeader(r.get(), WINHTTP_QUERY_CONTENT_TYPE);
  answer.location = QueryHeader(r.get(), WINHTTP_QUERY_LOCATION);
  if (request.follow_redirects && IsRedirect(answer)) return answer;

  std::string& piece = r.events().buffer;
  piece.assign(kPiece, '\0');
  for (;;) {
    if (!::WinHttpReadData(r.get(), piece.data(), kPiece, nullptr)) return base::Unexpected(Refused(t, limits));
    if (auto read = Await(r, t, limits); !read) return base::Unexpected(read.error());
    DWORD n;
    {
      std::lock_guard lock(r.events().mu);
      n = r.events().bytes;
    }
    if (n == 0) break;
    if (answer.body.size() + n > request.max_response) {
      return base::Failf("response larger than {} bytes", request.max_response);
    }
    answer.body.append(piece.data(), n);
    limits.received = answer.body.size();
  }
  return answer;
}

bool IsHeader(const std::pair<std::string, std::string>& header, std::string_view name) {
  return base::AsciiLower(header.first) == name;
}

}  // namespace

base::Result<ClientResponse> SendHttp(const ClientRequest& request) {
  if (request.method != "GET" && request.method != "POST") return base::Failf("unsupported HTTP method {}", request.method);
  auto first = ParseTarget(request.url, request.https_only);
  if (!first) return base::Unexpected(first.error());
  std::optional<FormBody> form;
  if (request.method == "POST" && !request.form.empty()) {
    auto built = BuildForm(request);
    if (!built) return base::Unexpected(built.error());
    form = std::move(*built);
  }

  Limits limits{request, std::nullopt};
  if (request.total_timeout.count() > 0) limits.deadline = Clock::now() + request.total_timeout;
  Hop hop{*first, request.method, request.headers, request.method == "POST"};
  for (int redirects = 0;; ++redirects) {
    auto answer = SendHop(hop, request, hop.has_body && form ? &*form : nullptr, limits);
    if (!answer) return base::Unexpected(answer.error());
    bool redirect = IsRedirect(*answer);
    if (!redirect || !request.follow_redirects) {
      ClientResponse response{answer->status, std::move(answer->body), std::move(answer->content_type), ""};
      if (redirect) response.location = ResolveLocation(hop.target, answer->location);
      return response;
    }
    if (redirects == kMaxRedirects) return base::Failf("maximum ({}) redirects followed", kMaxRedirects);
    auto next = ParseTarget(ResolveLocation(hop.target, answer->location), request.https_only);
    if (!next) return base::Unexpected(next.error());
    // The credentials were meant for the first address only.
    if (!SameOrigin(*first, *next)) {
      std::erase_if(hop.headers, [](const auto& h) { return IsHeader(h, "authorization") || IsHeader(h, "cookie"); });
    }
    // As browsers do: 303 always, and 301 and 302 after a POST, turn into a
    // GET without a body; 307 and 308 repeat the request as it was.
    if (answer->status == 303 || ((answer->status == 301 || answer->status == 302) && hop.method == "POST")) {
      hop.method = "GET";
      hop.has_body = false;
    }
    hop.target = std::move(*next);
  }
}

}  // namespace norvane::net
