#include "brain/brain.h"

#include <sys/stat.h>
#include <unistd.h>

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

// Brain documents are read and written this many bytes at a time: a multiple
// of 84, so that every chunk holds whole Base64 groups (3 bytes) and whole
// turns of the key (28 bytes) and the chunks encode independently.
constexpr size_t kStreamChunk = 84 * 12288;

// Fills `buf` from `fd` as far as the file goes; returns the bytes read.
sys::Result<size_t> readFull(int fd, char* buf, size_t size, const std::string& path) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::Unexpected(sys::PathError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Streams the file open at `in` into `out`, every full chunk but the last
// exactly kStreamChunk bytes long, through Encode or unchanged.
sys::Status streamFile(int in, const std::string& path, sys::AtomicWriter& out, bool encode) {
  std::vector<char> buf(kStreamChunk);
  for (;;) {
    auto n = readFull(in, buf.data(), buf.size(), path);
    if (!n) return sys::Unexpected(sys::Error::Wrap("failed to read " + path, n.error()));
    if (*n == 0) return {};
    std::string_view chunk(buf.data(), *n);
    if (encode) {
      auto encoded = Encode(chunk);
      if (!encoded) return sys::Unexpected(encoded.error());
      if (auto written = out.Write(*encoded); !written) return written;
    } else if (auto written = out.Write(chunk); !written) {
      return written;
    }
    if (*n < buf.size()) return {};
  }
}

// Copies one file of the tree under `root`: the source goes through the link
// policy (a link out of the tree, a FIFO or a device is refused), the
// destination is replaced atomically and never written through a link.
sys::Status CopyFile(const std::string& root, const std::string& src, const std::string& dst, bool encode) {
  auto in = sys::OpenInside(root, src);
  if (!in) return sys::Unexpected(sys::Error::Wrap("failed to read " + src, in.error()));
  std::string_view name = dst;
  encode = encode && name.ends_with(".md");
  std::string target = encode ? std::string(name.substr(0, name.size() - 3)) + ".brain" : dst;
  auto out = sys::AtomicWriter::Create(target, 0644);
  if (!out) return sys::Unexpected(out.error());
  if (auto streamed = streamFile(in->get(), src, *out, encode); !streamed) return streamed;
  return out->Commit();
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
  if (!S_ISDIR(st.st_mode)) return CopyFile(src, src, dst, encode);
  return sys::MirrorTree(src, dst, [&src, encode](const std::string& from, const std::string& to) {
    return CopyFile(src, from, to, encode);
  });
}

}  // namespace norvane::brain
