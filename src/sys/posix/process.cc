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

using Clock = std::chrono::steady_clock;

// How long a child, or what is left of its group, gets between SIGTERM and SIGKILL.
constexpr auto kGrace = std::chrono::seconds(2);

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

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

void SetNonBlocking(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

struct Child::State final : detail::RunningChild {
  pid_t pid = -1;
  bool own_group = false;
  int pidfd = -1;  // readable once the child has exited; -1 where the kernel has none
  int wake = -1;   // an eventfd that Kill writes to, to wake a Wait
  int out_fd = -1;
  int err_fd = -1;

  std::mutex mu;  // guards reaped and kill_at
  bool reaped = false;
  std::optional<Clock::time_point> kill_at;  // when Kill's SIGKILL is due

  std::mutex wait_mu;  // one Wait at a time; holds the cached result
  std::optional<Finished> done;

  ~State() {
    for (int* fd : {&pidfd, &wake, &out_fd, &err_fd}) CloseFd(*fd);
  }

  pid_t target() const { return own_group ? -pid : pid; }

  // Safe without `mu`: the entry is taken out of the registry before waitpid.
  void Signal(int sig) override { ::kill(target(), sig); }

  void Send(int sig) {
    std::lock_guard lock(mu);
    if (!reaped) ::kill(target(), sig);
  }

  // Whether the child has exited; it stays a zombie, unreaped, so that its pid
  // and group id cannot be reused while the rest of the group is ended.
  bool Exited() {
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    return r < 0 || info.si_pid != 0;
  }

  // Takes the registry entry out, then reaps the child.
  void Reap(Finished& f) {
    std::lock_guard lock(mu);
    detail::Unregister(this);
    int status = 0;
    pid_t w;
    do {
      w = ::waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    reaped = true;
    if (w != pid) {
      f.status = Unexpected(Error(fmt::format("wait: {}", FromErrno(errno).message())));
      return;
    }
    if (WIFEXITED(status)) f.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) f.signal = WTERMSIG(status);
    if (f.signal != 0 || f.exit_code != 0) f.status = Unexpected(Error(DescribeExit(f.exit_code, f.signal)));
  }
};

namespace {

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

  auto state = std::make_unique<Child::State>();
  state->own_group = own_group_;
  SpawnSetup setup;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_pipes = [&] {
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) CloseFd(*fd);
  };

  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_ == Stream::kCapture) {
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Unexpected(Error(fmt::format("pipe: {}", FromErrno(errno).message())));
    posix_spawn_file_actions_adddup2(&setup.actions, out_pipe[1], 1);
  } else if (out_ == Stream::kDiscard) {
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err_ == Stream::kCapture) {
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      int err = errno;
      close_pipes();
      return Unexpected(Error(fmt::format("pipe: {}", FromErrno(err).message())));
    }
    posix_spawn_file_actions_adddup2(&setup.actions, err_pipe[1], 2);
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

  state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  pid_t pid = -1;
  {
    // An interruption either comes before the check, and nothing starts, or
    // waits for the registration, and reaches the new child.
    std::lock_guard registry(detail::RegistryMutex());
    if (Interrupted()) {
      close_pipes();
      return Unexpected(Error("interrupted"));
    }
    int rc = ::posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc != 0) {
      close_pipes();
      return Unexpected(Error(fmt::format("fork/exec {}: {}", *path, FromErrno(rc).message())));
    }
    state->pid = pid;
    detail::Register(state.get());
  }
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  state->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  state->out_fd = out_pipe[0];
  state->err_fd = err_pipe[0];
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

// ---- Child -----------------------------------------------------------------

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (state_ && !state_->done) Kill();
}

ProcessId Child::pid() const { return state_->pid; }

Finished Child::Wait(const LineSink& on_lines, const LineSink& on_err_lines) {
  State& s = *state_;
  std::lock_guard wait_lock(s.wait_mu);
  if (s.done) return *s.done;
  Finished f;
  std::optional<detail::LineSplitter> lines[2];
  if (on_lines) lines[0].emplace(on_lines);
  if (on_err_lines) lines[1].emplace(on_err_lines);

  int* fds[2] = {&s.out_fd, &s.err_fd};
  char buf[65536];
  // Reads once from pipe i; false at its end (the pipe is then closed).
  auto read_once = [&](int i) {
    ssize_t got = ::read(*fds[i], buf, sizeof buf);
    if (got > 0) {
      if (lines[i]) {
        lines[i]->Feed(buf, static_cast<size_t>(got));
      } else {
        (i == 0 ? f.out : f.err).append(buf, static_cast<size_t>(got));
      }
      return true;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return got < 0 && errno == EINTR;
    CloseFd(*fds[i]);
    return false;
  };
  // Takes what the pipes hold now without waiting for more; a bounded amount,
  // so that a writer outside the group cannot keep it going for ever.
  auto drain = [&] {
    for (int i = 0; i < 2; ++i) {
      SetNonBlocking(*fds[i]);
      for (int rounds = 0; *fds[i] >= 0 && rounds < 64 && read_once(i); ++rounds) {
      }
    }
  };

  // Until the child exits: both pipes together (a child blocked on a full
  // stderr pipe would otherwise never close its stdout), the exit itself
  // (pidfd), Kill's wake-up and its SIGKILL deadline.
  while (!s.Exited()) {
    pollfd pfds[4];
    int which[4];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (*fds[i] >= 0) {
        pfds[n] = {*fds[i], POLLIN, 0};
        which[n++] = i;
      }
    }
    if (s.pidfd >= 0) {
      pfds[n] = {s.pidfd, POLLIN, 0};
      which[n++] = -1;
    }
    if (s.wake >= 0) {
      pfds[n] = {s.wake, POLLIN, 0};
      which[n++] = -2;
    }
    int timeout = s.pidfd >= 0 ? -1 : 20;
    std::optional<Clock::time_point> kill_at;
    {
      std::lock_guard lock(s.mu);
      kill_at = s.kill_at;
    }
    if (kill_at) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*kill_at - Clock::now()).count();
      if (left <= 0) {
        s.Send(SIGKILL);
        std::lock_guard lock(s.mu);
        s.kill_at.reset();
        continue;
      }
      timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
    }
    if (::poll(pfds, n, timeout) < 0) continue;  // EINTR
    for (nfds_t k = 0; k < n; ++k) {
      if (pfds[k].revents == 0) continue;
      if (which[k] >= 0) {
        read_once(which[k]);
      } else if (which[k] == -2) {
        uint64_t ignored;
        ssize_t r = ::read(s.wake, &ignored, sizeof ignored);
        (void)r;
      }
    }
  }

  drain();
  // What is left of the group goes now, while the zombie leader still holds
  // the group id, so that no other group can be hit.
  if (s.own_group && GroupHasOthers(s.pid, s.pid)) {
    ::kill(-s.pid, SIGTERM);
    for (int sig : {SIGKILL, 0}) {
      const auto deadline = Clock::now() + kGrace;
      while (Clock::now() < deadline && GroupHasOthers(s.pid, s.pid)) {
        drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (sig == 0 || !GroupHasOthers(s.pid, s.pid)) break;
      ::kill(-s.pid, sig);
    }
    drain();
  }
  for (int* fd : fds) CloseFd(*fd);
  for (auto& split : lines) {
    if (split) split->Finish();
  }
  s.Reap(f);
  s.done = f;
  return f;
}

void Child::Kill() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.reaped) return;
    ::kill(s.target(), SIGTERM);
    if (!s.kill_at) s.kill_at = Clock::now() + kGrace;
  }
  uint64_t one = 1;
  ssize_t r = ::write(s.wake, &one, sizeof one);
  (void)r;
  Wait();
}

}  // namespace norvane::sys
