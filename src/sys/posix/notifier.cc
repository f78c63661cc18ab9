/*
 * Turns Linux inotify events into batches of notes about changed paths. Add and Follow enter
 * watches in a table keyed by watch descriptor; Read waits for events and passes them to
 * Translate, which uses that table to route them. The mutex is not held while Read waits, so
 * watches can be added meanwhile. A stop request wakes Read through an eventfd, and Read first
 * returns what was already queued.
 */
#include "sys/notifier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "sys/fs.h"
#include "sys/notifier_watch.h"

namespace norvane::sys {

namespace {

constexpr uint32_t kMask =
    IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// Renaming a file inside a watched folder arrives as two events: kRename for the old name and
// kCreate for the new one.
FileOp OpOf(uint32_t mask) {
  FileOp op = FileOp::kNone;
  if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0) op = op | FileOp::kCreate;
  if ((mask & IN_MODIFY) != 0) op = op | FileOp::kWrite;
  if ((mask & (IN_DELETE | IN_DELETE_SELF)) != 0) op = op | FileOp::kRemove;
  if ((mask & (IN_MOVED_FROM | IN_MOVE_SELF)) != 0) op = op | FileOp::kRename;
  if ((mask & IN_ATTRIB) != 0) op = op | FileOp::kChmod;
  return op;
}

}  // namespace

struct Notifier::Impl {
  Impl(int inotify_fd, int wake) : fd(inotify_fd), wake_fd(wake) {}
  Result<int> AddWatch(const std::string& path, uint32_t mask);
  void Translate(const char* buf, size_t len, NotifyBatch& batch);

  int fd;
  int wake_fd;                           // an eventfd, written once when a Read is to stop
  std::mutex mu;                         // guards watches
  std::map<int, NotifierWatch> watches;  // by watch descriptor
};

Notifier::Notifier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Notifier>> Notifier::New() {
  // Read relies on the non-blocking mode: EAGAIN is how it learns that the queue is empty.
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Unexpected(Error("inotify_init1: " + FromErrno(errno).message()));
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Unexpected(Error("eventfd: " + FromErrno(err).message()));
  }
  return std::unique_ptr<Notifier>(new Notifier(std::make_unique<Impl>(fd, wake)));
}

Notifier::~Notifier() { (void)Close(); }

Result<int> Notifier::Impl::AddWatch(const std::string& path, uint32_t mask) {
  // Called with mu held, so that Read never sees a watch descriptor it
  // cannot name yet.
  int wd = ::inotify_add_watch(fd, path.c_str(), mask);
  if (wd < 0) return Unexpected(PathError("watch", path, errno));
  return wd;
}

Status Notifier::Add(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  Result<int> wd = impl_->AddWatch(path, kMask);
  if (!wd) return Unexpected(wd.error());
  // inotify returns the same descriptor for a folder that is already watched, so Add and Follow
  // can share one entry. The first path given stays its name.
  NotifierWatch& watch = impl_->watches[*wd];
  if (watch.path.empty()) watch.path = path;
  watch.all = true;
  return {};
}

// Watches the parent folder instead of the file, so the file need not exist yet and a replacement
// by rename is still noticed. Following /a/b.txt watches /a and maps the name b.txt to the full
// path.
Status Notifier::Follow(const std::string& path) {
  std::string dir = DirName(path);
  std::lock_guard lock(impl_->mu);
  // A repeated watch replaces the kernel's event mask, so this must include everything Add asks
  // for.
  Result<int> wd = impl_->AddWatch(dir, kMask | IN_ONLYDIR);
  if (!wd) return Unexpected(wd.error());
  NotifierWatch& watch = impl_->watches[*wd];
  if (watch.path.empty()) watch.path = dir;
  watch.names[BaseName(path)] = path;
  return {};
}

void Notifier::Impl::Translate(const char* buf, size_t len, NotifyBatch& batch) {
  std::lock_guard lock(mu);
  for (size_t at = 0; at + sizeof(inotify_event) <= len;) {
    const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
    // Records vary in length: a 16-byte header followed by len bytes of padded name, so a len of
    // 16 moves on by 32.
    at += sizeof(inotify_event) + ev->len;
    // Tested before the lookup, because an overflow event carries descriptor -1 and matches no
    // watch.
    if ((ev->mask & IN_Q_OVERFLOW) != 0) {
      batch.overflow = true;
      continue;
    }
    auto it = watches.find(ev->wd);
    if (it == watches.end()) continue;
    // The kernel sends this when a watch has ended, for instance because the folder was deleted;
    // its descriptor names nothing any more.
    if ((ev->mask & IN_IGNORED) != 0) {
      watches.erase(it);
      continue;
    }
    // Without a name the event concerns the watched path itself. The view ends at the first zero
    // byte, which drops the padding.
    it->second.Route(ev->len > 0 ? std::string_view(ev->name) : std::string_view(), OpOf(ev->mask), batch.notes);
  }
  if (!batch.overflow) return;
  // Lost notifications cannot be recovered; report every watched path as
  // written so that the reader looks at all of them again.
  for (const auto& [wd, watch] : watches) watch.ReportAll(batch.notes);
}

Result<NotifyBatch> Notifier::Read(std::stop_token stop) {
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    // Checked before reading, so that whatever was queued before the stop is
    // still returned.
    const bool stopping = stop.stop_requested();
    ssize_t n = ::read(impl_->fd, buf, sizeof buf);
    if (n > 0) {
      NotifyBatch batch;
      impl_->Translate(buf, static_cast<size_t>(n), batch);
      // Events can yield no notes at all, in which case Read keeps waiting instead of returning an
      // empty batch.
      if (!batch.notes.empty() || batch.overflow) return batch;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Unexpected(Error("read inotify: " + FromErrno(errno).message()));
    if (stopping) return NotifyBatch{.stopped = true};

    // The callback runs at once when the stop came in between.
    std::stop_callback wake(stop, [this] {
      // The counter is never read back, so poll returns at once even when this write comes before
      // it, and the next round sees the stop.
      uint64_t one = 1;
      (void)!::write(impl_->wake_fd, &one, sizeof one);
    });
    pollfd fds[2] = {{.fd = impl_->fd, .events = POLLIN, .revents = 0},
                     {.fd = impl_->wake_fd, .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Unexpected(Error("poll inotify: " + FromErrno(errno).message()));
  }
}

// Read uses both descriptors without the mutex, so it must have returned before this runs. A
// second call does nothing, which lets the destructor follow an explicit Close.
Status Notifier::Close() {
  std::lock_guard lock(impl_->mu);
  if (impl_->fd < 0) return {};
  impl_->watches.clear();
  int rc = ::close(impl_->fd);
  int err = errno;
  impl_->fd = -1;
  ::close(impl_->wake_fd);
  impl_->wake_fd = -1;
  if (rc != 0) return Unexpected(Error("close inotify: " + FromErrno(err).message()));
  return {};
}

}  // namespace norvane::sys
