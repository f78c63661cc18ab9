#include "publish/pack.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <random>
#include <utility>

#include "heavy/archive_api.h"
#include "sys/heavy.h"
#include "sys/signals.h"

namespace norvane::publish {

namespace {

bool HasBlockedEnding(std::string_view name) {
  for (std::string_view ending : blockedExtensions) {
    if (name.ends_with(ending)) return true;
  }
  return false;
}

// Opens `path` under the link policy and describes it for the archive.
sys::Status TakeOne(const std::string& root, const std::string& path, std::string name, bool from_root,
                    const TakeFile& take) {
  auto fd = sys::OpenInside(root, path);
  if (!fd) return sys::Unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return sys::Unexpected(sys::PathError("stat", path, errno));
  SourceFile file{.name = std::move(name),
                  .root = from_root,
                  .fd = std::move(*fd),
                  .size = static_cast<int64_t>(st.st_size),
                  .perm = static_cast<mode_t>(st.st_mode & 07777),
                  .mtime = st.st_mtim.tv_sec};
  return take(file);
}

// Visits one entry of an allowed folder and, for a folder, everything below it.
sys::Status Visit(const std::string& root, const std::string& root_real, const std::string& name,
                  const TakeFile& take) {
  const std::string path = sys::JoinPath(root, name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Gone since its folder was listed: nothing to pack. Anything else (a
    // folder without search permission) would leave files out unnoticed.
    if (errno == ENOENT) return {};
    return sys::Unexpected(sys::PathError("lstat", path, errno));
  }
  const std::string base = sys::BaseName(name);
  const bool dir = S_ISDIR(st.st_mode);
  if (base.starts_with('.')) return {};
  if (dir && (base == "node_modules" || base == "dist")) return {};
  if (!dir && HasBlockedEnding(base)) return {};
  if (dir) {
    auto names = sys::ReadDirNames(path);
    if (!names) return sys::Unexpected(names.error());  // "open <path>: permission denied"
    for (const std::string& child : *names) {
      if (sys::Status s = Visit(root, root_real, name + "/" + child, take); !s) return s;
    }
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    // Links are never followed into folders; one to a folder inside the
    // project adds nothing. Every other link meets the link policy.
    const std::string real = sys::RealPath(path);
    if (!real.empty() && sys::IsInside(real, root_real) && sys::IsDir(real)) return {};
  }
  return TakeOne(root, path, name, false, take);
}

// The temporary folder: $TMPDIR, else /tmp.
std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// Creates $TMPDIR/space-source-<digits>.tar.gz exclusively with mode 0600.
sys::Result<std::pair<std::string, sys::Fd>> CreateArchiveFile() {
  const std::string dir = TempDir();
  std::random_device seed;
  std::mt19937 random(seed());
  int err = EEXIST;
  for (int attempt = 0; attempt < 10000 && err == EEXIST; ++attempt) {
    std::string path = sys::JoinPath(dir, fmt::format("space-source-{}.tar.gz", random()));
    sys::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() >= 0) return std::make_pair(std::move(path), std::move(fd));
    err = errno;
  }
  return sys::Unexpected(sys::PathError("open", sys::JoinPath(dir, "space-source-*.tar.gz"), err));
}

// The writer's last error: "<what>: <the system's reason>" when a system
// call failed (its own text then says only "Write error"), else
// "<what>: <libarchive's message>".
sys::Error ArchiveError(const NorvaneArchiveApi& api, archive* a, std::string_view what) {
  if (int err = api.errno_of(a); err > 0) return sys::Error(fmt::format("{}: {}", what, sys::FromErrno(err).message()));
  const char* text = api.error_string(a);
  return sys::Error(fmt::format("{}: {}", what, text != nullptr ? text : "unknown error"));
}

// Writes one entry: a regular-file header with the file's permission bits,
// size and whole-second time, then its bytes, streamed.
sys::Status addFileToTar(const NorvaneArchiveApi& api, archive* a, SourceFile& file) {
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(api.entry_new(), api.entry_free);
  if (entry == nullptr) return sys::Fail("out of memory");
  if (api.entry_update_pathname_utf8(entry.get(), file.name.c_str()) == 0) {
    return sys::Failf("{}: the name is not valid UTF-8", file.name);
  }
  api.entry_set_filetype(entry.get(), AE_IFREG);
  api.entry_set_perm(entry.get(), file.perm);
  api.entry_set_size(entry.get(), file.size);
  api.entry_set_mtime(entry.get(), file.mtime, 0);
  if (api.write_header(a, entry.get()) < ARCHIVE_WARN) return sys::Unexpected(ArchiveError(api, a, file.name));

  // The header holds the size measured when the file was opened: a file that
  // grows meanwhile is cut there, one that shrinks is padded by the writer.
  char buf[64 * 1024];
  int64_t left = file.size;
  while (left > 0) {
    ssize_t n = ::read(file.fd.get(), buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys::Unexpected(sys::PathError("read", file.name, errno));
    if (n == 0) break;
    if (api.write_data(a, buf, static_cast<size_t>(n)) < 0) return sys::Unexpected(ArchiveError(api, a, "write archive"));
    left -= n;
  }
  return {};
}

// Switches this thread to a UTF-8 character type while it lives: libarchive
// converts names through the locale and fails (or worse) on non-ASCII names
// in the "C" locale. Per thread, so the rest of the process is untouched.
class Utf8Locale {
 public:
  Utf8Locale() : locale_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
    if (locale_ != static_cast<locale_t>(0)) previous_ = ::uselocale(locale_);
  }
  ~Utf8Locale() {
    if (locale_ == static_cast<locale_t>(0)) return;
    ::uselocale(previous_);
    ::freelocale(locale_);
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t locale_;
  locale_t previous_ = static_cast<locale_t>(0);
};

}  // namespace

bool withinLimit(int64_t& total, const SourceFile& file) {
  total += file.size;
  return file.root || total <= kMaxSourceSize;
}

sys::Error limitError() { return sys::Error(fmt::format("source exceeds maximum size of {}MB", kMaxSourceSize >> 20)); }

sys::Status walkSource(const std::string& root, const TakeFile& take) {
  for (std::string_view name : allowedRootFiles) {
    const std::string path = sys::JoinPath(root, name);
    auto kind = sys::Stat(path);
    if (!kind || *kind == sys::FileKind::kMissing || *kind == sys::FileKind::kDir) continue;
    if (sys::Status s = TakeOne(root, path, std::string(name), true, take); !s) {
      return sys::Unexpected(sys::Wrapf(s.error(), "failed to add {}", name));
    }
  }
  const std::string root_real = sys::RealPath(root.empty() ? "." : root);
  for (std::string_view name : allowedDirs) {
    struct stat st {};
    if (::lstat(sys::JoinPath(root, name).c_str(), &st) != 0 && errno == ENOENT) continue;
    if (sys::Status s = Visit(root, root_real, std::string(name), take); !s) return s;
  }
  return {};
}

sys::Result<std::string> PackSource(const std::string& root) {
  auto heavy = sys::Heavy();
  if (!heavy) return sys::Unexpected(heavy.error());
  const NorvaneArchiveApi& api = *(*heavy)->archive;
  Utf8Locale utf8;

  auto created = CreateArchiveFile();
  if (!created) return sys::Unexpected(sys::Wrapf(created.error(), "failed to create temp file"));
  // Plain references rather than a structured binding: clang 14, which
  // builds the fuzzer, cannot capture a binding in a lambda.
  const std::string& path = created->first;
  sys::Fd& fd = created->second;
  // From here every failure closes what is open and deletes the file.
  archive* a = api.write_new();
  auto fail = [&](sys::Error e) -> sys::Result<std::string> {
    if (a != nullptr) api.write_free(a);
    fd = sys::Fd();
    ::unlink(path.c_str());
    return sys::Unexpected(std::move(e));
  };
  if (a == nullptr) return fail(sys::Error("out of memory"));
  if (api.write_set_format_pax_restricted(a) != ARCHIVE_OK || api.write_add_filter_gzip(a) != ARCHIVE_OK ||
      api.write_set_filter_option(a, "gzip", "compression-level", "6") != ARCHIVE_OK ||
      api.write_open_fd(a, fd.get()) != ARCHIVE_OK) {
    return fail(ArchiveError(api, a, "create archive"));
  }

  int64_t total = 0;
  sys::Status walked = walkSource(root, [&](SourceFile& file) -> sys::Status {
    if (sys::InterruptSignal() != 0) return sys::Fail("interrupted");
    if (!withinLimit(total, file)) return sys::Unexpected(limitError());
    return addFileToTar(api, a, file);
  });
  if (!walked) return fail(walked.error());

  if (api.write_close(a) != ARCHIVE_OK) return fail(ArchiveError(api, a, "write archive"));
  api.write_free(a);
  a = nullptr;
  if (::close(fd.release()) != 0) return fail(sys::PathError("close", path, errno));
  return path;
}

}  // namespace norvane::publish
