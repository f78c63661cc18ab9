// The parts of net/tcp.h that need no system call.
#include "net/tcp.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace norvane::net {

namespace {

// A dotted-decimal IPv4 address: four numbers of 0-255 without leading
// zeros, as the system's own parser takes them.
std::optional<std::array<uint8_t, 4>> ParseIpv4(std::string_view text) {
  std::array<uint8_t, 4> out{};
  size_t part = 0;
  size_t i = 0;
  while (part < 4) {
    size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    out[part++] = static_cast<uint8_t>(value);
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The groups of one side of "::": hexadecimal groups of one to four digits
// separated by ":", the last of them possibly an IPv4 address (two groups).
std::optional<std::vector<uint16_t>> ParseGroups(std::string_view text, bool may_end_in_ipv4) {
  std::vector<uint16_t> groups;
  if (text.empty()) return groups;
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(text.find(':', start), text.size());
    const std::string_view group = text.substr(start, end - start);
    if (end == text.size() && may_end_in_ipv4 && group.find('.') != std::string_view::npos) {
      auto v4 = ParseIpv4(group);
      if (!v4) return std::nullopt;
      groups.push_back(static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      groups.push_back(static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      return groups;
    }
    if (group.empty() || group.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : group) {
      const int d = HexDigit(c);
      if (d < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(d);
    }
    groups.push_back(static_cast<uint16_t>(value));
    if (end == text.size()) return groups;
    start = end + 1;
  }
}

// A textual IPv6 address as its eight groups.
std::optional<std::array<uint16_t, 8>> ParseIpv6(std::string_view text) {
  std::array<uint16_t, 8> out{};
  const size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    auto groups = ParseGroups(text, true);
    if (!groups || groups->size() != 8) return std::nullopt;
    std::copy(groups->begin(), groups->end(), out.begin());
    return out;
  }
  if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
  auto head = ParseGroups(text.substr(0, gap), false);
  auto tail = ParseGroups(text.substr(gap + 2), true);
  // "::" stands for at least one group of zeros.
  if (!head || !tail || head->size() + tail->size() > 7) return std::nullopt;
  std::copy(head->begin(), head->end(), out.begin());
  std::copy(tail->begin(), tail->end(), out.end() - static_cast<std::ptrdiff_t>(tail->size()));
  return out;
}

}  // namespace

bool IsLoopbackAddress(const std::string& host) {
  if (auto v4 = ParseIpv4(host)) return (*v4)[0] == 127;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = ParseIpv6(std::string_view(host).substr(1, host.size() - 2));
    return v6 && *v6 == std::array<uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
  }
  return false;
}

}  // namespace norvane::net
