#include "brain/brain.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <vector>

#include "build_settings.h"
#include "sys/fs.h"
#include "sys/heavy.h"

namespace norvane::brain {

namespace {

constexpr std::string_view kKey = NORVANE_BRAIN_KEY;
static_assert(kKey.size() == 28, "the brain key has 28 characters");

sys::Status CopyFile(const std::string& src, const std::string& dst, bool encode) {
  // A link is read through to its target; a folder or a FIFO behind a name
  // is refused here rather than read (reading a FIFO would block forever).
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) {
    return sys::Unexpected(sys::Error::Wrap("failed to read " + src, sys::PathError("open", src, errno)));
  }
  if (S_ISDIR(st.st_mode)) {
    return sys::Unexpected(sys::Error::Wrap("failed to read " + src, sys::PathError("read", src, EISDIR)));
  }
  if (!S_ISREG(st.st_mode)) {
    return sys::Unexpected(sys::Error::Wrap("failed to read " + src, sys::Error("not a regular file")));
  }
  auto data = sys::ReadFile(src);
  if (!data) return sys::Unexpected(sys::Error::Wrap("failed to read " + src, data.error()));
  std::string_view name = dst;
  if (encode && name.size() >= 3 && name.substr(name.size() - 3) == ".md") {
    auto encoded = Encode(*data);
    if (!encoded) return sys::Unexpected(encoded.error());
    return sys::WriteFile(std::string(name.substr(0, name.size() - 3)) + ".brain", *encoded, 0644);
  }
  return sys::WriteFile(dst, *data, 0644);
}

}  // namespace

sys::Result<std::string> Encode(std::string_view data) {
  auto api = sys::Heavy();
  if (!api) return sys::Unexpected(api.error());
  // Scramble and encode a chunk at a time: the chunk is a multiple of both 3
  // (whole Base64 groups) and 28 (the key starts over at each chunk).
  constexpr size_t kChunk = 3 * 28 * 1024;
  // The key repeated over a whole chunk turns the scrambling into a plain
  // byte-wise XOR of two arrays, which the compiler vectorises.
  static const std::array<unsigned char, kChunk> pattern = [] {
    std::array<unsigned char, kChunk> p{};
    for (size_t i = 0; i < kChunk; ++i) p[i] = static_cast<unsigned char>(kKey[i % kKey.size()]);
    return p;
  }();
  unsigned char scrambled[kChunk];
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  size_t written = 0;
  for (size_t at = 0; at < data.size(); at += kChunk) {
    size_t n = std::min(kChunk, data.size() - at);
    for (size_t i = 0; i < n; ++i) {
      scrambled[i] = static_cast<unsigned char>(data[at + i]) ^ pattern[i];
    }
    written += (*api)->base64(scrambled, n, out.data() + written);
  }
  out.resize(written);
  return out;
}

sys::Status CopyBrainDir(const std::string& src, const std::string& dst, bool encode) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return sys::Unexpected(sys::PathError("stat", src, errno));
  if (!S_ISDIR(st.st_mode)) return CopyFile(src, dst, encode);
  return sys::MirrorTree(src, dst, [encode](const std::string& from, const std::string& to) {
    return CopyFile(from, to, encode);
  });
}

}  // namespace norvane::brain
