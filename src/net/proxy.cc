#include "net/proxy.h"

#include <algorithm>

#include "base/text.h"
#include "sys/env.h"

namespace norvane::net {

bool NoProxyExempts(std::string_view host) {
  const std::string list = base::AsciiLower(sys::FirstSetEnv({"no_proxy", "NO_PROXY"}));
  const std::string name = base::AsciiLower(host);
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = std::min(list.find(',', start), list.size());
    std::string_view entry = base::TrimSpace(std::string_view(list).substr(start, end - start));
    while (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry == "*" || (!entry.empty() && (name == entry || (name.size() > entry.size() && name.ends_with(entry) &&
                                                                name[name.size() - entry.size() - 1] == '.')))) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

std::string ProxyVariable(bool https) {
  return https ? sys::FirstSetEnv({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
               : sys::FirstSetEnv({"http_proxy", "all_proxy", "ALL_PROXY"});
}

std::string EnvironmentProxy(bool https, std::string_view host) {
  std::string proxy = ProxyVariable(https);
  if (proxy.empty() || NoProxyExempts(host)) return "";
  return proxy;
}

}  // namespace norvane::net
