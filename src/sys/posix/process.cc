// Child processes on posix_spawn: PATH lookup, the spawn itself, and the
// platform half of a Child (PosixChild) that sys/child.cc drives.
#include "sys/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <dirent.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "sys/fs.h"
#include "sys/process_parts.h"
#include "sys/signals.h"

extern char** environ;

namespace norvane::sys {

const int kInterruptSignal = SIGINT;

static_assert(SIGINT == detail::kSigInt && SIGTERM == detail::kSigTerm && SIGKILL == detail::kSigKill);

namespace {

// Cleans up posix_spawn's attribute objects on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // Every signal back to its default and none blocked in the child, plus
  // `flags` (POSIX_SPAWN_SETPGROUP, POSIX_SPAWN_SETSID).
  void ResetSignals(short flags) {
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  }
};

// The argument vector of `program` with `args`, for posix_spawn; it points
// into the strings, which must outlive it.
std::vector<char*> ArgvOf(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

const char* detail::SignalName(int signal) {
  switch (signal) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    default: return nullptr;
  }
}

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  // An unset or empty PATH names no folder at all (not the current one).
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry would mean the current folder, which is the project:
    // a program lying there must never be run by its bare name.
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + name;
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Failf("exec: \"{}\": executable file not found in $PATH", name);
}

std::string ChildPath(std::string_view entry) {
  constexpr std::string_view kName = "PATH=";
  return detail::CleanPathList("PATH", entry.substr(entry.starts_with(kName) ? kName.size() : 0), ':');
}

// ---- Process ---------------------------------------------------------------

namespace {

// True while a process other than `leader` in group `pgid` is alive (not a
// zombie). The group cannot be looked up directly, so /proc is scanned.
bool GroupHasOthers(pid_t pgid, pid_t leader) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  char buf[512];
  while (!found) {
    dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    char* rest = nullptr;
    long pid = std::strtol(entry->d_name, &rest, 10);
    if (pid <= 0 || *rest != '\0' || pid == leader) continue;
    int fd = ::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp ...": comm may hold anything, even ')'.
    const char* paren = std::strrchr(buf, ')');
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (paren == nullptr || std::sscanf(paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    found = pgrp == pgid && state != 'Z' && state != 'X';
  }
  ::closedir(proc);
  return found;
}

void SetNonBlocking(const Fd& fd) {
  if (fd.get() >= 0) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
}

// A posix_spawn child: signals to its pid or group, its exit seen through a
// pidfd where the kernel has one, the captured streams through pipes.
class PosixChild final : public detail::ChildPlatform {
 public:
  pid_t pid = -1;
  bool own_group = false;
  Fd pidfd;  // readable once the child has exited; none where the kernel has none
  Fd wake;   // an eventfd that Wake writes to
  Fd pipes[2];  // standard output and standard error, when captured

  // Safe without the Child's lock: the entry is taken out of the registry before waitpid.
  void Signal(int sig) override { ::kill(target(), sig); }

  bool WaitForEvent(std::optional<detail::Clock::time_point> deadline, detail::Output& out) override {
    pollfd pfds[4];
    int which[4];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (pipes[i].get() >= 0) {
        pfds[n] = {pipes[i].get(), POLLIN, 0};
        which[n++] = i;
      }
    }
    if (pidfd.get() >= 0) {
      pfds[n] = {pidfd.get(), POLLIN, 0};
      which[n++] = -1;
    }
    if (wake.get() >= 0) {
      pfds[n] = {wake.get(), POLLIN, 0};
      which[n++] = -2;
    }
    // Without a pidfd nothing wakes the poll at the exit: look again every 20 ms.
    int timeout = pidfd.get() >= 0 ? -1 : 20;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - detail::Clock::now()).count();
      const int ms = static_cast<int>(std::max<decltype(left)>(left, 0));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    if (::poll(pfds, n, timeout) < 0) return true;  // EINTR
    for (nfds_t k = 0; k < n; ++k) {
      if (pfds[k].revents == 0) continue;
      if (which[k] >= 0) {
        ReadOnce(which[k], out);
      } else if (which[k] == -2) {
        uint64_t ignored;
        ssize_t r = ::read(wake.get(), &ignored, sizeof ignored);
        (void)r;
      }
    }
    return true;
  }

  void Drain(detail::Output& out) override {
    for (int i = 0; i < 2; ++i) {
      SetNonBlocking(pipes[i]);
      for (int rounds = 0; pipes[i].get() >= 0 && rounds < 64 && ReadOnce(i, out); ++rounds) {
      }
    }
  }

  void Wake() override {
    uint64_t one = 1;
    ssize_t r = ::write(wake.get(), &one, sizeof one);
    (void)r;
  }

  bool Exited() override {
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    return r < 0 || info.si_pid != 0;
  }

  bool GroupAlive() override { return own_group && GroupHasOthers(pid, pid); }

  bool AskToEnd() override {
    ::kill(target(), SIGTERM);
    return true;
  }

  void End() override { ::kill(target(), SIGKILL); }

  void ClosePipes(detail::Output&) override {
    for (Fd& fd : pipes) fd = Fd();
  }

  void Reap(Finished& f) override {
    int status = 0;
    pid_t w;
    do {
      w = ::waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    if (w != pid) {
      f.status = Unexpected(Error(fmt::format("wait: {}", FromErrno(errno).message())));
      return;
    }
    if (WIFEXITED(status)) f.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) f.signal = WTERMSIG(status);
    if (f.signal != 0 || f.exit_code != 0) f.status = Unexpected(Error(DescribeExit(f.exit_code, f.signal)));
  }

 private:
  pid_t target() const { return own_group ? -pid : pid; }

  // Reads once from pipe i into `out`; false at its end (the pipe is then
  // closed) or when it holds nothing now.
  bool ReadOnce(int i, detail::Output& out) {
    char buf[65536];
    ssize_t got = ::read(pipes[i].get(), buf, sizeof buf);
    if (got > 0) {
      out.Take(i, buf, static_cast<size_t>(got));
      return true;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return errno == EINTR;
    pipes[i] = Fd();
    return false;
  }
};

}  // namespace

namespace {

// A pipe whose ends close on exec: `read` for the tool, `write` for the child.
Status MakePipe(Fd& read, Fd& write) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Failf("pipe: {}", FromErrno(errno).message());
  read = Fd(ends[0]);
  write = Fd(ends[1]);
  return {};
}

// A child's environment: the tool's own, with the variables set by Env in
// place of theirs, and with PATH cleaned by ChildPath. The strings behind the
// pointers live in `env` and `storage`.
std::vector<char*> ChildEnvironment(const std::vector<std::string>& env, std::string& storage) {
  std::vector<char*> envp;
  auto overridden = [&](std::string_view entry) {
    std::string_view name = entry.substr(0, entry.find('='));
    return std::any_of(env.begin(), env.end(), [&](const std::string& e) {
      return std::string_view(e).substr(0, e.find('=')) == name;
    });
  };
  auto add = [&](char* entry) {
    if (!std::string_view(entry).starts_with("PATH=")) {
      envp.push_back(entry);
      return;
    }
    storage = ChildPath(entry);
    if (!storage.empty()) envp.push_back(storage.data());
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e)) add(*e);
  }
  for (const std::string& e : env) add(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  return envp;
}

}  // namespace

Result<Child> Process::Start() const {
  auto path = LookPath(program_);
  if (!path) return Unexpected(path.error());
  if (!dir_.empty()) {
    struct stat st {};
    if (::stat(dir_.c_str(), &st) != 0) return Unexpected(PathError("chdir", dir_, errno));
    if (!S_ISDIR(st.st_mode)) return Unexpected(PathError("chdir", dir_, ENOTDIR));
  }

  auto child = std::make_unique<PosixChild>();
  child->own_group = own_group_;
  SpawnSetup setup;
  // The child's ends of the pipes; ours go to the PosixChild.
  Fd theirs[2];

  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_ == Stream::kCapture) {
    if (auto made = MakePipe(child->pipes[0], theirs[0]); !made) return Unexpected(made.error());
    posix_spawn_file_actions_adddup2(&setup.actions, theirs[0].get(), 1);
  } else if (out_ == Stream::kDiscard) {
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err_ == Stream::kCapture) {
    if (auto made = MakePipe(child->pipes[1], theirs[1]); !made) return Unexpected(made.error());
    posix_spawn_file_actions_adddup2(&setup.actions, theirs[1].get(), 2);
  } else if (err_ == Stream::kDiscard) {
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  } else if (err_ == Stream::kStdout) {
    posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
  }
  if (!dir_.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, dir_.c_str());

  // A parent that ignores or blocks a signal must not pass that on.
  if (own_group_) posix_spawnattr_setpgroup(&setup.attr, 0);
  setup.ResetSignals(own_group_ ? POSIX_SPAWN_SETPGROUP : 0);
  std::vector<char*> argv = ArgvOf(program_, args_);

  std::string path_entry;
  std::vector<char*> envp = ChildEnvironment(env_, path_entry);

  child->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  pid_t pid = -1;
  {
    // An interruption either comes before the check, and nothing starts, or
    // waits for the registration, and reaches the new child.
    std::lock_guard registry(detail::RegistryMutex());
    if (InterruptSignal() != 0) return Unexpected(Error("interrupted"));
    int rc = ::posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc != 0) return Unexpected(Error(fmt::format("fork/exec {}: {}", *path, FromErrno(rc).message())));
    child->pid = pid;
    detail::Register(child.get());
  }
  child->pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  auto state = std::make_unique<Child::State>();
  state->pid = pid;
  state->platform = std::move(child);
  return Child(std::move(state));
}

Status Process::StartDetached() const {
  auto path = LookPath(program_);
  if (!path) return Unexpected(path.error());
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  if (!dir_.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, dir_.c_str());
  // A session of its own: ctrl+c in the tool's terminal, or the terminal
  // closing, does not reach it.
  setup.ResetSignals(POSIX_SPAWN_SETSID);
  std::vector<char*> argv = ArgvOf(program_, args_);
  std::string path_entry;
  std::vector<char*> envp = ChildEnvironment(env_, path_entry);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return Unexpected(Error(fmt::format("fork/exec {}: {}", *path, FromErrno(rc).message())));
  // Reaped whenever it ends, so that it never lingers as a zombie; nobody
  // waits for that.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace norvane::sys
