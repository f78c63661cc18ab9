// Child processes on CreateProcessW. Every child runs inside a job object
// that ends it, and whatever it started, when the tool goes: a child of its
// own group has a job of its own, the others share the tool's job. Captured
// output comes through named pipes read with overlapped I/O, so that one
// thread waits for both pipes, the exit and Kill at once.
#include "sys/process.h"

#include "sys/win32/win.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/safe_text.h"
#include "sys/process_parts.h"
#include "sys/signals.h"

namespace norvane::sys {

const int kInterruptSignal = detail::kSigInt;

namespace {

// The exit code the tool gives the processes it ends; such a child reads as
// killed. The code a shell shows for a process ended by SIGKILL.
constexpr UINT kKilledCode = 137;

// The exit code of a process that a ctrl+c or ctrl+break event ended.
constexpr DWORD kCtrlCExit = 0xC000013A;

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool EqualNoCase(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

std::wstring EnvVar(const wchar_t* name) {
  const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(name, value.data(), n);
  value.resize(got < n ? got : 0);
  return value;
}

// `path` as an ordinary Win32 path: "\" between parts and no "\\?\" prefix,
// for the places that do not take the prefix (a child's working folder, the
// program in a command line).
std::wstring PlainPath(std::string_view path) {
  std::wstring p = win::WinPath(path);
  if (p.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + p.substr(8);
  if (p.starts_with(L"\\\\?\\")) return p.substr(4);
  return p;
}

bool IsFile(const std::string& path) {
  const DWORD attrs = ::GetFileAttributesW(win::WinPath(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The extension of the last part of `path` (".cmd"), or "".
std::string_view ExtensionOf(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view() : name.substr(dot);
}

bool IsBatchFile(std::string_view path) {
  const std::string ext = Lower(std::string(ExtensionOf(path)));
  return ext == ".cmd" || ext == ".bat";
}

// The extensions that make a file a program, lower case: PATHEXT, or the
// system's default when it is unset.
std::vector<std::string> ProgramExtensions() {
  std::string list = win::Narrow(EnvVar(L"PATHEXT"));
  if (list.empty()) list = ".COM;.EXE;.BAT;.CMD";
  std::vector<std::string> exts;
  std::string_view rest = list;
  while (!rest.empty()) {
    const size_t semi = rest.find(';');
    std::string_view ext = rest.substr(0, semi);
    if (ext.starts_with('.')) exts.push_back(Lower(std::string(ext)));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return exts;
}

// The program `base` names: itself when it has an extension and exists,
// else `base` with the first extension that makes an existing file.
std::optional<std::string> FindProgram(const std::string& base, const std::vector<std::string>& exts) {
  if (!ExtensionOf(base).empty() && IsFile(base)) return base;
  for (const std::string& ext : exts) {
    if (IsFile(base + ext)) return base + ext;
  }
  return std::nullopt;
}

// ---- Command lines -----------------------------------------------------------

// Appends `arg` the way CommandLineToArgvW and the C runtimes split it back:
// quoted when it holds a blank or a quote, a quote as \", and backslashes
// doubled where they come before a quote.
void AppendArg(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    line += c;
    backslashes = 0;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// Whether cmd.exe can be handed `arg` inside quotes without acting on it: it
// expands %NAME% even there and ends the command at a line break.
bool SafeForBatch(std::string_view arg) { return arg.find_first_of(std::string_view("%\r\n\0", 4)) == arg.npos; }

// Appends `arg` for a batch file's command line: always quoted, so that
// cmd.exe treats & | < > ^ ( ) as text; an inner quote doubled, which keeps
// cmd.exe's count of quotes even and reads back as one quote in the program
// the batch file hands its arguments to; backslashes doubled before a quote.
void AppendBatchArg(std::wstring& line, std::wstring_view arg) {
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      line += c;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes, L'\\');
      line += L'"';
    }
    line += c;
    backslashes = 0;
  }
  line.append(backslashes, L'\\');
  line += L'"';
}

// The program to start and its command line. A batch file runs through the
// system's cmd.exe (/d: no AutoRun commands, /e:on /v:off: extensions as
// usual and no !delayed! expansion, /s /c: run the rest with its outer quotes
// taken off); an argument that cmd.exe cannot take safely is refused.
struct CommandLine {
  std::string shown;  // the program as errors name it
  std::wstring program;
  std::wstring line;
};

Result<CommandLine> CommandLineOf(const std::string& path, const std::vector<std::string>& args) {
  CommandLine cmd;
  cmd.shown = path;
  const std::wstring program = PlainPath(path);
  if (!IsBatchFile(path)) {
    cmd.program = program;
    AppendArg(cmd.line, program);
    for (const std::string& a : args) {
      cmd.line += L' ';
      AppendArg(cmd.line, win::Wide(a));
    }
    return cmd;
  }
  for (const std::string& a : args) {
    if (!SafeForBatch(a)) {
      return Failf("fork/exec {}: the batch file cannot be given the argument \"{}\" safely (it holds %, a line "
                   "break or NUL)",
                   path, base::EscapedName(a));
    }
  }
  if (!SafeForBatch(path)) return Failf("fork/exec {}: a batch file whose path holds % cannot be run safely", path);
  wchar_t system[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return Unexpected(win::Fail("fork/exec cmd.exe", ::GetLastError()));
  cmd.program = std::wstring(system, n) + L"\\cmd.exe";
  cmd.line = L"cmd.exe /d /e:on /v:off /s /c \"";
  AppendBatchArg(cmd.line, program);
  for (const std::string& a : args) {
    cmd.line += L' ';
    AppendBatchArg(cmd.line, win::Wide(a));
  }
  cmd.line += L'"';
  return cmd;
}

// ---- Environment ---------------------------------------------------------------

std::wstring_view NameOf(std::wstring_view entry) {
  // "=C:=C:\x" is the current folder of drive C: its name starts with "=".
  const size_t eq = entry.find(L'=', 1);
  return entry.substr(0, eq);
}

// A child's environment block: the tool's own, with the variables set by Env
// in place of theirs (names compare without case, as Windows does) and PATH
// cleaned by ChildPath; sorted by name as CreateProcessW asks.
std::wstring EnvironmentBlock(const std::vector<std::string>& env) {
  std::vector<std::wstring> entries;
  for (const std::string& e : env) entries.push_back(win::Wide(e));
  auto overridden = [&](std::wstring_view entry) {
    return std::any_of(entries.begin(), entries.end(), [&](const std::wstring& e) {
      return EqualNoCase(NameOf(e), NameOf(entry));
    });
  };
  if (wchar_t* own = ::GetEnvironmentStringsW(); own != nullptr) {
    for (const wchar_t* p = own; *p != L'\0'; p += std::wcslen(p) + 1) {
      if (!overridden(p)) entries.emplace_back(p);
    }
    ::FreeEnvironmentStringsW(own);
  }
  std::vector<std::wstring> kept;
  for (std::wstring& e : entries) {
    if (!EqualNoCase(NameOf(e), L"PATH")) {
      kept.push_back(std::move(e));
    } else if (std::string path = ChildPath(win::Narrow(e)); !path.empty()) {
      kept.push_back(win::Wide(path));
    }
  }
  std::sort(kept.begin(), kept.end(), [](const std::wstring& a, const std::wstring& b) {
    const std::wstring_view x = NameOf(a), y = NameOf(b);
    return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) ==
           CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& e : kept) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  if (kept.empty()) block += L'\0';
  return block;
}

// ---- Handles and jobs ---------------------------------------------------------

// A job that ends every process in it when its last handle closes, which
// at the latest is when the tool exits.
win::Handle NewJob() {
  win::Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  return job;
}

// The job of the children that have no group of their own; never closed, so
// that the system closes it, and ends them, when the tool exits.
HANDLE ToolJob() {
  static HANDLE job = NewJob().release();
  return job;
}

// How many processes of `job` are still running.
DWORD ActiveProcesses(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) return 0;
  return info.ActiveProcesses;
}

// The handles meant for a child are made without inheritance: Create allows
// it just for the start, under RegistryMutex, so that no other start of this
// layer can take them along.
win::Handle OpenNul(DWORD access) {
  return win::Handle(
      ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
}

// A pipe for one captured stream: the tool's end for overlapped reads, the
// other end for the child. Anonymous pipes cannot do overlapped I/O, hence a
// named one under a name nobody else uses.
Status NewPipe(win::Handle& ours, win::Handle& theirs) {
  static std::atomic<unsigned> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\norvane-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
  ours = win::Handle(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED |
                                                           FILE_FLAG_FIRST_PIPE_INSTANCE,
                                        PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0,
                                        nullptr));
  if (!ours) return Unexpected(win::Fail("pipe", ::GetLastError()));
  theirs = win::Handle(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!theirs) return Unexpected(win::Fail("pipe", ::GetLastError()));
  return {};
}

// A copy of one of the tool's standard handles for a child, or none when the
// tool has none.
win::Handle StdForChild(DWORD which) {
  HANDLE own = ::GetStdHandle(which);
  HANDLE copy = nullptr;
  if (own == nullptr || own == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return {};
  }
  return win::Handle(copy);
}

// The three standard handles of a child; the Handles own what was opened
// for it.
struct ChildStreams {
  win::Handle in, out, err;
  HANDLE err_handle = nullptr;  // err, or out for kStdout
};

// STARTUPINFOEXW that lets the child inherit exactly `handles`.
class StartupInfo {
 public:
  explicit StartupInfo(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    info_.StartupInfo.cb = sizeof info_;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!handles_.empty() && ::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      initialized_ = true;
      if (::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                      handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
        info_.lpAttributeList = list;
      }
    }
  }
  ~StartupInfo() {
    if (initialized_) ::DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()));
  }
  StartupInfo(const StartupInfo&) = delete;
  StartupInfo& operator=(const StartupInfo&) = delete;

  STARTUPINFOW* get() { return &info_.StartupInfo; }
  STARTUPINFOEXW& ex() { return info_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  bool initialized_ = false;
  STARTUPINFOEXW info_{};
};

// Starts `cmd` with `in`, `out` and `err` as its standard handles, which are
// made inheritable here and are all it inherits (the explicit list, and the
// lock where a system ignores the list). The caller holds RegistryMutex and
// closes them before letting it go.
Result<PROCESS_INFORMATION> Create(CommandLine& cmd, const std::wstring& dir, std::wstring& env, HANDLE in,
                                   HANDLE out, HANDLE err, DWORD flags) {
  std::vector<HANDLE> inherited;
  for (HANDLE h : {in, out, err}) {
    if (h != nullptr && std::find(inherited.begin(), inherited.end(), h) == inherited.end()) {
      ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
      inherited.push_back(h);
    }
  }
  StartupInfo startup(inherited);
  startup.get()->dwFlags = STARTF_USESTDHANDLES;
  startup.get()->hStdInput = in;
  startup.get()->hStdOutput = out;
  startup.get()->hStdError = err;
  PROCESS_INFORMATION pi{};
  const DWORD ext = startup.ex().lpAttributeList != nullptr ? EXTENDED_STARTUPINFO_PRESENT : 0;
  auto create = [&](DWORD extra) {
    return ::CreateProcessW(cmd.program.c_str(), cmd.line.data(), nullptr, nullptr, TRUE,
                            flags | extra | ext | CREATE_UNICODE_ENVIRONMENT, env.data(),
                            dir.empty() ? nullptr : dir.c_str(), startup.get(), &pi);
  };
  BOOL ok = create(0);
  if (!ok && (flags & CREATE_BREAKAWAY_FROM_JOB) != 0 && ::GetLastError() == ERROR_ACCESS_DENIED) {
    // The tool's own job forbids breaking away: start inside it.
    flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
    ok = create(0);
  }
  if (!ok) return Unexpected(win::PathError("fork/exec", cmd.shown, ::GetLastError()));
  return pi;
}

Result<std::wstring> WorkingFolder(const std::string& dir) {
  if (dir.empty()) return std::wstring();
  const DWORD attrs = ::GetFileAttributesW(win::WinPath(dir).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Unexpected(win::PathError("chdir", dir, ::GetLastError()));
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return Unexpected(win::PathError("chdir", dir, ERROR_DIRECTORY));
  return PlainPath(dir);
}

}  // namespace

const char* detail::SignalName(int signal) {
  switch (signal) {
    case kSigInt: return "interrupt";
    case kSigKill: return "killed";
    case kSigTerm: return "terminated";
    default: return nullptr;
  }
}

Result<std::string> LookPath(const std::string& name) {
  const std::vector<std::string> exts = ProgramExtensions();
  if (name.find_first_of("/\\") != std::string::npos) {
    std::string path = FindProgram(name, exts).value_or(name);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
  }
  // Only the folders PATH names: unlike CreateProcessW itself, never the
  // current folder, which is the project, so that a program lying there is
  // never run by its bare name.
  const std::string dirs_text = win::Narrow(EnvVar(L"PATH"));
  std::string_view dirs = dirs_text;
  while (!dirs.empty()) {
    const size_t semi = dirs.find(';');
    std::string_view dir = dirs.substr(0, semi);
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) {
      std::string folder(dir);
      std::replace(folder.begin(), folder.end(), '\\', '/');
      if (!folder.ends_with('/')) folder += '/';
      if (auto found = FindProgram(folder + name, exts)) return *found;
    }
    if (semi == std::string_view::npos) break;
    dirs.remove_prefix(semi + 1);
  }
  return Failf("exec: \"{}\": executable file not found in $PATH", name);
}

std::string ChildPath(std::string_view entry) {
  // Windows spells the name as it likes ("Path"); it is kept.
  const size_t eq = entry.find('=');
  if (eq != std::string_view::npos && EqualNoCase(win::Wide(entry.substr(0, eq)), L"PATH")) {
    return detail::CleanPathList(entry.substr(0, eq), entry.substr(eq + 1), ';');
  }
  return detail::CleanPathList("PATH", entry, ';');
}

// ---- Child -----------------------------------------------------------------

namespace {

// One captured stream, read with overlapped I/O into `buf`.
struct Pipe {
  win::Handle h;
  win::Handle event;
  OVERLAPPED ov{};
  bool pending = false;
  char buf[65536];

  bool open() const { return static_cast<bool>(h); }

  // Starts the next read; false when the pipe has ended (it is then closed).
  bool StartRead() {
    ov = OVERLAPPED{};
    ov.hEvent = event.get();
    if (::ReadFile(h.get(), buf, sizeof buf, nullptr, &ov) || ::GetLastError() == ERROR_IO_PENDING) {
      pending = true;
      return true;
    }
    h = win::Handle();
    return false;
  }

  // The bytes of the read under way: its count once done (0 at the pipe's
  // end, which closes it), or nullopt while it is still waiting and `wait`
  // is false.
  std::optional<DWORD> Finish(bool wait) {
    DWORD got = 0;
    if (::GetOverlappedResult(h.get(), &ov, &got, wait ? TRUE : FALSE)) {
      pending = false;
      return got;
    }
    if (::GetLastError() == ERROR_IO_INCOMPLETE) return std::nullopt;
    pending = false;
    h = win::Handle();
    return 0;
  }

  // Gives up the read under way and closes the pipe; a read that completed
  // meanwhile still counts (its byte count is returned).
  DWORD Abandon() {
    DWORD got = 0;
    if (pending) {
      ::CancelIoEx(h.get(), &ov);
      if (!::GetOverlappedResult(h.get(), &ov, &got, TRUE)) got = 0;
      pending = false;
    }
    h = win::Handle();
    return got;
  }
};

}  // namespace

namespace {

// A CreateProcessW child: its process handle, its job when it has a group of
// its own, the captured streams through overlapped pipes.
class WinChild final : public detail::ChildPlatform {
 public:
  DWORD pid = 0;
  bool own_group = false;
  win::Handle process;
  win::Handle job;   // own group: the child's own job (none when the system refused it)
  win::Handle wake;  // set by Wake
  Pipe pipes[2];     // standard output and standard error, when captured

  // A child without a group of its own cannot be asked to stop: the console
  // gave it ctrl+c itself when the tool got one, and anything harder ends it.
  void Signal(int sig) override {
    if (!own_group) {
      if (sig != detail::kSigInt) End();
      return;
    }
    if (sig == detail::kSigKill || !Break()) End();
  }

  bool WaitForEvent(std::optional<detail::Clock::time_point> deadline, detail::Output& out) override {
    HANDLE handles[4];
    int which[4];
    DWORD n = 0;
    handles[n] = process.get();
    which[n++] = -1;
    handles[n] = wake.get();
    which[n++] = -2;
    for (int i = 0; i < 2; ++i) {
      if (pipes[i].open() && pipes[i].pending) {
        handles[n] = pipes[i].event.get();
        which[n++] = i;
      }
    }
    DWORD timeout = INFINITE;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - detail::Clock::now()).count();
      timeout = static_cast<DWORD>(std::max<decltype(left)>(left, 0));
    }
    const DWORD r = ::WaitForMultipleObjects(n, handles, FALSE, timeout);
    if (r == WAIT_TIMEOUT || r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1) return true;
    if (r > WAIT_OBJECT_0 + 1 && r < WAIT_OBJECT_0 + n) {
      Complete(which[r - WAIT_OBJECT_0], false, out);
      return true;
    }
    return false;
  }

  void Drain(detail::Output& out) override {
    for (int i = 0; i < 2; ++i) {
      for (int rounds = 0; pipes[i].open() && rounds < 64 && Complete(i, false, out); ++rounds) {
      }
    }
  }

  void Wake() override { ::SetEvent(wake.get()); }

  bool Exited() override { return ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0; }

  // The process handle keeps the group's id from being reused meanwhile.
  bool GroupAlive() override { return own_group && job && ActiveProcesses(job.get()) > 0; }

  // Without a group of its own it cannot be asked: it ends at once.
  bool AskToEnd() override { return own_group && Break(); }

  // Ends the child and everything in its job at once.
  void End() override {
    killed.store(true);
    if (job) ::TerminateJobObject(job.get(), kKilledCode);
    else ::TerminateProcess(process.get(), kKilledCode);
  }

  void ClosePipes(detail::Output& out) override {
    for (int i = 0; i < 2; ++i) {
      if (pipes[i].open()) {
        const DWORD got = pipes[i].Abandon();
        out.Take(i, pipes[i].buf, got);
      }
    }
  }

  void Reap(Finished& f) override {
    ::WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) {
      f.status = Unexpected(win::Fail("wait", ::GetLastError()));
      return;
    }
    if (killed.load() && code == kKilledCode) {
      f.signal = detail::kSigKill;
    } else if (code == kCtrlCExit) {
      f.signal = detail::kSigInt;
    } else {
      f.exit_code = static_cast<int>(code);
    }
    if (f.signal != 0 || f.exit_code != 0) f.status = Unexpected(Error(DescribeExit(f.exit_code, f.signal)));
  }

 private:
  std::atomic<bool> killed{false};  // the tool ended it: kKilledCode reads as killed

  // ctrl+break to the child's group; false when it cannot be sent (the
  // tool has no console), and only ending the job is left.
  bool Break() const { return ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid) != 0; }

  // Takes a finished read of pipe i into `out` and starts the next; false
  // while the read is still waiting or once the pipe has ended.
  bool Complete(int i, bool wait, detail::Output& out) {
    Pipe& p = pipes[i];
    std::optional<DWORD> got = p.Finish(wait);
    if (!got) return false;
    out.Take(i, p.buf, *got);
    return p.open() && p.StartRead();
  }
};

}  // namespace

namespace {

// What every start needs: the command line, the working folder and the
// environment block.
struct Launch {
  CommandLine cmd;
  std::wstring dir;
  std::wstring env;
};

Result<Launch> Prepare(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                       const std::vector<std::string>& env) {
  auto path = LookPath(program);
  if (!path) return Unexpected(path.error());
  auto folder = WorkingFolder(dir);
  if (!folder) return Unexpected(folder.error());
  auto cmd = CommandLineOf(*path, args);
  if (!cmd) return Unexpected(cmd.error());
  return Launch{std::move(*cmd), std::move(*folder), EnvironmentBlock(env)};
}

}  // namespace

Result<Child> Process::Start() const {
  auto launch = Prepare(program_, args_, dir_, env_);
  if (!launch) return Unexpected(launch.error());

  auto child = std::make_unique<WinChild>();
  child->own_group = own_group_;
  child->wake = win::Handle(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  win::Handle in = OpenNul(GENERIC_READ), out, err;
  auto wire = [](Stream mode, Pipe& pipe, win::Handle& theirs, DWORD which) -> Status {
    if (mode == Stream::kCapture) {
      pipe.event = win::Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      return NewPipe(pipe.h, theirs);
    }
    theirs = mode == Stream::kDiscard ? OpenNul(GENERIC_WRITE) : StdForChild(which);
    return {};
  };
  if (auto s = wire(out_, child->pipes[0], out, STD_OUTPUT_HANDLE); !s) return Unexpected(s.error());
  HANDLE err_handle = out.get();
  if (err_ != Stream::kStdout) {
    if (auto s = wire(err_, child->pipes[1], err, STD_ERROR_HANDLE); !s) return Unexpected(s.error());
    err_handle = err.get();
  }

  win::Handle job = own_group_ ? NewJob() : win::Handle();
  // Suspended until it is in its job, so that nothing it starts escapes.
  const DWORD flags = CREATE_SUSPENDED | (own_group_ ? CREATE_NEW_PROCESS_GROUP : 0);
  {
    // An interruption either comes before the check, and nothing starts, or
    // waits for the registration, and reaches the new child.
    std::lock_guard registry(detail::RegistryMutex());
    if (InterruptSignal() != 0) return Unexpected(Error("interrupted"));
    auto pi = Create(launch->cmd, launch->dir, launch->env, in.get(), out.get(), err_handle, flags);
    for (win::Handle* h : {&in, &out, &err}) *h = win::Handle();
    if (!pi) return Unexpected(pi.error());
    child->process = win::Handle(pi->hProcess);
    win::Handle thread(pi->hThread);
    child->pid = pi->dwProcessId;
    if (own_group_ && job && ::AssignProcessToJobObject(job.get(), pi->hProcess)) {
      child->job = std::move(job);
    } else if (ToolJob() != nullptr) {
      ::AssignProcessToJobObject(ToolJob(), pi->hProcess);
    }
    ::ResumeThread(thread.get());
    detail::Register(child.get());
  }
  for (Pipe& pipe : child->pipes) {
    if (pipe.open()) pipe.StartRead();
  }
  auto state = std::make_unique<Child::State>();
  state->pid = child->pid;
  state->platform = std::move(child);
  return Child(std::move(state));
}

Status Process::StartDetached() const {
  auto launch = Prepare(program_, args_, dir_, env_);
  if (!launch) return Unexpected(launch.error());
  win::Handle in = OpenNul(GENERIC_READ), out = OpenNul(GENERIC_WRITE);
  // No console, a group of its own and out of the tool's job: ctrl+c in the
  // tool's console, or the tool's end, does not reach it.
  std::lock_guard registry(detail::RegistryMutex());
  auto pi = Create(launch->cmd, launch->dir, launch->env, in.get(), out.get(), out.get(),
                   DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB);
  in = win::Handle();
  out = win::Handle();
  if (!pi) return Unexpected(pi.error());
  ::CloseHandle(pi->hThread);
  ::CloseHandle(pi->hProcess);
  return {};
}

}  // namespace norvane::sys
