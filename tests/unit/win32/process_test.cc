/*
 * Runs child processes through Process and checks what comes back: exit codes, captured output,
 * arguments, environment, working folder, killing and start errors. Most children come from Self,
 * which pairs SelfPath with a mode name and its arguments; others are batch files written into a
 * TempDir. A test chains options onto the Process, then either calls Run for a Finished, or Start
 * for a child whose Wait gives one. Grandchildren report their process id through a file, which
 * the tests poll. Some tests change the environment or the current folder of the test process
 * itself and put them back, so they must not run at the same time as others in that process.
 */
#include "sys/process.h"

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_helper.h"
#include "sys/win32/win.h"

namespace norvane::sys {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::ChildArgs;
using test::SelfPath;

// A fresh folder under the temporary folder, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    static int n = 0;
    // The process id and the counter make the name unique among running tests, as in
    // win_process_test.4242.0 and then win_process_test.4242.1.
    path_ = fs::temp_directory_path() / ("win_process_test." + std::to_string(::GetCurrentProcessId()) + "." +
                                         std::to_string(n++));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // The folder in the tool's form.
  std::string str() const { return win::ToolPath(path_.wstring()); }
  std::string Write(const std::string& name, const std::string& data) const {
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // test runs it. Binary mode keeps the "\r\n" of the batch files from becoming "\r\r\n".
    std::ofstream(path_ / name, std::ios::binary) << data;
    return str() + "/" + name;
  }

 private:
  fs::path path_;
};

// Sets an environment variable for the test's length.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
    // 32767 characters is the Windows limit for a variable's value with its ending NUL, so the
    // buffer needs no second try.
    wchar_t buf[32767];
    const DWORD n = ::GetEnvironmentVariableW(name, buf, 32767);
    // On success the count leaves out the ending NUL, so it is the length of the text.
    if (n > 0) old_ = std::wstring(buf, n);
    had_ = n > 0;
    ::SetEnvironmentVariableW(name, value.c_str());
  }
  // A null value removes the variable, which brings back the state of one that was not set before.
  ~ScopedEnv() { ::SetEnvironmentVariableW(name_, had_ ? old_.c_str() : nullptr); }

 private:
  // Only the pointer is kept, so the name has to outlive the object; the tests pass string
  // literals.
  const wchar_t* name_;
  std::wstring old_;
  bool had_ = false;
};

Process Self(const std::string& mode, const std::vector<std::string>& args = {}) {
  return Process(SelfPath()).Args(ChildArgs(mode, args));
}

// The NUL-ended arguments the "args" child printed.
std::vector<std::string> SplitArgs(const std::string& out) {
  std::vector<std::string> args;
  size_t start = 0;
  // Each NUL ends one argument, so empty ones survive: "a\0\0b\0" gives "a", "" and "b". Text
  // after the last NUL is dropped.
  for (size_t nul; (nul = out.find('\0', start)) != std::string::npos; start = nul + 1) {
    args.push_back(out.substr(start, nul - start));
  }
  return args;
}

// Waits up to `limit` for `done`.
template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    // The deadline is looked at only after `done` said no, so the condition is tested at least
    // once, even with a limit of zero.
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// True once the process `pid` has ended (or was never there).
bool ProcessEnded(DWORD pid, DWORD wait_ms) {
  // SYNCHRONIZE is the only right that waiting on the handle needs.
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;
  // A process handle becomes signalled when the process ends. With wait_ms 0 this only looks at
  // the present state and returns at once.
  const bool ended = ::WaitForSingleObject(h, wait_ms) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return ended;
}

// Reads the pid a "grandchild" child wrote into `file`, once it is there.
DWORD GrandchildPid(const std::string& file) {
  DWORD pid = 0;
  WaitFor([&] {
    // The file is opened anew on each try, since the child may not have created or filled it yet.
    // If no number appears within ten seconds the result is 0, which the callers check for.
    std::ifstream in(fs::path(win::Wide(file)));
    return static_cast<bool>(in >> pid) && pid != 0;
  });
  return pid;
}

TEST(WinProcess, ExitCodesAreReported) {
  struct Case {
    std::string code;
    std::string message;  // "" = success
  } cases[] = {{"0", ""}, {"3", "exit status 3"}, {"255", "exit status 255"}};
  for (const Case& c : cases) {
    Finished f = Self("exit", {c.code}).Stdout(Stream::kCapture).Run();
    EXPECT_EQ(f.exit_code, std::stoi(c.code)) << c.code;
    EXPECT_EQ(f.signal, 0) << c.code;
    EXPECT_EQ(f.ok() ? "" : f.status.error().message(), c.message) << c.code;
  }
}

TEST(WinProcess, CapturesBothStreamsAtOnce) {
  // Far more than a pipe holds on each stream, written in turns.
  const size_t n = 4 * 1024 * 1024;
  // 4 MiB go to each stream. If one pipe were read to its end before the other, the child would
  // block on the full second pipe and neither side could go on.
  Finished f = Self("flood", {std::to_string(n)}).Stdout(Stream::kCapture).Stderr(Stream::kCapture).Run();
  ASSERT_TRUE(f.ok()) << f.status.error().message();
  EXPECT_EQ(f.out.size(), n);
  EXPECT_EQ(f.err.size(), n);
  // No 'e' in the output and no 'o' in the errors shows that the streams were not mixed up.
  EXPECT_EQ(f.out.find('e'), std::string::npos);
  EXPECT_EQ(f.err.find('o'), std::string::npos);
}

TEST(WinProcess, StderrIntoStdoutAndDiscard) {
  Finished both = Self("flood", {"8192"}).Stdout(Stream::kCapture).Stderr(Stream::kStdout).Run();
  ASSERT_TRUE(both.ok());
  // Both streams land in one buffer: 8192 bytes from each make 16384, and the separate error text
  // stays empty.
  EXPECT_EQ(both.out.size(), 2u * 8192);
  EXPECT_NE(both.out.find('e'), std::string::npos);
  EXPECT_EQ(both.err, "");

  Finished discarded = Self("flood", {"8192"}).Stdout(Stream::kDiscard).Stderr(Stream::kDiscard).Run();
  ASSERT_TRUE(discarded.ok());
  EXPECT_EQ(discarded.out, "");
  EXPECT_EQ(discarded.err, "");
}

TEST(WinProcess, LineSinksGetWholeLinesCutAtTheLimit) {
  auto child = Self("lines").Stdout(Stream::kCapture).Stderr(Stream::kCapture).Start();
  ASSERT_TRUE(child.has_value()) << child.error().message();
  std::string out, err;
  // Text given to the sinks is not collected as well, which is why f.out and f.err are expected to
  // be empty although both streams are captured.
  Finished f = child->Wait([&](std::string_view l) { out += l; }, [&](std::string_view l) { err += l; });
  ASSERT_TRUE(f.ok());
  // The lines arrive with their newline. The overlong one is cut to kMaxLine characters, with "…"
  // marking the cut, and the line after it still comes through whole.
  EXPECT_EQ(out, "one\ntwo\n" + std::string(kMaxLine, 'x') + "…\nlast\n");
  EXPECT_EQ(err, "e1\ne2\n");
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, "");
}

TEST(WinProcess, OrdinaryArgumentsArriveUnchanged) {
  // Windows passes a child a single command line, which the child splits again, so quoting must
  // survive the round trip. "trail space\" needs quotes for its space, and then its last backslash
  // must be doubled, or it would escape the closing quote.
  const std::vector<std::string> args = {
      "plain", "a b", "", "\"quoted\"", "back\\slash", "trailing\\", "trail space\\", "\\\\\"", "a\\\"b",
      "tab\there", "%PATH%", "a&b|c^d<e>f", "grüße ✓", "new\nline"};
  Finished f = Self("args", args).Stdout(Stream::kCapture).Run();
  ASSERT_TRUE(f.ok()) << f.status.error().message();
  EXPECT_EQ(SplitArgs(f.out), args);
}

TEST(WinProcess, BatchFileArgumentsArriveUnchangedAndNeverRunAsCommands) {
  TempDir dir;
  const std::string marker = dir.str() + "/injected";
  // The usual shape of a program's batch shim: its arguments handed on.
  const std::string script = dir.Write("echo args.cmd", "@\"" + SelfPath() + "\" --norvane-child crtargs %*\r\n");
  // The first and eighth arguments would create the marker file if the command interpreter took
  // their & as the start of a new command. The others hold characters it treats specially, plus
  // empty and backslash-ended ones.
  const std::vector<std::string> args = {
      "a&echo x>\"" + marker + "\"", "\"quoted\"", "a b", "^", "|", "trailing\\", "dir\\sub\\",
      "x\"&echo y>\"" + marker + "\"&\"", "(paren)", "<less", "more>", "!bang!", "", "semi;colon,comma=eq"};
  Finished f = Process(script).Args(args).Stdout(Stream::kCapture).Run();
  ASSERT_TRUE(f.ok()) << f.status.error().message();
  EXPECT_EQ(SplitArgs(f.out), args);
  // Equal arguments alone would not rule out an extra command having run; the missing marker does.
  EXPECT_FALSE(fs::exists(fs::path(win::Wide(marker))));
}

TEST(WinProcess, BatchFileRefusesArgumentsItCannotTakeSafely) {
  TempDir dir;
  const std::string marker = dir.str() + "/ran";
  // Running this script creates the marker, so the file tells whether a refused start ran it after
  // all.
  const std::string script = dir.Write("touch.cmd", "@echo ran>\"" + marker + "\"\r\n");
  // Percent signs, line ends and a NUL are the refused cases. The last string gets its length, 5,
  // because construction from a plain literal would stop at the NUL and leave a harmless "nul".
  for (const std::string& bad : std::vector<std::string>{"%PATH%", "50%", "a\nb", "a\rb", std::string("nul\0l", 5)}) {
    // A good argument comes first: one bad argument anywhere has to stop the whole start.
    auto child = Process(script).Arg("fine").Arg(bad).Start();
    ASSERT_FALSE(child.has_value()) << bad;
    EXPECT_NE(child.error().message().find("fork/exec " + script + ": the batch file cannot be given the argument"),
              std::string::npos)
        << child.error().message();
  }
  EXPECT_FALSE(fs::exists(fs::path(win::Wide(marker))));
  // The same batch file with harmless arguments runs.
  ASSERT_TRUE(Process(script).Arg("fine").Run().ok());
  // Now the marker exists, which proves that its absence above came from the refusals and not from
  // a script that does nothing.
  EXPECT_TRUE(fs::exists(fs::path(win::Wide(marker))));
}

TEST(WinProcess, BatchFileExitCodeIsReported) {
  TempDir dir;
  const std::string script = dir.Write("fail.cmd", "@exit /b 7\r\n");
  Finished f = Process(script).Run();
  EXPECT_EQ(f.exit_code, 7);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.status.error().message(), "exit status 7");
}

TEST(WinProcess, LookPathTriesPathextAndOnlyPathFolders) {
  TempDir bin, other, cwd;
  const std::string tool_cmd = bin.Write("tool.cmd", "@exit /b 0\r\n");
  // Empty files are enough here, since these names are only looked up and never run.
  const std::string tool_exe = bin.Write("both.exe", "");
  bin.Write("both.cmd", "");
  bin.Write("noext", "");
  other.Write("tool.bat", "");
  cwd.Write("local.exe", "");
  cwd.Write("local.cmd", "");
  // The value has empty entries at the start, middle and end, and quotes around the second folder.
  // An empty entry must not stand for the current folder, which "local" checks below.
  ScopedEnv path(L"PATH", L";" + win::Wide(bin.str()) + L";;\"" + win::Wide(other.str()) + L"\";");
  wchar_t old_dir[4096];
  ::GetCurrentDirectoryW(4096, old_dir);
  ::SetCurrentDirectoryW(win::Wide(cwd.str()).c_str());
  struct Case {
    std::string name;
    std::string found;  // "" = not found
  } cases[] = {
      {"tool", tool_cmd},            // found through PATHEXT
      {"both", tool_exe},            // .EXE comes before .CMD
      {"tool.cmd", tool_cmd},        // an extension of its own
      {"noext", ""},                 // without an extension nothing is a program
      {"local", ""},                 // the current folder is not searched
      {"missing", ""},
      {bin.str() + "/tool", tool_cmd},  // a path: PATHEXT still applies
      {"./local", cwd.str() + "/local.exe"},
  };
  for (const Case& c : cases) {
    auto found = LookPath(c.name);
    if (c.found.empty()) {
      ASSERT_FALSE(found.has_value()) << c.name << " -> " << *found;
      EXPECT_EQ(found.error().message(), "exec: \"" + c.name + "\": executable file not found in $PATH");
    } else {
      ASSERT_TRUE(found.has_value()) << c.name;
      std::string expected = c.found;
      // The table holds the full path, but a relative name is expected back in its relative form,
      // with just the extension added.
      if (c.name == "./local") expected = "./local.exe";
      // Compared without case, because the extension may come from PATHEXT in capitals while the
      // file was written in small letters. A length of -1 means the strings are NUL-ended.
      EXPECT_TRUE(::CompareStringOrdinal(win::Wide(*found).c_str(), -1, win::Wide(expected).c_str(), -1, TRUE) ==
                  CSTR_EQUAL)
          << c.name << ": " << *found << " != " << expected;
    }
  }
  {
    // With .BAT alone, tool.cmd in the first folder no longer matches, so the search must go on to
    // tool.bat in the second. That also shows the quotes around that folder are taken off.
    ScopedEnv pathext(L"PATHEXT", L".BAT");
    auto found = LookPath("tool");
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(found->ends_with("/tool.bat")) << *found;
  }
  ::SetCurrentDirectoryW(old_dir);
  // A batch file found by its bare name runs.
  EXPECT_TRUE(Process("tool").Run().ok());
}

TEST(WinProcess, ChildPathDropsEmptyEntries) {
  // The name before "=" keeps its spelling, a list with nothing but empty entries gives an empty
  // result, and a bare list without a name gets "PATH=" in front.
  struct Case {
    std::string entry, want;
  } cases[] = {
      {"PATH=C:\\a;;C:\\b;", "PATH=C:\\a;C:\\b"},
      {"Path=;C:\\a", "Path=C:\\a"},
      {"PATH=;;", ""},
      {"C:\\a;C:\\b", "PATH=C:\\a;C:\\b"},
  };
  for (const Case& c : cases) EXPECT_EQ(ChildPath(c.entry), c.want) << c.entry;
}

TEST(WinProcess, EnvEntriesReachTheChild) {
  ScopedEnv kept(L"NORVANE_TEST_KEPT", L"kept");
  ScopedEnv replaced(L"NORVANE_TEST_REPLACED", L"old");
  // Starts one child for each call and returns what it printed for the variable `name`; `env`
  // holds the entries added for that child alone.
  auto value = [](const std::string& name, const std::vector<std::string>& env) {
    Process p = Self("env", {name}).Stdout(Stream::kCapture);
    for (const std::string& e : env) p.Env(e);
    return p.Run().out;
  };
  EXPECT_EQ(value("NORVANE_TEST_NEW", {"NORVANE_TEST_NEW=grüße"}), "grüße");
  EXPECT_EQ(value("NORVANE_TEST_KEPT", {}), "kept");
  // Names compare without case, as Windows does: the entry replaces the old one.
  EXPECT_EQ(value("NORVANE_TEST_REPLACED", {"norvane_test_replaced=new"}), "new");
  EXPECT_EQ(value("PATH", {"PATH=C:\\a;;C:\\b"}), "C:\\a;C:\\b");
}

TEST(WinProcess, RunsInTheWorkingFolder) {
  TempDir dir;
  Finished f = Self("cwd").Dir(dir.str()).Stdout(Stream::kCapture).Run();
  ASSERT_TRUE(f.ok()) << f.status.error().message();
  // The child may print its folder in another spelling than dir.str(), so it is brought to the
  // tool's form before comparing.
  EXPECT_EQ(win::ToolPath(win::WinPath(f.out)), dir.str());

  const std::string missing = dir.str() + "/missing";
  // A bad folder has to fail at Start, before there is a child to wait for.
  auto child = Self("cwd").Dir(missing).Start();
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().message(), "chdir " + missing + ": no such file or directory");
  const std::string file = dir.Write("file", "");
  child = Self("cwd").Dir(file).Start();
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().message(), "chdir " + file + ": not a directory");
}

TEST(WinProcess, KillEndsTheChildAndWhatItStarted) {
  for (bool own_group : {true, false}) {
    TempDir dir;
    const std::string pid_file = dir.str() + "/pid";
    auto child = Self("grandchild", {pid_file}).OwnGroup(own_group).Start();
    ASSERT_TRUE(child.has_value()) << child.error().message();
    // Waiting for the pid makes sure the grandchild runs before the kill; otherwise its absence
    // afterwards would prove nothing.
    const DWORD grandchild = GrandchildPid(pid_file);
    ASSERT_NE(grandchild, 0u);
    const auto start = Clock::now();
    child->Kill();
    Finished f = child->Wait();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    // A killed child reports signal 9 with exit code -1, so it cannot be mistaken for one that
    // chose its own exit code.
    EXPECT_EQ(f.signal, 9) << own_group;
    EXPECT_EQ(f.exit_code, -1);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.status.error().message(), "signal: killed");
    if (own_group) {
      EXPECT_TRUE(ProcessEnded(grandchild, 5000));
    } else {
      // Outside a group of its own only the child ends, as with a pid; the
      // tool's job ends the rest when the tool exits.
      EXPECT_FALSE(ProcessEnded(grandchild, 0));
      // The grandchild was left running on purpose in this round, so the test ends it itself.
      HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, grandchild);
      if (h != nullptr) {
        ::TerminateProcess(h, 0);
        ::CloseHandle(h);
      }
    }
  }
}

TEST(WinProcess, WaitEndsWhatAnOwnGroupChildLeftBehind) {
  TempDir dir;
  const std::string pid_file = dir.str() + "/pid";
  // This child exits by itself with success and nobody calls Kill, so ending the grandchild falls
  // to the wait inside Run.
  Finished f = Self("grandchild-exit", {pid_file}).OwnGroup().Stdout(Stream::kCapture).Run();
  ASSERT_TRUE(f.ok()) << f.status.error().message();
  const DWORD grandchild = GrandchildPid(pid_file);
  ASSERT_NE(grandchild, 0u);
  EXPECT_TRUE(ProcessEnded(grandchild, 5000));
}

TEST(WinProcess, KillFromAnotherThreadEndsAWait) {
  auto child = Self("sleep", {"60000"}).OwnGroup().Stdout(Stream::kCapture).Start();
  ASSERT_TRUE(child.has_value());
  std::thread killer([&] {
    // Gives the main thread time to be inside Wait when the kill comes. The child would sleep for
    // 60 seconds, so an early end with signal 9 can only come from the kill.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    child->Kill();
  });
  Finished f = child->Wait();
  // The thread uses `child` by reference, so it must be finished before `child` goes out of scope.
  killer.join();
  EXPECT_EQ(f.signal, 9);
}

TEST(WinProcess, StartErrors) {
  auto missing = Process("norvane-no-such-program").Start();
  ASSERT_FALSE(missing.has_value());
  // A name that is not found gives the lookup's own message, without the "fork/exec" prefix that a
  // failed start carries.
  EXPECT_EQ(missing.error().message(), "exec: \"norvane-no-such-program\": executable file not found in $PATH");
  TempDir dir;
  const std::string not_program = dir.Write("data.exe", "not a program");
  Finished f = Process(not_program).Run();
  ASSERT_FALSE(f.ok());
  // Only the prefix is compared, as the rest is the reason for the failed start and is not fixed
  // here.
  EXPECT_TRUE(f.status.error().message().starts_with("fork/exec " + not_program + ": "))
      << f.status.error().message();
}

TEST(WinProcess, StartDetachedRunsOnItsOwn) {
  TempDir dir;
  const std::string file = dir.str() + "/touched";
  ASSERT_TRUE(Self("touch", {file}).StartDetached().has_value());
  // The test does not wait on a detached child, so the file it creates is the sign that it ran.
  EXPECT_TRUE(WaitFor([&] { return fs::exists(fs::path(win::Wide(file))); }));
  auto missing = Process("norvane-no-such-program").StartDetached();
  ASSERT_FALSE(missing.has_value());
}

TEST(WinProcess, DescribeExitTexts) {
  // Signal 0 means the exit code counts; otherwise the signal decides the text. One without a name
  // here shows its number, as 6 does.
  EXPECT_EQ(DescribeExit(3, 0), "exit status 3");
  EXPECT_EQ(DescribeExit(-1, 9), "signal: killed");
  EXPECT_EQ(DescribeExit(-1, 2), "signal: interrupt");
  EXPECT_EQ(DescribeExit(-1, 15), "signal: terminated");
  EXPECT_EQ(DescribeExit(-1, 6), "signal: 6");
}

}  // namespace
}  // namespace norvane::sys
