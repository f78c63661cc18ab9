#include "sys/crypto.h"

#include <cerrno>
#include <memory>
#include <vector>

#include "base/hex.h"
#include "sys/fs.h"
#include "sys/heavy.h"

namespace norvane::sys {

Result<FileDigest> Sha256File(const std::string& root, const std::string& path) {
  auto api = Heavy();
  if (!api) return Unexpected(api.error());
  auto fd = OpenInside(root, path);
  if (!fd) return Unexpected(fd.error());
  // The context is freed by finishing it, on every way out.
  auto finish = [api](void* ctx) {
    unsigned char ignored[32];
    (*api)->sha256_finish(ctx, ignored);
  };
  std::unique_ptr<void, decltype(finish)> ctx((*api)->sha256_begin(), finish);
  std::vector<char> buf(1 << 20);
  FileDigest out;
  for (;;) {
    auto n = ReadSome(fd->get(), buf.data(), buf.size(), path);
    if (!n) return Unexpected(n.error());
    if (*n == 0) break;
    (*api)->sha256_update(ctx.get(), buf.data(), *n);
    out.size += static_cast<uint64_t>(*n);
  }
  unsigned char digest[32];
  (*api)->sha256_finish(ctx.release(), digest);
  base::AppendHex(out.hex, std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  return out;
}

}  // namespace norvane::sys
