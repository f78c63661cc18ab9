#include "copy/copy.h"

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "base/safe_text.h"
#include "sys/remove.h"

namespace norvane::copy {

namespace {

base::Error Interrupted() { return base::Error("interrupted"); }

// One copy in progress: the files written to temporary names so far, each
// with its target. Temporary files not yet renamed into place are removed
// on every way out.
class Install {
 public:
  explicit Install(std::stop_token stop) : stop_(std::move(stop)) {}
  Install(const Install&) = delete;
  Install& operator=(const Install&) = delete;
  ~Install() {
    for (size_t i = renamed_; i < staged_.size(); ++i) (void)sys::RemoveFile(staged_[i].first);
  }

  // Writes the file `from`, opened under the link policy as `in`, to a
  // temporary file beside `to`.
  base::Status File(const base::Result<sys::Fd>& in, const std::string& from, const std::string& to) {
    if (stop_.stop_requested()) return base::Unexpected(Interrupted());
    if (!in) return base::Unexpected(base::Wrapf(in.error(), "failed to open {}", from));

    // A file being replaced keeps its permission bits; a folder in the way
    // stays and fails the copy; a link or anything else is replaced.
    auto old = sys::LinkInfo(to);
    if (!old) return base::Unexpected(base::Wrapf(old.error(), "failed to create {}", to));
    if (old->kind == sys::FileKind::kDir) {
      return base::Unexpected(base::Wrapf(sys::PathError("open", to, EISDIR), "failed to create {}", to));
    }
    const sys::FileMode keep = old->kind == sys::FileKind::kFile && !old->link ? old->perm & 0777 : 0;

    // 0666 less the umask, as a plain create would make it.
    auto temp = sys::CreateUniqueFile(sys::JoinPath(sys::DirName(to), "." + sys::BaseName(to) + ".tmp*"), 0666);
    if (!temp) return base::Unexpected(base::Wrapf(temp.error(), "failed to create {}", to));
    staged_.emplace_back(temp->path, to);
    if (auto streamed = sys::CopyData(*in, temp->fd, stop_); !streamed) {
      if (stop_.stop_requested()) return base::Unexpected(Interrupted());
      return base::Unexpected(base::Wrapf(streamed.error(), "failed to copy to {}", to));
    }
    if (keep != 0) {
      auto made = sys::FdInfo(temp->fd, temp->path);
      if (made && made->perm != keep) {
        if (auto kept = sys::SetMode(temp->fd.get(), keep, temp->path); !kept) {
          return base::Unexpected(base::Wrapf(kept.error(), "failed to create {}", to));
        }
      }
    }
    if (auto closed = sys::Close(temp->fd, temp->path); !closed) {
      return base::Unexpected(base::Wrapf(closed.error(), "failed to copy to {}", to));
    }
    return {};
  }

  // Puts every staged file in place. Readers see the old file or the new one
  // thanks to the renames alone. There is no fsync or syncfs before them:
  // measured, an fsync per file made an install 5-8 times as slow as `cp -a`
  // and one syncfs still 1.3-1.5 times, and what they buy (no empty file
  // after a power loss) matters little for a copy that the next install
  // rewrites from dist/.
  base::Status Commit() {
    if (stop_.stop_requested()) return base::Unexpected(Interrupted());
    for (; renamed_ < staged_.size(); ++renamed_) {
      const auto& [temp, to] = staged_[renamed_];
      if (auto renamed = sys::Rename(temp, to); !renamed) {
        return base::Unexpected(base::Wrapf(renamed.error(), "failed to create {}", to));
      }
    }
    return {};
  }

 private:
  std::stop_token stop_;
  std::vector<std::pair<std::string, std::string>> staged_;  // temporary path, target
  size_t renamed_ = 0;
};

}  // namespace

base::Status Dir(const std::string& src, const std::string& dst, std::stop_token stop) {
  auto info = sys::StatInfo(src);
  if (!info) return base::Unexpected(info.error());
  if (auto parent = sys::MkdirAll(sys::DirName(dst), 0755); !parent) return parent;
  if (info->kind != sys::FileKind::kDir) {
    Install one(stop);
    if (auto staged = one.File(sys::OpenInside(sys::DirName(sys::RealPath(src)), src), src, dst); !staged) {
      return staged;
    }
    return one.Commit();
  }
  // Folders are made at once, files staged and put in place together.
  Install install(stop);
  if (auto staged = sys::MirrorTree(src, dst, [&install](const sys::TreeEntry& from, const std::string& to) {
        return install.File(sys::OpenEntry(from), from.path, to);
      });
      !staged) {
    return staged;
  }
  return install.Commit();
}

base::Result<std::string> SpacesDir(const std::string& home) {
  if (home.empty()) return base::Unexpected(sys::NoHomeError());
  return sys::JoinPath(home, ".norvane", "spaces");
}

base::Status CheckID(const std::string& id) {
  if (std::string shown = base::EscapedName(id); shown != id) {
    return base::Failf("Invalid space id \"{}\": it must not contain control characters", shown);
  }
  if (id.empty() || id == "." || id == ".." || id.find_first_of("/\\") != std::string::npos) {
    return base::Failf("Invalid space id \"{}\": it must be a single folder name", id);
  }
  return {};
}

base::Result<std::string> InstallDir(const std::string& id, const std::string& home) {
  auto spaces = SpacesDir(home);
  if (!spaces) return spaces;
  if (auto ok = CheckID(id); !ok) return base::Unexpected(ok.error());
  return sys::JoinPath(*spaces, id);
}

base::Result<InstallLock> InstallLock::Acquire(const std::string& install_dir, const std::function<void()>& on_wait,
                                              std::stop_token stop) {
  const std::string parent = sys::DirName(install_dir);
  const std::string path = sys::JoinPath(parent, "." + sys::BaseName(install_dir) + ".lock");
  auto fail = [&](base::Error cause) { return base::Unexpected(base::Wrapf(std::move(cause), "could not lock {}", install_dir)); };
  if (auto made = sys::MkdirAll(parent, 0755); !made) return fail(made.error());
  auto fd = sys::OpenLockFile(path);
  if (!fd) return fail(fd.error());
  InstallLock lock(std::move(*fd));
  // The wait polls instead of blocking in the lock: the signals that
  // interrupt it are taken by a thread of their own and never reach this one.
  for (bool told = false;;) {
    auto taken = sys::TryLock(lock.fd_, path);
    if (!taken) return fail(taken.error());
    if (*taken) return lock;
    if (!told && on_wait) on_wait();
    told = true;
    if (stop.stop_requested()) return base::Unexpected(Interrupted());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace norvane::copy
