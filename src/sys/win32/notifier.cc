// The Windows half of sys/notifier.h: ReadDirectoryChangesW on each watched
// folder, the completions collected on one I/O completion port (so that
// there is no limit on the number of folders, and a stop is one posted
// packet). Windows watches folders only: a watched file is watched through
// its folder, like a followed one.
#include "sys/notifier.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "sys/fs.h"
#include "sys/notifier_watch.h"
#include "sys/win32/win.h"

namespace norvane::sys {

namespace {

// What changes end a folder's read: names (files and folders), contents,
// attributes.
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE |
                          FILE_NOTIFY_CHANGE_CREATION;

// The most a read may hold; more than that over a network share fails.
constexpr DWORD kBufferBytes = 64 * 1024;

// The completion key of the packet that wakes a Read for a stop.
constexpr ULONG_PTR kWakeKey = 0;

FileOp OpOf(DWORD action) {
  switch (action) {
    case FILE_ACTION_ADDED:
    case FILE_ACTION_RENAMED_NEW_NAME:
      return FileOp::kCreate;
    case FILE_ACTION_REMOVED:
      return FileOp::kRemove;
    case FILE_ACTION_MODIFIED:
      return FileOp::kWrite;
    case FILE_ACTION_RENAMED_OLD_NAME:
      return FileOp::kRename;
    default:
      return FileOp::kNone;
  }
}

// One watched folder and its read in progress.
struct Folder {
  win::Handle handle;
  OVERLAPPED overlapped{};
  std::vector<DWORD> buffer = std::vector<DWORD>(kBufferBytes / sizeof(DWORD));  // DWORD-aligned, as required
  bool pending = false;  // a read is in progress: the buffer belongs to the system
  NotifierWatch watch;
};

}  // namespace

struct Notifier::Impl {
  win::Handle port;
  std::mutex mu;                                            // guards folders
  std::map<std::wstring, std::unique_ptr<Folder>> folders;  // by the folder's Win32 path

  // Starts the next read on `folder`; the system's error code, 0 when started.
  DWORD Arm(Folder& folder) {
    folder.overlapped = OVERLAPPED{};
    if (::ReadDirectoryChangesW(folder.handle.get(), folder.buffer.data(), kBufferBytes, FALSE, kFilter, nullptr,
                                &folder.overlapped, nullptr) == 0) {
      return ::GetLastError();
    }
    folder.pending = true;
    return 0;
  }

  // The watch of the folder `dir`, watching it first if needed. Called with
  // mu held, so that Read never sees a completion for a folder it cannot
  // name yet.
  Result<NotifierWatch*> WatchFolder(const std::string& dir) {
    std::wstring key = win::WinPath(dir);
    if (auto it = folders.find(key); it != folders.end()) return &it->second->watch;
    const DWORD attrs = ::GetFileAttributesW(key.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return Unexpected(win::PathError("watch", dir, ::GetLastError()));
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return Unexpected(win::PathError("watch", dir, ERROR_DIRECTORY));
    auto folder = std::make_unique<Folder>();
    // Every kind of sharing, so that the watch never keeps anyone from
    // renaming or deleting the folder or its entries.
    folder->handle = win::Handle(::CreateFileW(key.c_str(), FILE_LIST_DIRECTORY,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
    if (!folder->handle) return Unexpected(win::PathError("watch", dir, ::GetLastError()));
    if (::CreateIoCompletionPort(folder->handle.get(), port.get(), reinterpret_cast<ULONG_PTR>(folder.get()), 0) ==
        nullptr) {
      return Unexpected(win::PathError("watch", dir, ::GetLastError()));
    }
    if (DWORD err = Arm(*folder); err != 0) return Unexpected(win::PathError("watch", dir, err));
    folder->watch.path = dir;
    NotifierWatch* watch = &folder->watch;
    folders.emplace(std::move(key), std::move(folder));
    return watch;
  }

  // Turns the finished read of the folder `key` (a Folder*) into
  // notifications, and starts the next one.
  void Complete(ULONG_PTR key, DWORD err, DWORD bytes, NotifyBatch& batch) {
    std::lock_guard lock(mu);
    auto it = folders.begin();
    while (it != folders.end() && reinterpret_cast<ULONG_PTR>(it->second.get()) != key) ++it;
    if (it == folders.end()) return;
    Folder& folder = *it->second;
    folder.pending = false;
    if (err == ERROR_OPERATION_ABORTED) return;
    if (err == ERROR_NOTIFY_ENUM_DIR || (err == 0 && bytes == 0)) {
      // The system had more changes than the buffer holds and kept none.
      batch.overflow = true;
    } else if (err == 0) {
      Translate(folder, bytes, batch);
    }
    if (err == 0 || err == ERROR_NOTIFY_ENUM_DIR) err = Arm(folder);
    if (err != 0) {
      // The folder is gone (or no longer ours to read): its watch ends, as
      // the watch of a deleted folder does.
      folder.watch.Route("", FileOp::kRemove, batch.notes);
      folders.erase(it);
    }
  }

  void Translate(const Folder& folder, DWORD bytes, NotifyBatch& batch) {
    const auto* base = reinterpret_cast<const char*>(folder.buffer.data());
    for (DWORD at = 0; at + sizeof(FILE_NOTIFY_INFORMATION) <= bytes;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + at);
      std::string name = win::Narrow(std::wstring_view(info->FileName, info->FileNameLength / sizeof(wchar_t)));
      for (char& c : name) {
        if (c == '\\') c = '/';
      }
      folder.watch.Route(name, OpOf(info->Action), batch.notes);
      if (info->NextEntryOffset == 0) break;
      at += info->NextEntryOffset;
    }
  }

  // Takes one completion packet into `batch`, waiting at most `timeout_ms`;
  // false when none came.
  Result<bool> TakeOne(DWORD timeout_ms, NotifyBatch& batch) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    const BOOL ok = ::GetQueuedCompletionStatus(port.get(), &bytes, &key, &overlapped, timeout_ms);
    if (ok == 0 && overlapped == nullptr) {
      const DWORD err = ::GetLastError();
      if (err == WAIT_TIMEOUT) return false;
      return Unexpected(win::Fail("read directory changes", err));
    }
    if (key != kWakeKey) Complete(key, ok != 0 ? 0 : ::GetLastError(), bytes, batch);
    return true;
  }
};

Notifier::Notifier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Notifier>> Notifier::New() {
  auto impl = std::make_unique<Impl>();
  impl->port = win::Handle(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  if (!impl->port) return Unexpected(win::Fail("CreateIoCompletionPort", ::GetLastError()));
  return std::unique_ptr<Notifier>(new Notifier(std::move(impl)));
}

Notifier::~Notifier() { (void)Close(); }

Status Notifier::Add(const std::string& path) {
  const DWORD attrs = ::GetFileAttributesW(win::WinPath(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Unexpected(win::PathError("watch", path, ::GetLastError()));
  std::lock_guard lock(impl_->mu);
  if (!impl_->port) return Fail("watch " + path + ": the notifier is closed");
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    Result<NotifierWatch*> watch = impl_->WatchFolder(path);
    if (!watch) return Unexpected(watch.error());
    (*watch)->path = path;
    (*watch)->all = true;
    return {};
  }
  // A file is watched through its folder, under its own path.
  Result<NotifierWatch*> watch = impl_->WatchFolder(DirName(path));
  if (!watch) return Unexpected(watch.error());
  (*watch)->names[BaseName(path)] = path;
  return {};
}

Status Notifier::Follow(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->port) return Fail("watch " + path + ": the notifier is closed");
  Result<NotifierWatch*> watch = impl_->WatchFolder(DirName(path));
  if (!watch) return Unexpected(watch.error());
  (*watch)->names[BaseName(path)] = path;
  return {};
}

Result<NotifyBatch> Notifier::Read(std::stop_token stop) {
  for (;;) {
    // Checked before looking, so that whatever was queued before the stop
    // is still returned.
    const bool stopping = stop.stop_requested();
    NotifyBatch batch;
    for (;;) {
      Result<bool> took = impl_->TakeOne(0, batch);
      if (!took) return Unexpected(took.error());
      if (!*took) break;
    }
    if (!batch.notes.empty() || batch.overflow) {
      if (batch.overflow) {
        // Lost notifications cannot be recovered; report every watched path
        // as written so that the reader looks at all of them again.
        std::lock_guard lock(impl_->mu);
        for (const auto& [key, folder] : impl_->folders) folder->watch.ReportAll(batch.notes);
      }
      return batch;
    }
    if (stopping) return NotifyBatch{.stopped = true};

    // The callback runs at once when the stop came in between.
    std::stop_callback wake(stop, [this] { ::PostQueuedCompletionStatus(impl_->port.get(), 0, kWakeKey, nullptr); });
    NotifyBatch first;
    Result<bool> took = impl_->TakeOne(INFINITE, first);
    if (!took) return Unexpected(took.error());
    if (!first.notes.empty() || first.overflow) {
      // Whatever else is queued already goes with it.
      for (;;) {
        Result<bool> more = impl_->TakeOne(0, first);
        if (!more) return Unexpected(more.error());
        if (!*more) break;
      }
      if (first.overflow) {
        std::lock_guard lock(impl_->mu);
        for (const auto& [key, folder] : impl_->folders) folder->watch.ReportAll(first.notes);
      }
      return first;
    }
  }
}

Status Notifier::Close() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->port) return {};
  for (auto& [key, folder] : impl_->folders) {
    if (folder->pending) ::CancelIoEx(folder->handle.get(), &folder->overlapped);
  }
  // A cancelled read still writes its end into the folder's OVERLAPPED:
  // wait for each before freeing it.
  auto pending = [&] {
    for (const auto& [key, folder] : impl_->folders) {
      if (folder->pending) return true;
    }
    return false;
  };
  while (pending()) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    if (::GetQueuedCompletionStatus(impl_->port.get(), &bytes, &key, &overlapped, 5000) == 0 && overlapped == nullptr) {
      // Never came: keep the memory rather than let the system write into
      // freed memory.
      for (auto& [k, folder] : impl_->folders) {
        if (folder->pending) (void)folder.release();
      }
      break;
    }
    for (auto& [k, folder] : impl_->folders) {
      if (folder && reinterpret_cast<ULONG_PTR>(folder.get()) == key) folder->pending = false;
    }
  }
  impl_->folders.clear();
  impl_->port = win::Handle();
  return {};
}

}  // namespace norvane::sys
