#include "sys/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "sys/fs.h"
#include "sys/signals.h"

extern char** environ;

namespace norvane::sys {

namespace {

// Children currently running through this layer, for SignalChildren: a pid,
// or minus the group id for a child that leads its own group; 0 = free slot.
// Plain atomics keep it usable from a signal handler.
constexpr int kSlots = 256;
std::array<std::atomic<pid_t>, kSlots> g_children{};
static_assert(std::atomic<pid_t>::is_always_lock_free);

int Register(pid_t target) {
  for (int i = 0; i < kSlots; ++i) {
    pid_t empty = 0;
    if (g_children[i].compare_exchange_strong(empty, target)) return i;
  }
  return -1;  // full: the child runs, it is only not reachable by SignalChildren
}

void Unregister(int slot) {
  if (slot >= 0) g_children[slot].store(0);
}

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
};

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string DescribeExit(int exit_code, int signal) {
  if (signal == 0) return fmt::format("exit status {}", exit_code);
  const char* name = nullptr;
  switch (signal) {
    case SIGHUP: name = "hangup"; break;
    case SIGINT: name = "interrupt"; break;
    case SIGQUIT: name = "quit"; break;
    case SIGILL: name = "illegal instruction"; break;
    case SIGTRAP: name = "trace/breakpoint trap"; break;
    case SIGABRT: name = "aborted"; break;
    case SIGBUS: name = "bus error"; break;
    case SIGFPE: name = "floating point exception"; break;
    case SIGKILL: name = "killed"; break;
    case SIGUSR1: name = "user defined signal 1"; break;
    case SIGSEGV: name = "segmentation fault"; break;
    case SIGUSR2: name = "user defined signal 2"; break;
    case SIGPIPE: name = "broken pipe"; break;
    case SIGALRM: name = "alarm clock"; break;
    case SIGTERM: name = "terminated"; break;
    default: break;
  }
  if (name != nullptr) return fmt::format("signal: {}", name);
  return fmt::format("signal: {}", signal);
}

void SignalChildren(int signal) {
  if (signal == SIGINT || signal == SIGTERM) NoteInterrupt(signal);
  int saved = errno;  // may run inside a signal handler
  for (auto& slot : g_children) {
    pid_t target = slot.load();
    if (target != 0) ::kill(target, signal);
  }
  errno = saved;
}

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  // An unset or empty PATH names no folder at all (not the current one).
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Failf("exec: \"{}\": executable file not found in $PATH", name);
}

// ---- Process ---------------------------------------------------------------

Process::Process(std::string program) : program_(std::move(program)) {}

Process& Process::Arg(std::string arg) {
  args_.push_back(std::move(arg));
  return *this;
}

Process& Process::Args(const std::vector<std::string>& args) {
  args_.insert(args_.end(), args.begin(), args.end());
  return *this;
}

Process& Process::Dir(std::string dir) {
  dir_ = std::move(dir);
  return *this;
}

Process& Process::Stdout(Stream s) {
  out_ = s == Stream::kStdout ? Stream::kInherit : s;
  return *this;
}

Process& Process::Stderr(Stream s) {
  err_ = s;
  return *this;
}

Process& Process::Env(std::string entry) {
  env_.push_back(std::move(entry));
  return *this;
}

Process& Process::OwnGroup(bool on) {
  own_group_ = on;
  return *this;
}

struct Child::State {
  pid_t pid = -1;
  bool own_group = false;
  int slot = -1;
  int out_fd = -1;
  int err_fd = -1;

  std::mutex mu;  // guards the reaping fields below
  bool reaped = false;
  int exit_code = -1;
  int signal = 0;
  std::optional<Error> wait_error;

  std::mutex wait_mu;  // one Wait at a time; holds the cached result
  std::optional<Finished> done;

  ~State() {
    CloseFd(out_fd);
    CloseFd(err_fd);
  }

  // With `mu` held: if the child has ended, takes it out of the registry and
  // reaps it. Returns whether it is reaped.
  bool ReapLocked() {
    if (reaped) return true;
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r == 0 && info.si_pid == 0) return false;  // still running
    // Leave the registry before the pid can be reused.
    Unregister(slot);
    int status = 0;
    pid_t w;
    do {
      w = ::waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    if (w == pid) {
      if (WIFEXITED(status)) exit_code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) signal = WTERMSIG(status);
    } else {
      wait_error = Error(fmt::format("wait: {}", FromErrno(errno).message()));
    }
    reaped = true;
    return true;
  }

  void SendLocked(int sig) {
    if (reaped) return;
    ::kill(own_group ? -pid : pid, sig);
  }

  // True while any process of the child's group is alive.
  bool GroupAlive() const { return own_group && ::kill(-pid, 0) == 0; }
};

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
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (own_group_) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program_.c_str()));
  for (const std::string& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The tool's environment, with the variables set by Env in place of theirs.
  std::vector<char*> envp;
  auto overridden = [&](std::string_view entry) {
    std::string_view name = entry.substr(0, entry.find('='));
    return std::any_of(env_.begin(), env_.end(), [&](const std::string& e) {
      return std::string_view(e).substr(0, e.find('=')) == name;
    });
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e)) envp.push_back(*e);
  }
  for (const std::string& e : env_) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) {
    close_pipes();
    return Unexpected(Error(fmt::format("fork/exec {}: {}", *path, FromErrno(rc).message())));
  }
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  state->pid = pid;
  state->out_fd = out_pipe[0];
  state->err_fd = err_pipe[0];
  state->slot = Register(own_group_ ? -pid : pid);
  return Child(std::move(state));
}

Finished Process::Run() const {
  auto child = Start();
  if (!child) {
    Finished f;
    f.status = Unexpected(child.error());
    return f;
  }
  return child->Wait();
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
  if (!state_) return;
  bool reaped;
  {
    std::lock_guard lock(state_->mu);
    reaped = state_->ReapLocked();
  }
  if (!reaped) Kill();
}

pid_t Child::pid() const { return state_->pid; }

int Child::TakeStdout() {
  std::lock_guard wait_lock(state_->wait_mu);
  int fd = state_->out_fd;
  state_->out_fd = -1;
  return fd;
}

Finished Child::Wait() {
  State& s = *state_;
  std::lock_guard wait_lock(s.wait_mu);
  if (s.done) return *s.done;
  Finished f;

  // Drain both pipes together: a child blocked on a full stderr pipe would
  // otherwise never close its stdout.
  std::string* sinks[2] = {&f.out, &f.err};
  int* fds[2] = {&s.out_fd, &s.err_fd};
  char buf[65536];
  for (;;) {
    pollfd pfds[2];
    int which[2];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (*fds[i] >= 0) {
        pfds[n] = {*fds[i], POLLIN, 0};
        which[n++] = i;
      }
    }
    if (n == 0) break;
    if (::poll(pfds, n, -1) < 0) {
      if (errno == EINTR) continue;
      for (int* fd : fds) CloseFd(*fd);
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (pfds[k].revents == 0) continue;
      int i = which[k];
      ssize_t got = ::read(*fds[i], buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        CloseFd(*fds[i]);
      }
    }
  }

  for (;;) {
    {
      std::lock_guard lock(s.mu);
      if (s.ReapLocked()) break;
    }
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT);
    if (r < 0 && errno != EINTR && errno != ECHILD) {
      std::lock_guard lock(s.mu);
      if (!s.reaped) {
        Unregister(s.slot);
        s.wait_error = Error(fmt::format("wait: {}", FromErrno(errno).message()));
        s.reaped = true;
      }
      break;
    }
  }

  {
    std::lock_guard lock(s.mu);
    f.exit_code = s.signal != 0 ? -1 : s.exit_code;
    f.signal = s.signal;
    if (s.wait_error) {
      f.status = Unexpected(*s.wait_error);
    } else if (s.signal != 0 || s.exit_code != 0) {
      f.status = Unexpected(Error(DescribeExit(s.exit_code, s.signal)));
    }
  }
  s.done = f;
  return f;
}

void Child::Signal(int signal) {
  std::lock_guard lock(state_->mu);
  state_->SendLocked(signal);
}

void Child::Kill() {
  using Clock = std::chrono::steady_clock;
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.ReapLocked() && !s.GroupAlive()) return;
  if (!s.reaped) {
    s.SendLocked(SIGTERM);
  } else {
    ::kill(-s.pid, SIGTERM);  // the leader is gone, the rest of its group is not
  }
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < deadline) {
    if (s.ReapLocked() && !s.GroupAlive()) return;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lock.lock();
  }
  if (s.own_group) {
    ::kill(-s.pid, SIGKILL);
  } else {
    s.SendLocked(SIGKILL);
  }
  siginfo_t info{};
  while (!s.reaped) {
    int r = ::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT);
    if (r < 0 && errno == EINTR) continue;
    s.ReapLocked();
    if (r < 0) break;
  }
}

}  // namespace norvane::sys
