// A POSIX tar archive (ustar headers, with a pax extended header only for
// what ustar cannot hold: a non-ASCII or over-long name, a huge size or an
// out-of-range time), compressed with gzip at deflate level 6 and written to
// an open file. zlib comes from the on-demand library.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sys/fs.h"

namespace norvane::publish {

// One regular file's header fields.
struct TarFile {
  std::string name;  // UTF-8, "/" between parts
  sys::FileMode perm = 0;  // permission bits: the entry gets 0755 when one is an execute bit, else 0644
  int64_t size = 0;
  time_t mtime = 0;  // whole seconds
};

// Writes entries one after another: a header, then exactly its size in data.
// Errors name what failed: "write archive: <reason>" for the file,
// "<name>: the name is not valid UTF-8" for a header.
class TarGzWriter {
 public:
  // Starts an archive on `fd` (not owned; the caller closes it).
  static base::Result<TarGzWriter> Open(int fd);
  TarGzWriter(TarGzWriter&&) noexcept;
  TarGzWriter& operator=(TarGzWriter&&) noexcept;
  ~TarGzWriter();

  // Ends the previous entry (zeros stand in for data it lacked) and writes
  // the header of the next one.
  base::Status AddFile(const TarFile& file);
  // Data of the current entry; bytes beyond its size are dropped.
  base::Status Write(const void* data, size_t size);
  // Ends the last entry and the archive, and flushes the gzip stream.
  base::Status Close();

 private:
  struct State;
  explicit TarGzWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The ustar and pax header blocks of `file` (a multiple of 512 bytes), or an
// error for a name that is not valid UTF-8. Exposed for tests.
base::Result<std::string> TarHeader(const TarFile& file);

}  // namespace norvane::publish
