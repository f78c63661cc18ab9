// Whole-file reading and writing and temporary folders for tests, which set
// up and inspect folders directly. The tool itself reads through the link
// policy of sys/fs.h and writes user files atomically; nothing in it needs
// these. They go through the C++ library only, so that they hold on every
// platform and stay independent of the code under test.
#pragma once

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"
#include "sys/fs.h"

namespace norvane::test {

// A path in the tool's form as std::filesystem takes it: the bytes are UTF-8.
inline std::filesystem::path FsPath(std::string_view path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

// A std::filesystem path in the tool's form: UTF-8 with "/" between parts.
inline std::string ToolPath(const std::filesystem::path& path) {
  std::u8string s = path.generic_u8string();
  return std::string(s.begin(), s.end());
}

// Reads a whole file. Error: "open <path>: ...", "read <path>: ...".
inline base::Result<std::string> ReadFile(const std::string& path) {
  errno = 0;
  std::ifstream in(FsPath(path), std::ios::binary);
  if (!in) return base::Unexpected(sys::PathError("open", path, errno != 0 ? errno : ENOENT));
  std::string data;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) data.append(buf, static_cast<size_t>(in.gcount()));
  if (in.bad()) return base::Unexpected(sys::PathError("read", path, errno != 0 ? errno : EIO));
  return data;
}

// Creates or truncates `path` and writes `data` in place. A new file gets
// the permission bits `mode` less those the umask takes from a new file's
// read and write bits; an existing file keeps its own. (Windows keeps only
// the owner's write bit, as the read-only attribute.)
inline base::Status WriteFile(const std::string& path, std::string_view data, sys::FileMode mode = 0644) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const bool existed = fs::exists(fs::symlink_status(FsPath(path), ec));
  errno = 0;
  {
    std::ofstream out(FsPath(path), std::ios::binary | std::ios::trunc);
    if (!out) return base::Unexpected(sys::PathError("open", path, errno != 0 ? errno : EACCES));
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) return base::Unexpected(sys::PathError("write", path, errno != 0 ? errno : EIO));
  }
  if (existed) return {};
  // The stream made the file with 0666 less the umask: drop the read and
  // write bits `mode` lacks, and add its execute bits where the umask left
  // the matching read bit.
  const auto made = static_cast<sys::FileMode>(fs::status(FsPath(path), ec).permissions() & fs::perms::mask);
  if (ec) return base::Unexpected(sys::PathError("stat", path, ec.value()));
  const sys::FileMode want = (made & mode & 0666) | (((made & 0444) >> 2) & mode & 0111);
  if (want == made) return {};
  fs::permissions(FsPath(path), static_cast<fs::perms>(want), fs::perm_options::replace, ec);
  if (ec) return base::Unexpected(sys::PathError("chmod", path, ec.value()));
  return {};
}

// Makes a new, empty folder "<prefix>.<random digits>" in the system's
// temporary folder, readable by its owner only where modes exist, and
// returns its path in the tool's form; "" when none can be made.
inline std::string MakeTempDir(std::string_view prefix) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return "";
  std::random_device seed;
  std::mt19937_64 rng(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = std::string(prefix) + "." + std::to_string(rng() % 1000000000);
    const fs::path dir = base / FsPath(name);
    if (!fs::create_directory(dir, ec)) {
      if (ec) return "";
      continue;  // taken
    }
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    // The real path: a link in the temporary folder's own path (or,
    // on Windows, a short name) would otherwise differ from what the tool
    // resolves.
    const fs::path real = fs::canonical(dir, ec);
    return ToolPath(ec ? dir : real);
  }
  return "";
}

}  // namespace norvane::test
