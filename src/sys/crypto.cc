#include "sys/crypto.h"

#include "sys/heavy.h"
#include "sys/hex.h"

namespace norvane::sys {

Result<std::string> Sha256Hex(std::string_view data) {
  auto api = Heavy();
  if (!api) return Unexpected(api.error());
  unsigned char digest[32];
  (*api)->sha256(data.data(), data.size(), digest);
  std::string hex;
  AppendHex(hex, std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  return hex;
}

}  // namespace norvane::sys
