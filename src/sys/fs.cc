// The platform-neutral half of sys/fs.h: paths, the reading loops and the
// one tree walk, built on the calls of sys/posix/fs.cc and sys/win32/fs.cc.
// Paths use "/" everywhere; on Windows "\" separates as well, and a path
// may start with a volume: a drive ("C:/") or a network share
// ("//server/share/").
#include "sys/fs.h"
#include "base/text.h"
#include "base/utf8.h"
#include "sys/fs_platform.h"
#include "sys/remove.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace norvane::sys {

Error FromErrno(int err) { return Error(base::AsSentencePart(std::strerror(err))); }

Error NoHomeError() {
#ifdef _WIN32
  return Error("%USERPROFILE% is not defined");
#else
  return Error("$HOME is not defined");
#endif
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, ShownPath(path), FromErrno(err).message()));
}

std::string ShownPath(std::string_view path) {
  constexpr int kKept = 60;
  if (path.size() <= kLongestPath) return std::string(path);
  size_t head = 0;
  for (int i = 0; i < kKept; ++i) head = base::NextRune(path, head);
  size_t tail = path.size();
  for (int i = 0; i < kKept; ++i) tail = base::PrevRune(path, tail);
  return fmt::format("{}…{}", path.substr(0, head), path.substr(tail));
}

Error WrapPath(Error cause, std::string_view context, std::string_view path) {
  const std::string shown = ShownPath(path);
  if (shown.size() < path.size() && cause.message().find(shown) != std::string::npos) {
    return Error::Wrap(std::string(context), std::move(cause));
  }
  return Error::Wrap(fmt::format("{} {}", context, shown), std::move(cause));
}


namespace {

#ifdef _WIN32
constexpr bool kWindowsPaths = true;
#else
constexpr bool kWindowsPaths = false;
#endif

bool IsSlash(char c) { return c == '/' || (kWindowsPaths && c == '\\'); }

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The length of the volume that starts `path` on Windows: 2 for a drive
// ("C:"), the whole "//server/share" of a network path; always 0 elsewhere,
// where every path starts below the one root "/".
size_t VolumeLength(std::string_view path) {
  if (!kWindowsPaths) return 0;
  if (path.size() >= 2 && path[1] == ':' && IsLetter(path[0])) return 2;
  if (path.size() > 2 && IsSlash(path[0]) && IsSlash(path[1]) && !IsSlash(path[2])) {
    // "//server/share": the server's name, then the share's.
    size_t i = 2;
    while (i < path.size() && !IsSlash(path[i])) ++i;
    if (i == path.size()) return i;
    ++i;
    while (i < path.size() && !IsSlash(path[i])) ++i;
    return i;
  }
  return 0;
}

// On Windows the volume in the tool's form ("\" as "/"); elsewhere "".
std::string Volume(std::string_view path) {
  std::string volume(path.substr(0, VolumeLength(path)));
  for (char& c : volume) {
    if (c == '\\') c = '/';
  }
  return volume;
}

// Cleans a path that has no volume in front.
std::string CleanBelowVolume(std::string_view path) {
  const bool rooted = !path.empty() && IsSlash(path[0]);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && !IsSlash(path[j])) ++j;
    std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skip
    } else if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out;
}

// The last separator of `path`, or npos.
size_t LastSlash(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    if (IsSlash(path[i - 1])) return i - 1;
  }
  return std::string_view::npos;
}

// ASCII letters compared without case on Windows, where file names are
// looked up that way; byte for byte elsewhere.
bool SameName(std::string_view a, std::string_view b) {
  if (!kWindowsPaths) return a == b;
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const size_t volume_length = VolumeLength(path);
  std::string out = Volume(path);
  out += CleanBelowVolume(path.substr(volume_length));
  // A network share stands alone ("//server/share"); a drive without a
  // folder is the drive's current folder ("C:.").
  if (volume_length > 2 && out.size() == volume_length) return out;
  // A new string rather than out = ".": g++ 12 misreads that assignment,
  // inlined here, as an overlapping copy (-Wrestrict).
  if (out.size() == volume_length) return out + std::string(".");
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  // "/" and "a/" already end in the separator: one more would make "//x",
  // which names a network share on Windows.
  if (!IsSlash(joined.back())) joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string BaseName(std::string_view path) {
  path.remove_prefix(VolumeLength(path));
  while (path.size() > 1 && IsSlash(path.back())) path.remove_suffix(1);
  size_t slash = LastSlash(path);
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::string DirName(std::string_view path) {
  const size_t volume_length = VolumeLength(path);
  const std::string volume = Volume(path);
  path.remove_prefix(volume_length);
  size_t slash = LastSlash(path);
  if (slash == std::string_view::npos) return volume_length > 0 ? CleanPath(volume) : ".";
  if (slash == 0) return volume + "/";
  return CleanPath(volume + std::string(path.substr(0, slash)));
}

bool IsAbsPath(std::string_view path) {
  const size_t volume_length = VolumeLength(path);
  // A network share is rooted by its name alone.
  if (volume_length > 2) return true;
  return path.size() > volume_length && IsSlash(path[volume_length]);
}

std::string AbsolutePath(std::string_view base, std::string_view path) {
  return IsAbsPath(path) ? CleanPath(path) : JoinPath(base, path);
}

bool IsInside(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  // A root of its own ("C:/", "//server/share/") holds every path on it.
  if (kWindowsPaths && root.size() > 1 && IsSlash(root.back()) && VolumeLength(root) + 1 == root.size()) {
    return path.size() >= root.size() && SameName(std::string_view(path).substr(0, root.size()), root);
  }
  return SameName(path, root) || (path.size() > root.size() &&
                                  SameName(std::string_view(path).substr(0, root.size()), root) &&
                                  IsSlash(path[root.size()]));
}

namespace {

// "16 MiB" for whole mebibytes, else the byte count.
std::string SizeText(size_t n) {
  if (n % (size_t{1} << 20) == 0) return fmt::format("{} MiB", n >> 20);
  return fmt::format("{} bytes", n);
}

}  // namespace

Result<std::string> ReadRest(const Fd& fd, std::string_view name, size_t limit) {
  std::string data;
  if (auto info = FdInfo(fd, std::string(name)); info && info->size > 0) {
    data.reserve(std::min(static_cast<size_t>(info->size), limit + 1));
  }
  char buf[65536];
  for (;;) {
    // One byte past the limit tells a file of exactly `limit` bytes from a longer one.
    size_t want = std::min(sizeof buf, limit + 1 - data.size());
    auto n = ReadSome(fd.get(), buf, want, name);
    if (!n) return Unexpected(n.error());
    if (*n == 0) break;
    data.append(buf, *n);
    if (data.size() > limit) return Unexpected(Error(fmt::format("read {}: larger than {}", name, SizeText(limit))));
  }
  return data;
}

namespace {

// OpenInside with the root already resolved.
Result<Fd> OpenInsideReal(const std::string& root_real, const std::string& path) {
  const std::string real = RealPath(path);
  if (real.empty()) return Unexpected(PathError("open", path, errno));
  if (!IsInside(real, root_real)) {
    return Unexpected(Error(fmt::format("open {}: resolves to {}, outside {}", path, real, root_real)));
  }
  return OpenRegularAt(path, real);
}

}  // namespace

Result<Fd> OpenInside(const std::string& root, const std::string& path) {
  if (HasNulChar(path)) return Unexpected(PathError("open", path, EINVAL));
  const std::string root_real = RealPath(root.empty() ? "." : root);
  if (root_real.empty()) return Unexpected(PathError("open", root, errno));
  return OpenInsideReal(root_real, path);
}

Result<Fd> OpenEntry(const TreeEntry& entry) {
  if (entry.link || entry.root_real.empty()) return OpenInsideReal(entry.root_real, entry.path);
  // No link at the end, and none on the way down: the walk enters real
  // folders only, so the entry lies inside; OpenRegularAt refuses a link
  // swapped in meanwhile.
  return OpenRegularAt(entry.path, entry.path);
}

Result<std::string> ReadFileInside(const std::string& root, const std::string& path, size_t limit) {
  auto fd = OpenInside(root, path);
  if (!fd) return Unexpected(fd.error());
  return ReadRest(*fd, path, limit);
}

Status WriteFileAtomic(const std::string& path, std::string_view data, FileMode mode) {
  auto out = AtomicWriter::Create(path, mode);
  if (!out) return Unexpected(out.error());
  if (auto written = out->Write(data); !written) return written;
  return out->Commit();
}

namespace {

Status Walk(const std::string& root_real, const TreeEntry& entry, const TreeVisit& visit, const TreeFilter& keep);

// Looks at the entry at `path` and walks it unless it has vanished or is a
// link to a folder inside the root.
Status Take(const std::string& root_real, std::string path, std::string rel, const TreeVisit& visit,
            const TreeFilter& keep) {
  auto info = LinkInfo(path);
  if (!info) return Unexpected(info.error());
  // Gone since its folder was listed: nothing to take. Anything else (a
  // folder without search permission) is an error above, never a silent gap.
  if (info->kind == FileKind::kMissing) return {};
  if (info->link) {
    // Links are never followed into folders; one to a folder inside the
    // root adds nothing. Every other link meets the link policy in `visit`.
    const std::string real = RealPath(path);
    if (!real.empty() && IsInside(real, root_real) && IsDir(real)) return {};
  }
  return Walk(root_real,
              {.path = std::move(path),
               .rel = std::move(rel),
               .dir = info->kind == FileKind::kDir,
               .link = info->link,
               .root_real = root_real},
              visit, keep);
}

Status Walk(const std::string& root_real, const TreeEntry& entry, const TreeVisit& visit, const TreeFilter& keep) {
  if (keep && !keep(entry)) return {};
  if (Status s = visit(entry); !s || !entry.dir) return s;
  auto names = ReadDirNames(entry.path);
  if (!names) return Unexpected(names.error());  // "open <path>: permission denied"
  for (const std::string& name : *names) {
    if (Status s = Take(root_real, entry.path + "/" + name, entry.rel.empty() ? name : entry.rel + "/" + name, visit,
                        keep);
        !s) {
      return s;
    }
  }
  return {};
}

}  // namespace

Status WalkTree(const std::string& root, const std::string& rel, const TreeVisit& visit, const TreeFilter& keep) {
  const std::string root_real = RealPath(root.empty() ? "." : root);
  if (!rel.empty()) return Take(root_real, JoinPath(root, rel), rel, visit, keep);
  // The root itself is taken as it resolves: a link to a folder is walked.
  auto info = StatInfo(root);
  if (!info) return Unexpected(info.error());
  return Walk(root_real, {.path = root, .rel = "", .dir = info->kind == FileKind::kDir, .root_real = root_real}, visit,
              keep);
}

Status MirrorTree(const std::string& src, const std::string& dst, const MirrorFile& file) {
  return WalkTree(src, "", [&](const TreeEntry& e) -> Status {
    const std::string to = e.rel.empty() ? dst : dst + "/" + e.rel;
    if (!e.dir) return file(e, to);
    // A link standing where a folder goes is replaced, so that nothing below
    // is written through it. A failed look is left to MkdirAll to report.
    if (auto there = LinkInfo(to); there && there->link) {
      if (Status removed = RemoveFile(to); !removed) return removed;
    }
    return MkdirAll(to, 0755);
  });
}

bool TooLongForSystem(std::string_view path) {
  // Windows takes longer paths through its own prefix.
  return !kWindowsPaths && path.size() > kLongestPath;
}

}  // namespace norvane::sys
