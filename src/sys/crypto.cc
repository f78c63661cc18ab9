#include "sys/crypto.h"

#include "sys/heavy.h"

namespace norvane::sys {

Result<std::string> Sha256Hex(std::string_view data) {
  auto api = Heavy();
  if (!api) return Unexpected(api.error());
  unsigned char digest[32];
  (*api)->sha256(data.data(), data.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(64, '0');
  for (int i = 0; i < 32; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace norvane::sys
