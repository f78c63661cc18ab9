#include "brain/brain.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "build_settings.h"
#include "sys/fs.h"

namespace norvane::brain {

namespace {

constexpr std::string_view kKey = NORVANE_BRAIN_KEY;
static_assert(kKey.size() == 28 && kChunkMultiple % 28 == 0 && kChunkMultiple % 3 == 0);

// Brain documents are read and written this many bytes at a time: a multiple
// of 84, so that every chunk holds whole Base64 groups (3 bytes) and whole
// turns of the key (28 bytes) and the chunks encode independently.
constexpr size_t kStreamChunk = kChunkMultiple * 12288;

// Fills `buf` from `fd` as far as the file goes; returns the bytes read.
base::Result<size_t> readFull(int fd, char* buf, size_t size, const std::string& path) {
  size_t got = 0;
  while (got < size) {
    auto n = sys::ReadSome(fd, buf + got, size - got, path);
    if (!n) return base::Unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// Streams the file open at `in` into `out`, every full chunk but the last
// exactly kStreamChunk bytes long, through Encode or unchanged.
base::Status streamFile(int in, const std::string& path, sys::AtomicWriter& out, bool encode) {
  std::vector<char> buf(kStreamChunk);
  std::string encoded;  // reused: one allocation per document
  for (;;) {
    auto n = readFull(in, buf.data(), buf.size(), path);
    if (!n) return base::Unexpected(base::Error::Wrap("failed to read " + path, n.error()));
    if (*n == 0) return {};
    std::string_view chunk(buf.data(), *n);
    if (encode) {
      encoded.clear();
      EncodeAppend(chunk, encoded);
      if (auto written = out.Write(encoded); !written) return written;
    } else if (auto written = out.Write(chunk); !written) {
      return written;
    }
    if (*n < buf.size()) return {};
  }
}

// Copies the file `src`, opened under the link policy as `in` (a link out of
// the tree, a FIFO or a device is refused there), to `dst`, which is replaced
// atomically and never written through a link.
base::Status CopyFile(const base::Result<sys::Fd>& in, const std::string& src, const std::string& dst, bool encode) {
  if (!in) return base::Unexpected(base::Error::Wrap("failed to read " + src, in.error()));
  std::string_view name = dst;
  encode = encode && name.ends_with(".md");
  std::string target = encode ? std::string(name.substr(0, name.size() - 3)) + ".brain" : dst;
  auto out = sys::AtomicWriter::Create(target, 0644);
  if (!out) return base::Unexpected(out.error());
  if (auto streamed = streamFile(in->get(), src, *out, encode); !streamed) return streamed;
  return out->Commit();
}

}  // namespace

std::string Encode(std::string_view data) {
  std::string out;
  EncodeAppend(data, out);
  return out;
}

void EncodeAppend(std::string_view chunk, std::string& out) {
  size_t at = out.size();
  out.resize(at + base::Base64Size(chunk.size()));
  base::MaskedBase64Into(chunk, kKey, out.data() + at);
}

base::Status CopyBrainDir(const std::string& src, const std::string& dst, Documents documents) {
  const bool encode = documents == Documents::kEncoded;
  auto info = sys::StatInfo(src);
  if (!info) return base::Unexpected(info.error());
  if (info->kind != sys::FileKind::kDir) return CopyFile(sys::OpenInside(src, src), src, dst, encode);
  return sys::MirrorTree(src, dst, [encode](const sys::TreeEntry& from, const std::string& to) {
    return CopyFile(sys::OpenEntry(from), from.path, to, encode);
  });
}

}  // namespace norvane::brain
