// The recursive folder copy that installs a built space, where installed
// spaces live (~/.norvane/spaces/<id>/), and the lock that keeps two installs
// of one space from mixing.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <utility>

#include "base/error.h"
#include "sys/fs.h"

namespace norvane::copy {

// Copies the tree under `src` into `dst`, creating `dst` and every folder on
// the way (0755). Files already in `dst` are replaced, others are left alone.
// Entries are visited in lexical order by sys::WalkTree, under the link
// policy: a link to a file inside `src` is read through, one to a folder
// inside it is passed over (never descended into), and a link that resolves
// outside `src`, a FIFO or a device is refused. On the destination side
// nothing is written through a link: a link where a folder or file goes is
// replaced by it.
//
// Every file is written to a temporary file beside its target first (0666
// before the umask, or the bits of the file it replaces); only when all are
// written are they renamed into place, so readers see the old
// file or the new one, and a failure or cancellation before that point
// leaves the earlier install untouched and no temporary file behind. The
// first failure stops the copy and is returned ("failed to open %s: ...",
// "failed to create %s: ...", "failed to copy to %s: ...", a folder-creation
// error unwrapped, "stat <src>: ..." for a missing `src`, or "interrupted").
//
// `stop` is looked at between files and between chunks of a large one;
// raised, it stops the copy with "interrupted".
base::Status Dir(const std::string& src, const std::string& dst, std::stop_token stop = {});

// The spaces folder, <home>/.norvane/spaces, for a context's home folder;
// fails when it is "" (unknown).
base::Result<std::string> SpacesDir(const std::string& home);

// Checks that `id` can serve as exactly one folder name: not empty, not "."
// or "..", no slash or backslash, no control character. The error names the
// id, control characters escaped.
base::Status CheckID(const std::string& id);

// The install folder of a space, <spaces folder>/<id>, under a context's home
// folder; fails on an unknown ("") home or an id refused by CheckID.
base::Result<std::string> InstallDir(const std::string& id, const std::string& home);

// An exclusive lock on one install folder, held from Acquire until it is
// destroyed: an flock on the file .<name>.lock beside the folder. Locks taken
// through separate Acquire calls exclude each other, also within one process.
class InstallLock {
 public:
  // Takes the lock of `install_dir`, creating the folder around it and the
  // lock file when missing. When another holder has it, calls `on_wait` once
  // and waits until it is free; returns "interrupted" when `stop` is raised
  // meanwhile. Other failures: "could not lock <install_dir>: ...".
  static base::Result<InstallLock> Acquire(const std::string& install_dir, const std::function<void()>& on_wait,
                                          std::stop_token stop = {});

  InstallLock(InstallLock&&) noexcept = default;
  InstallLock& operator=(InstallLock&&) noexcept = default;

 private:
  explicit InstallLock(sys::Fd fd) : fd_(std::move(fd)) {}
  sys::Fd fd_;  // the lock file, held locked while open
};

}  // namespace norvane::copy
