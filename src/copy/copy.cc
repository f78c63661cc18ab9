#include "copy/copy.h"

#include <cerrno>
#include <chrono>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/safe_text.h"
#include "sys/remove.h"

namespace norvane::copy {

namespace {

base::Error Interrupted() { return base::Error("interrupted"); }

// The copy of a single file: written to a temporary name beside its target,
// then renamed into place. A temporary file not yet renamed into place is
// removed on every way out.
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

  // Puts the staged file in place (no fsync before it, see Stage::Commit).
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

// One install of a folder in progress. The tree is copied into a fresh
// staging folder beside the install folder, named .<name>.stage<digits>,
// which then takes the install folder's place in one step: a rename where
// the install folder is missing or empty, else an exchange of the two once
// the files that only the earlier install has are linked into the staging
// folder. Where the system has no exchange or refuses such a link, the
// staged files are renamed into place one by one instead. The staging
// folder (after an exchange: the earlier install) is removed on every way out.
class Stage {
 public:
  Stage(std::string dst, std::stop_token stop) : dst_(std::move(dst)), stop_(std::move(stop)) {}
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  ~Stage() {
    if (!path_.empty()) (void)sys::RemoveAll(path_);
  }

  // Looks at the install folder and creates the staging folder.
  base::Status Open() {
    auto there = sys::LinkInfo(dst_);
    if (!there) return base::Unexpected(there.error());
    if (there->kind == sys::FileKind::kDir) {
      auto names = sys::ReadDirNames(dst_);
      if (!names) return base::Unexpected(names.error());
      merge_ = !names->empty();
    } else if (there->link) {
      dst_link_ = true;  // replaced, never written through
    } else if (there->kind != sys::FileKind::kMissing) {
      return base::Unexpected(sys::PathError("mkdir", dst_, ENOTDIR));
    }
    staged_[""] = {.dir = true, .old_dir = merge_};
    auto made = sys::CreateUniqueDir(sys::JoinPath(sys::DirName(dst_), "." + sys::BaseName(dst_) + ".stage*"), 0755);
    if (!made) return base::Unexpected(made.error());
    path_ = std::move(*made);
    return {};
  }

  // Creates the folder `rel` of the tree. Where the earlier install has a
  // file in its place, the install fails as a plain copy would.
  base::Status Folder(const std::string& rel) {
    if (rel.empty()) return {};
    bool old_dir = false;
    if (OldBelow(rel)) {
      const std::string to = Target(rel);
      auto old = sys::LinkInfo(to);
      if (!old) return base::Unexpected(old.error());
      if (old->kind != sys::FileKind::kMissing && old->kind != sys::FileKind::kDir && !old->link) {
        return base::Unexpected(sys::PathError("mkdir", to, ENOTDIR));
      }
      old_dir = old->kind == sys::FileKind::kDir;
    }
    if (auto made = sys::Mkdir(path_ + "/" + rel, 0755); !made) return made;
    staged_[rel] = {.dir = true, .old_dir = old_dir};
    entries_.emplace_back(rel, true);
    return {};
  }

  // Writes the file `from`, opened under the link policy as `in`, as `rel`
  // of the tree. A file being replaced keeps its permission bits; a folder
  // in its place stays and fails the install; a link or anything else is
  // replaced. Errors name the file's place in the install folder.
  base::Status File(const base::Result<sys::Fd>& in, const std::string& from, const std::string& rel) {
    if (stop_.stop_requested()) return base::Unexpected(Interrupted());
    if (!in) return base::Unexpected(base::Wrapf(in.error(), "failed to open {}", from));
    const std::string to = Target(rel);
    sys::FileMode keep = 0;
    if (OldBelow(rel)) {
      auto old = sys::LinkInfo(to);
      if (!old) return base::Unexpected(base::Wrapf(old.error(), "failed to create {}", to));
      if (old->kind == sys::FileKind::kDir) {
        return base::Unexpected(base::Wrapf(sys::PathError("open", to, EISDIR), "failed to create {}", to));
      }
      if (old->kind == sys::FileKind::kFile && !old->link) keep = old->perm & 0777;
    }
    // 0666 less the umask, as a plain create would make it.
    auto out = sys::CreateNewFile(path_ + "/" + rel, keep != 0 ? keep : 0666, to);
    if (!out) return base::Unexpected(base::Wrapf(out.error(), "failed to create {}", to));
    staged_[rel] = {};
    entries_.emplace_back(rel, false);
    if (auto streamed = sys::CopyData(*in, *out, stop_); !streamed) {
      if (stop_.stop_requested()) return base::Unexpected(Interrupted());
      return base::Unexpected(base::Wrapf(streamed.error(), "failed to copy to {}", to));
    }
    if (keep != 0) {
      if (auto kept = sys::SetMode(out->get(), keep, to); !kept) {
        return base::Unexpected(base::Wrapf(kept.error(), "failed to create {}", to));
      }
    }
    if (auto closed = sys::Close(*out, to); !closed) {
      return base::Unexpected(base::Wrapf(closed.error(), "failed to copy to {}", to));
    }
    return {};
  }

  // Puts the staged tree in the install folder's place. There is no fsync
  // or syncfs before: measured, an fsync per file made an install 5-8 times
  // as slow as `cp -a` and one syncfs still 1.3-1.5 times, and what they buy
  // (no empty file after a power loss) matters little for a copy that the
  // next install rewrites from dist/.
  base::Status Commit() {
    if (stop_.stop_requested()) return base::Unexpected(Interrupted());
    if (!merge_) {
      if (dst_link_) {
        if (auto removed = sys::RemoveFile(dst_); !removed) return removed;
      }
      if (auto placed = sys::PlaceDir(path_, dst_); !placed) {
        return base::Unexpected(base::Wrapf(placed.error(), "failed to create {}", dst_));
      }
      path_.clear();
      return {};
    }
    auto kept = Keep("");
    if (!kept) return base::Unexpected(kept.error());
    if (*kept) {
      auto swapped = sys::ExchangeDirs(path_, dst_);
      if (!swapped) return base::Unexpected(base::Wrapf(swapped.error(), "failed to create {}", dst_));
      if (*swapped) return {};  // the staging folder now holds the earlier install, removed on the way out
    }
    return RenameEach();
  }

 private:
  std::string Target(const std::string& rel) const { return rel.empty() ? dst_ : dst_ + "/" + rel; }

  // True when the earlier install has a real folder where the folder of
  // `rel` goes, so that an entry may stand at `rel` already.
  bool OldBelow(const std::string& rel) const {
    if (!merge_) return false;
    const size_t slash = rel.rfind('/');
    auto it = staged_.find(slash == std::string::npos ? "" : rel.substr(0, slash));
    return it != staged_.end() && it->second.old_dir;
  }

  // Links what the earlier install has below its folder `rel` and the tree
  // has not into the staging folder; false when a link was refused.
  base::Result<bool> Keep(const std::string& rel) {
    const std::string from = Target(rel);
    auto names = sys::ReadDirNames(from);
    if (!names) return base::Unexpected(base::Wrapf(names.error(), "failed to keep {}", from));
    for (const std::string& name : *names) {
      const std::string r = rel.empty() ? name : rel + "/" + name;
      const std::string old = from + "/" + name;
      const std::string staged = path_ + "/" + r;
      if (auto it = staged_.find(r); it != staged_.end()) {
        // The tree's entry replaces this one; only a folder of both has more to keep.
        if (!it->second.old_dir) continue;
        auto below = Keep(r);
        if (!below || !*below) return below;
        continue;
      }
      auto info = sys::LinkInfo(old);
      if (!info) return base::Unexpected(base::Wrapf(info.error(), "failed to keep {}", old));
      if (info->kind == sys::FileKind::kMissing) continue;
      if (info->kind == sys::FileKind::kDir) {
        if (auto made = sys::Mkdir(staged, 0755); !made) return base::Unexpected(made.error());
        auto below = Keep(r);
        if (!below || !*below) return below;
        continue;
      }
      auto linked = sys::LinkEntry(old, staged);
      if (!linked) return base::Unexpected(base::Wrapf(linked.error(), "failed to keep {}", old));
      if (!*linked) return false;
    }
    return true;
  }

  // Renames every staged entry into the install folder, which keeps what
  // only it has; readers see each file old or new.
  base::Status RenameEach() {
    for (const auto& [rel, dir] : entries_) {
      const std::string to = Target(rel);
      if (!dir) {
        if (auto renamed = sys::Rename(path_ + "/" + rel, to); !renamed) {
          return base::Unexpected(base::Wrapf(renamed.error(), "failed to create {}", to));
        }
        continue;
      }
      if (auto there = sys::LinkInfo(to); there && there->link) {
        if (auto removed = sys::RemoveFile(to); !removed) return removed;
      }
      if (auto made = sys::MkdirAll(to, 0755); !made) return made;
    }
    return {};
  }

  std::string dst_;
  std::stop_token stop_;
  std::string path_;      // the staging folder; "" once it has taken the install folder's place
  bool merge_ = false;    // the install folder holds an earlier install
  bool dst_link_ = false; // a link stands where the install folder goes
  struct Staged {
    bool dir = false;      // a folder
    bool old_dir = false;  // a folder that the earlier install has as a real folder too
  };
  std::unordered_map<std::string, Staged> staged_;  // by relative path; "" for the tree itself
  std::vector<std::pair<std::string, bool>> entries_;  // staged entries in walk order: relative path, folder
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
  Stage stage(dst, stop);
  if (auto opened = stage.Open(); !opened) return opened;
  if (auto staged = sys::WalkTree(src, "", [&stage](const sys::TreeEntry& e) {
        return e.dir ? stage.Folder(e.rel) : stage.File(sys::OpenEntry(e), e.path, e.rel);
      });
      !staged) {
    return staged;
  }
  return stage.Commit();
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
