// Notifier: the file-change notifier (inotify in src/sys/posix,
// ReadDirectoryChangesW in src/sys/win32). Watches single files and the
// direct entries of single folders and reports, per notification, a path
// and the operations that happened to it.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "sys/os_error.h"

namespace norvane::sys {

// A set of file operations (flags, one or more).
enum class FileOp : uint32_t {
  kNone = 0,
  kCreate = 1,  // created, or moved in under this name
  kWrite = 2,   // contents written
  kRemove = 4,  // deleted
  kRename = 8,  // moved away from this name
  kChmod = 16,  // attributes changed
};

constexpr FileOp operator|(FileOp a, FileOp b) {
  return static_cast<FileOp>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr FileOp operator&(FileOp a, FileOp b) {
  return static_cast<FileOp>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b));
}

// True when `set` holds every flag of `flag`.
constexpr bool Has(FileOp set, FileOp flag) { return (set & flag) == flag && flag != FileOp::kNone; }

// One notification: the watched path joined with the changed entry's name, or
// the watched file's own path, and what happened.
struct Notification {
  std::string path;
  FileOp op = FileOp::kNone;
};

// What one Read returns.
struct NotifyBatch {
  std::vector<Notification> notes;
  // The kernel dropped notifications because its queue was full; `notes`
  // then also holds one kWrite notification per watched path, so that a
  // reader that reacts to changes looks at everything again.
  bool overflow = false;
  // The stop token was raised and every notification queued before that has
  // been returned by earlier reads.
  bool stopped = false;
};

class Notifier {
 public:
  // A new notifier that watches nothing; the error names the system call
  // that failed (inotify_init1, eventfd, CreateIoCompletionPort).
  static Result<std::unique_ptr<Notifier>> New();
  // Closes the descriptors if Close was not called.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Watches a file for changes to itself, or a folder for changes to its
  // direct entries (not recursively). Safe while another thread is in Read.
  // Errors: "watch <path>: no such file or directory" and the like.
  Status Add(const std::string& path);

  // Watches the file `path` through its folder and reports only the
  // notifications for its name, under `path` itself. Unlike Add on the file,
  // this keeps working after a save that writes a new file and renames it
  // over the old one (vim, sed -i, many IDEs), which ends a watch on the old
  // file. The folder must exist; the file need not.
  Status Follow(const std::string& path);

  // Waits for notifications and returns the next batch (never an empty one
  // unless `stopped`). Once `stop` is raised it still returns what the kernel
  // queued before, then a batch with `stopped` set. Errors come from the
  // system's read of the notifications.
  Result<NotifyBatch> Read(std::stop_token stop);

  // Ends all watches and closes the notifier. No thread may be in Read.
  // Returns close()'s error, if any; later calls do nothing.
  Status Close();

 private:
  struct Impl;  // the system's notifier and the watches, per platform
  explicit Notifier(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace norvane::sys
