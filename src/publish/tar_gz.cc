#include "publish/tar_gz.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "base/utf8.h"
#include "heavy/zlib_api.h"
#include "sys/heavy.h"

namespace norvane::publish {

namespace {

constexpr size_t kBlock = 512;
// tar's record: the archive's length is a multiple of it, as tar writes it.
constexpr uint64_t kRecord = 10240;
// The largest value of an 11-digit octal field (size, mtime).
constexpr int64_t kMaxOctal11 = 077777777777;
constexpr size_t kOutBuffer = 64 * 1024;

bool Ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The ustar split of `name` into prefix (up to 155 bytes) and name (up to
// 100), at a "/", when one exists.
std::optional<std::pair<std::string_view, std::string_view>> SplitUstar(std::string_view name) {
  if (name.size() <= 100) return std::make_pair(std::string_view(), name);
  const size_t first = name.size() - 101;  // the name part may hold at most 100 bytes after the "/"
  for (size_t at = std::max<size_t>(first, 1); at <= 155 && at + 1 < name.size(); ++at) {
    if (name[at] == '/') return std::make_pair(name.substr(0, at), name.substr(at + 1));
  }
  return std::nullopt;
}

// Writes `value` as zero-padded octal digits filling all but the last byte
// of the field, which stays NUL.
void PutOctal(char* field, size_t width, uint64_t value) {
  for (size_t i = width - 1; i-- > 0; value >>= 3) field[i] = static_cast<char>('0' + (value & 7));
  field[width - 1] = '\0';
}

void PutText(char* field, size_t width, std::string_view text) {
  // An empty view may have no data at all, which memcpy must not be given.
  if (text.empty()) return;
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

// One ustar header block.
std::string UstarBlock(std::string_view prefix, std::string_view name, mode_t perm, int64_t size, int64_t mtime,
                       char type) {
  std::string b(kBlock, '\0');
  PutText(&b[0], 100, name);
  PutOctal(&b[100], 8, perm & 07777);
  PutOctal(&b[108], 8, 0);  // uid
  PutOctal(&b[116], 8, 0);  // gid
  PutOctal(&b[124], 12, static_cast<uint64_t>(size));
  PutOctal(&b[136], 12, static_cast<uint64_t>(mtime));
  b[156] = type;
  PutText(&b[257], 6, std::string_view("ustar\0", 6));
  PutText(&b[263], 2, "00");
  PutOctal(&b[329], 8, 0);  // devmajor
  PutOctal(&b[337], 8, 0);  // devminor
  PutText(&b[345], 155, prefix);
  // The checksum counts its own field as eight spaces.
  std::memset(&b[148], ' ', 8);
  unsigned sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  PutOctal(&b[148], 7, sum);  // six digits and a NUL; the space stays
  return b;
}

// "<length> <key>=<value>\n", the length counting its own digits.
std::string PaxRecord(std::string_view key, std::string_view value) {
  const size_t body = key.size() + value.size() + 3;  // " ", "=", "\n"
  size_t len = body + 1;
  while (len != body + std::to_string(len).size()) len = body + std::to_string(len).size();
  return fmt::format("{} {}={}\n", len, key, value);
}

// An entry's mode: 0755 when any execute bit is set, else 0644. Whoever
// extracts the archive, root included, gets no setuid, setgid or sticky bit
// and no file writable by all, whatever the packed file's own mode.
sys::FileMode PlainMode(sys::FileMode perm) { return (perm & 0111) != 0 ? 0755 : 0644; }

void PadToBlock(std::string& s) { s.append((kBlock - s.size() % kBlock) % kBlock, '\0'); }

}  // namespace

base::Result<std::string> TarHeader(const TarFile& file) {
  if (!base::ValidUtf8(file.name)) return base::Failf("{}: the name is not valid UTF-8", file.name);
  auto split = SplitUstar(file.name);
  std::string pax;
  if (!Ascii(file.name) || !split) pax += PaxRecord("path", file.name);
  if (file.size > kMaxOctal11) pax += PaxRecord("size", std::to_string(file.size));
  if (file.mtime < 0 || file.mtime > kMaxOctal11) pax += PaxRecord("mtime", std::to_string(file.mtime));

  const int64_t size = std::min(file.size, kMaxOctal11);
  const int64_t mtime = std::clamp<int64_t>(file.mtime, 0, kMaxOctal11);
  std::string out;
  if (!pax.empty()) {
    // The extended header's own name, as other pax writers name it:
    // <folder>/PaxHeader/<name>, ASCII and cut to fit.
    const size_t slash = file.name.rfind('/');
    std::string pax_name = slash == std::string::npos
                               ? "PaxHeader/" + file.name
                               : file.name.substr(0, slash) + "/PaxHeader/" + file.name.substr(slash + 1);
    for (char& c : pax_name) {
      if (static_cast<unsigned char>(c) >= 0x80) c = '_';
    }
    pax_name.resize(std::min<size_t>(pax_name.size(), 100));
    out += UstarBlock("", pax_name, 0644, static_cast<int64_t>(pax.size()), mtime, 'x');
    out += pax;
    PadToBlock(out);
  }
  if (split) {
    out += UstarBlock(split->first, split->second, PlainMode(file.perm), size, mtime, '0');
  } else {
    out += UstarBlock("", std::string_view(file.name).substr(0, 100), PlainMode(file.perm), size, mtime, '0');
  }
  return out;
}

struct TarGzWriter::State {
  const NorvaneZlibApi* zlib = nullptr;
  int fd = -1;
  z_stream z{};
  bool started = false;
  int64_t entry_size = 0;  // size of the current entry
  int64_t left = 0;        // data it still expects
  uint64_t total = 0;      // uncompressed bytes so far
  std::array<unsigned char, kOutBuffer> out{};

  ~State() {
    if (started) zlib->deflate_end(&z);
  }

  base::Status WriteOut(size_t n) {
    // "write archive: no space left on device"
    return sys::WriteAll(fd, std::string_view(reinterpret_cast<const char*>(out.data()), n), "archive");
  }

  // Feeds tar bytes to the compressor; Z_FINISH ends the gzip stream.
  base::Status Deflate(const void* data, size_t size, int flush) {
    z.next_in = static_cast<Bytef*>(const_cast<void*>(data));  // zlib's input is not const
    z.avail_in = static_cast<uInt>(size);
    total += size;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      if (zlib->deflate(&z, flush) == Z_STREAM_ERROR) return base::Fail("write archive: compression failed");
      if (base::Status s = WriteOut(out.size() - z.avail_out); !s) return s;
    } while (z.avail_out == 0);
    return {};
  }

  base::Status Zeros(uint64_t n) {
    static const std::array<char, kOutBuffer> kZeros{};
    while (n > 0) {
      const size_t chunk = static_cast<size_t>(std::min<uint64_t>(n, kZeros.size()));
      if (base::Status s = Deflate(kZeros.data(), chunk, Z_NO_FLUSH); !s) return s;
      n -= chunk;
    }
    return {};
  }

  // Pads the current entry: zeros for data it lacked, then to a block.
  base::Status EndEntry() {
    const uint64_t pad = (kBlock - static_cast<uint64_t>(entry_size) % kBlock) % kBlock;
    if (base::Status s = Zeros(static_cast<uint64_t>(left) + pad); !s) return s;
    entry_size = left = 0;
    return {};
  }
};

TarGzWriter::TarGzWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
TarGzWriter::TarGzWriter(TarGzWriter&&) noexcept = default;
TarGzWriter& TarGzWriter::operator=(TarGzWriter&&) noexcept = default;
TarGzWriter::~TarGzWriter() = default;

base::Result<TarGzWriter> TarGzWriter::Open(int fd) {
  auto heavy = sys::Heavy();
  if (!heavy) return base::Unexpected(heavy.error());
  // On the heap: zlib keeps a pointer back to the stream, which must not move.
  auto state = std::make_unique<State>();
  state->zlib = (*heavy)->zlib;
  state->fd = fd;
  // Window bits 15 + 16: deflate with a gzip header and trailer.
  if (state->zlib->deflate_init2(&state->z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION,
                                 static_cast<int>(sizeof(z_stream))) != Z_OK) {
    return base::Fail("create archive: gzip compression could not start");
  }
  state->started = true;
  return TarGzWriter(std::move(state));
}

base::Status TarGzWriter::AddFile(const TarFile& file) {
  auto header = TarHeader(file);
  if (!header) return base::Unexpected(header.error());
  if (base::Status s = state_->EndEntry(); !s) return s;
  if (base::Status s = state_->Deflate(header->data(), header->size(), Z_NO_FLUSH); !s) return s;
  state_->entry_size = state_->left = file.size;
  return {};
}

base::Status TarGzWriter::Write(const void* data, size_t size) {
  const size_t n = static_cast<size_t>(std::min<int64_t>(state_->left, static_cast<int64_t>(size)));
  state_->left -= static_cast<int64_t>(n);
  return state_->Deflate(data, n, Z_NO_FLUSH);
}

base::Status TarGzWriter::Close() {
  if (base::Status s = state_->EndEntry(); !s) return s;
  // Two zero blocks end the archive; zeros then fill the last record.
  const uint64_t end = state_->total + 2 * kBlock;
  if (base::Status s = state_->Zeros(2 * kBlock + (kRecord - end % kRecord) % kRecord); !s) return s;
  return state_->Deflate(nullptr, 0, Z_FINISH);
}

}  // namespace norvane::publish
