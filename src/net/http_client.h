// HTTP requests: over libcurl from the on-demand library on POSIX systems
// (net/posix/http_client.cc), over WinHTTP on Windows (net/win32/http_client.cc).
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace norvane::net {

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string filename;      // "" for a plain field
  std::string content_type;  // "" leaves the type to the client
  std::string data;          // the content, used when `file` is empty
  std::string file;          // streamed from disk in pieces while the request is sent
};

struct ClientRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::string body;              // a plain body, sent with its length
  std::vector<FormPart> form;    // when not empty, the body: multipart, chunked, no Content-Length
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds total_timeout{0};  // 0: no overall limit
  size_t max_response = size_t{16} << 20;     // a longer answer fails the request
  std::stop_token stop;                       // looked at during the transfer; raised, it ends it with "interrupted"
  bool https_only = false;                    // refuse plain http, for the request and every redirect
  bool follow_redirects = true;               // false: a 3xx is the response, its target in `location`
};

struct ClientResponse {
  long status = 0;
  std::string body;
  std::string content_type;
  std::string location;  // a redirect's target, when redirects are not followed
};

// Sends the request and reads the whole answer. Redirects are followed (at
// most 10, http and https only) unless the request says otherwise; the
// client drops an Authorization header on a redirect to another host, port
// or scheme. A transport failure is an error
// carrying the client's own message; every HTTP status is a response.
base::Result<ClientResponse> SendHttp(const ClientRequest& request);

}  // namespace norvane::net
