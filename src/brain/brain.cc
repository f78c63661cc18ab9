#include "brain/brain.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "build_settings.h"
#include "sys/base64.h"
#include "sys/fs.h"

namespace norvane::brain {

namespace {

constexpr std::string_view kKey = NORVANE_BRAIN_KEY;
static_assert(kKey.size() == 28 && kChunkMultiple % 28 == 0 && kChunkMultiple % 3 == 0);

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
    return sys::WriteFile(std::string(name.substr(0, name.size() - 3)) + ".brain", Encode(*data), 0644);
  }
  return sys::WriteFile(dst, *data, 0644);
}

}  // namespace

std::string Encode(std::string_view data) {
  std::string out;
  EncodeAppend(data, out);
  return out;
}

void EncodeAppend(std::string_view chunk, std::string& out) {
  size_t at = out.size();
  out.resize(at + sys::Base64Size(chunk.size()));
  sys::MaskedBase64Into(chunk, kKey, out.data() + at);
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
