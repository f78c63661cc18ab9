// Process cases that only a POSIX system can hold: shell scripts, signals
// and process groups, PATH as POSIX spells it, executable bits.
#include "sys/process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../test_files.h"
#include "sys/fs.h"
#include "sys/signals.h"

namespace norvane::sys {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string MakeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "process_test.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

Finished Shell(const std::string& script, Stream out = Stream::kCapture, Stream err = Stream::kCapture) {
  return Process("sh").Arg("-c").Arg(script).Stdout(out).Stderr(err).Run();
}

// True once `pid` no longer runs (gone, or a zombie waiting for its parent).
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  size_t paren = line.rfind(')');
  return paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] == 'Z';
}

TEST(Process, SignalsIgnoredByTheParentAreResetInTheChild) {
  // A shell that starts with SIGINT ignored can never undo that; the child
  // must start with default dispositions and an empty mask.
  struct sigaction ignore {}, old_int {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &old_int);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  Finished by_int = Shell("kill -INT $$; exit 0");
  Finished by_term = Shell("kill -TERM $$; exit 0");
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  EXPECT_EQ(by_int.signal, SIGINT);
  EXPECT_EQ(by_term.signal, SIGTERM);
}

TEST(Process, ChildrenOfAToolThatIgnoresSigpipeGetTheDefault) {
  // The tool ignores SIGPIPE process-wide; a child such as `yes | head` must
  // still end on a closed pipe rather than spin on write errors.
  struct sigaction old_pipe {};
  ::sigaction(SIGPIPE, nullptr, &old_pipe);
  IgnoreBrokenPipe();
  Finished by_pipe = Shell("kill -PIPE $$; exit 0");
  Finished in_group = Process("sh").Args({"-c", "kill -PIPE $$; exit 0"}).OwnGroup().Run();
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  EXPECT_EQ(by_pipe.signal, SIGPIPE);
  EXPECT_EQ(in_group.signal, SIGPIPE);
}

TEST(Process, CapturesMegabytesOnBothPipesWithoutDeadlock) {
  // Either order would block a reader that drains one pipe to its end first.
  for (const char* script : {"head -c 5000000 /dev/zero; head -c 5000000 /dev/zero | tr '\\0' e >&2",
                             "head -c 5000000 /dev/zero | tr '\\0' e >&2; head -c 5000000 /dev/zero"}) {
    Finished f = Shell(script);
    ASSERT_TRUE(f.ok()) << script;
    EXPECT_EQ(f.out.size(), 5000000u) << script;
    EXPECT_EQ(f.err.size(), 5000000u) << script;
    EXPECT_EQ(f.out.find_first_not_of('\0'), std::string::npos);
    EXPECT_EQ(f.err.find_first_not_of('e'), std::string::npos);
  }
}

TEST(Process, WiresStreams) {
  EXPECT_EQ(Shell("echo out; echo err >&2", Stream::kCapture, Stream::kStdout).out, "out\nerr\n");
  Finished discarded = Shell("echo out; echo err >&2", Stream::kDiscard, Stream::kCapture);
  EXPECT_EQ(discarded.out, "");
  EXPECT_EQ(discarded.err, "err\n");
  // Standard input is always the null device: cat ends at once with nothing.
  Finished cat = Process("cat").Stdout(Stream::kCapture).Run();
  EXPECT_TRUE(cat.ok());
  EXPECT_EQ(cat.out, "");
}

TEST(Process, EnvSetsVariablesOverTheToolsOwn) {
  ::setenv("NORVANE_TEST_KEPT", "kept", 1);
  ::setenv("NORVANE_TEST_SET", "old", 1);
  Finished env = Process("sh")
                     .Arg("-c")
                     .Arg("echo \"$NORVANE_TEST_KEPT $NORVANE_TEST_SET $NORVANE_TEST_NEW\"; env | grep -c ^NORVANE_TEST_SET=")
                     .Env("NORVANE_TEST_SET=new")
                     .Env("NORVANE_TEST_NEW=added")
                     .Stdout(Stream::kCapture)
                     .Run();
  EXPECT_EQ(env.out, "kept new added\n1\n");
  ::unsetenv("NORVANE_TEST_KEPT");
  ::unsetenv("NORVANE_TEST_SET");
}

TEST(Process, ChildPathDropsEmptyFolderNames) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"PATH=/usr/bin:/bin", "PATH=/usr/bin:/bin"},
      {"PATH=:/usr/bin:/bin", "PATH=/usr/bin:/bin"},
      {"PATH=/usr/bin::/bin:", "PATH=/usr/bin:/bin"},
      {"PATH=::", ""},
      {"PATH=", ""},
      {"PATH=.:/bin", "PATH=.:/bin"},  // named on purpose, so kept
  };
  for (const auto& [entry, want] : cases) EXPECT_EQ(ChildPath(entry), want) << entry;
}

TEST(Process, ChildrenGetNoEmptyPathEntry) {
  std::string dir = MakeTempDir();
  Finished env = Process("sh")
                     .Arg("-c")
                     .Arg("echo \"$PATH\"")
                     .Env("PATH=:" + dir + "::/usr/bin:/bin:")
                     .Stdout(Stream::kCapture)
                     .Run();
  EXPECT_EQ(env.out, dir + ":/usr/bin:/bin\n");
  fs::remove_all(dir);
}

TEST(Process, StartFailuresAreWordedByCause) {
  std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  ASSERT_TRUE(test::WriteFile(dir + "/plain", "#!/bin/sh\n", 0644));
  struct Case {
    Process process;
    std::string message;
  } cases[] = {
      {Process("norvane-no-such-program"), "exec: \"norvane-no-such-program\": executable file not found in $PATH"},
      {Process("true").Dir(dir + "/missing"), "chdir " + dir + "/missing: no such file or directory"},
      {Process("true").Dir(dir + "/plain"), "chdir " + dir + "/plain: not a directory"},
      {Process(dir + "/plain"), "fork/exec " + dir + "/plain: permission denied"},
  };
  for (const Case& c : cases) {
    Finished f = c.process.Run();
    ASSERT_FALSE(f.ok()) << c.message;
    EXPECT_EQ(f.status.error().message(), c.message);
    EXPECT_EQ(f.exit_code, -1);
  }
  fs::remove_all(dir);
}

TEST(Process, RunsInTheWorkingFolderAndFindsProgramsOnPath) {
  std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  ASSERT_TRUE(MkdirAll(dir + "/a"));
  ASSERT_TRUE(MkdirAll(dir + "/b"));
  // Not executable in a: the executable one in b is taken.
  ASSERT_TRUE(test::WriteFile(dir + "/a/tool", "#!/bin/sh\necho wrong\n", 0644));
  ASSERT_TRUE(test::WriteFile(dir + "/b/tool", "#!/bin/sh\necho \"$1 $(pwd)\"\n", 0755));
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (dir + "/a:" + dir + "/b:" + old_path).c_str(), 1);
  auto found = LookPath("tool");
  Finished f = Process("tool").Arg("one two").Dir(dir + "/a").Stdout(Stream::kCapture).Run();
  // An empty PATH, or an empty entry anywhere in it, never means the current folder.
  std::string cwd = Getwd();
  ASSERT_EQ(::chdir((dir + "/b").c_str()), 0);
  for (const std::string& path : std::vector<std::string>{"", ":", ":/usr/bin", "/usr/bin:", "/usr/bin::/bin", dir + "/a::" + dir + "/a"}) {
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_FALSE(LookPath("tool")) << "PATH=" << path;
  }
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir + "/b/tool");
  EXPECT_EQ(f.out, "one two " + dir + "/a\n");
  fs::remove_all(dir);
}

TEST(Child, KillEndsTheWholeGroup) {
  std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  auto child = Process("sh").Arg("-c").Arg("sleep 30 & echo $! > pid; wait").Dir(dir).OwnGroup().Start();
  ASSERT_TRUE(child);
  std::string pid_text;
  for (int i = 0; i < 500 && pid_text.empty(); ++i) {
    auto text = test::ReadFile(dir + "/pid");
    if (text && text->find('\n') != std::string::npos) pid_text = *text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(pid_text.empty());
  pid_t grandchild = std::stoi(pid_text);
  auto start = Clock::now();
  child->Kill();
  // The status shows that SIGTERM ended it; the bound only catches a hang.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(child->Wait().status.error().message(), "signal: terminated");
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = Ended(grandchild);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended) << "grandchild " << grandchild << " still runs";
  child->Kill();  // harmless once ended
  fs::remove_all(dir);
}

// Waits up to 20 s for `path` to hold a line; returns it without the line end.
std::string AwaitLine(const std::string& path) {
  for (int i = 0; i < 2000; ++i) {
    auto text = test::ReadFile(path);
    if (text && text->find('\n') != std::string::npos) return text->substr(0, text->find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

// Whether every pid written into `path` (one a line) has ended, allowing a moment for it.
bool AllEnded(const std::string& path) {
  auto text = test::ReadFile(path);
  if (!text) return false;
  size_t at = 0;
  for (size_t nl; (nl = text->find('\n', at)) != std::string::npos; at = nl + 1) {
    pid_t pid = std::stoi(text->substr(at, nl - at));
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
      ended = Ended(pid);
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) return false;
  }
  return at > 0;
}

TEST(Child, KillFallsBackToSigkill) {
  std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  auto child = Process("sh").Arg("-c").Arg("trap '' TERM; echo ready > ready; while :; do sleep 1; done")
                   .Dir(dir).OwnGroup().Start();
  ASSERT_TRUE(child);
  ASSERT_EQ(AwaitLine(dir + "/ready"), "ready");  // the trap is set
  fs::remove_all(dir);
  auto start = Clock::now();
  child->Kill();
  auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(10));  // only a hang: the SIGKILL comes after 2 s
  EXPECT_EQ(child->Wait().status.error().message(), "signal: killed");
}

TEST(Child, WaitAndKillFromDifferentThreads) {
  auto child = Process("sleep").Arg("30").Start();
  ASSERT_TRUE(child);
  Finished waited;
  std::thread waiter([&] { waited = child->Wait(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  child->Kill();
  waiter.join();
  EXPECT_EQ(waited.signal, SIGTERM);
}

TEST(SignalRunning, ReachesRunningChildrenOnly) {
  auto own = Process("sleep").Arg("30").OwnGroup().Start();
  auto plain = Process("sleep").Arg("30").Start();
  ASSERT_TRUE(own && plain);
  Finished done = Process("true").Run();  // reaped: must not be signalled again
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(SignalRunning(SIGHUP), 2);
  EXPECT_EQ(own->Wait().status.error().message(), "signal: hangup");
  EXPECT_EQ(plain->Wait().status.error().message(), "signal: hangup");
}

// A detached child runs in a session of its own, is not one of the children
// that interruptions reach, and is reaped (no zombie) once it ends. The child
// waits for the test to end it rather than for a timer.
TEST(Process, StartDetachedReturnsAtOnceAndReapsTheChild) {
  std::string dir = MakeTempDir();
  const std::string pid_file = dir + "/pid";
  auto started = Clock::now();
  ASSERT_TRUE(Process("sh").Arg("-c").Arg("echo $$ > " + pid_file + ".tmp; mv " + pid_file + ".tmp " + pid_file +
                                          "; echo noise; echo noise >&2; exec sleep 30").StartDetached());
  // Well below the child's 30 s: returning at once, not after the child.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(4));
  while (!fs::exists(pid_file)) {
    ASSERT_LT(Clock::now() - started, std::chrono::seconds(30));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_t pid = std::stoi(*test::ReadFile(pid_file));
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_EQ(SignalRunning(SIGTERM), 0);
  ASSERT_EQ(::kill(pid, 0), 0) << "the interruption reached the detached child";
  // Ended by the test; then gone from the process table altogether: a zombie
  // would still be there.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  while (::kill(pid, 0) == 0) {
    ASSERT_LT(Clock::now() - started, std::chrono::seconds(30));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(Process("no-such-program-anywhere").StartDetached().error().message(),
            "exec: \"no-such-program-anywhere\": executable file not found in $PATH");
  fs::remove_all(dir);
}

TEST(Child, WaitEndsWithTheChildNotWithItsPipe) {
  // A helper left behind holds the pipe open for 30 s; the wait ends when the
  // child does, and the helper, in the child's group, is ended with it.
  std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  for (Stream out : {Stream::kCapture, Stream::kInherit}) {
    auto start = Clock::now();
    Finished f = Process("sh").Arg("-c").Arg("sleep 30 & echo $! > pids; echo hi").Dir(dir).Stdout(out)
                     .Stderr(Stream::kStdout).OwnGroup().Run();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(f.ok());
    if (out == Stream::kCapture) {
      EXPECT_EQ(f.out, "hi\n");
    }
    EXPECT_TRUE(AllEnded(dir + "/pids")) << "the helper outlived its group's leader";
  }
  // A helper that ignores SIGTERM is killed after the grace time.
  Finished stubborn = Process("sh").Arg("-c").Arg("(trap '' TERM; echo $(sh -c 'echo $PPID') > pids; sleep 30) & "
                                                  "while [ ! -s pids ]; do sleep 0.01; done")
                          .Dir(dir).Stdout(Stream::kCapture).OwnGroup().Run();
  EXPECT_TRUE(stubborn.ok());
  EXPECT_TRUE(AllEnded(dir + "/pids"));
  fs::remove_all(dir);
}

TEST(Child, OutputLinesAreWholeAndCut) {
  std::vector<std::string> got;
  std::string seen;
  Finished f = Process("sh")
                   .Arg("-c")
                   .Arg("printf 'one\\ntwo\\n'; head -c 200000 /dev/zero | tr '\\0' a; printf '\\nthree\\n';"
                        "head -c 65535 /dev/zero | tr '\\0' b; printf '\\303\\251\\303\\251\\n'; printf 'no end'")
                   .Stdout(Stream::kCapture)
                   .Start()
                   ->Wait([&](std::string_view lines) {
                     EXPECT_EQ(lines.back(), '\n');
                     seen += lines;
                   });
  EXPECT_TRUE(f.ok());
  EXPECT_EQ(f.out, "");
  for (size_t at = 0, nl; (nl = seen.find('\n', at)) != std::string::npos; at = nl + 1) {
    got.push_back(seen.substr(at, nl - at));
  }
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], "one");
  EXPECT_EQ(got[1], "two");
  EXPECT_EQ(got[2], std::string(kMaxLine, 'a') + "…");
  EXPECT_EQ(got[3], "three");
  // Cut before the two-byte character that would cross the limit.
  EXPECT_EQ(got[4], std::string(65535, 'b') + "…");
  EXPECT_EQ(got[5], "no end");
}

TEST(Child, ErrorLinesGoToTheirOwnSink) {
  std::string out, err;
  Finished f = Process("sh")
                   .Arg("-c")
                   .Arg("echo one; echo bad >&2; echo two; printf 'last' >&2; exit 3")
                   .Stdout(Stream::kCapture)
                   .Stderr(Stream::kCapture)
                   .Start()
                   ->Wait([&](std::string_view lines) { out += lines; }, [&](std::string_view lines) { err += lines; });
  EXPECT_EQ(f.exit_code, 3);
  EXPECT_EQ(out, "one\ntwo\n");
  EXPECT_EQ(err, "bad\nlast\n");
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, "");
}

TEST(InterruptChildren, EscalatesUntilTheGroupEnds) {
  InterruptForwarding forwarding;
  std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  struct Case {
    std::string script;
    std::string message;
  } cases[] = {
      {"sleep 30", "signal: interrupt"},
      {"trap '' INT; echo $$ > pids; sleep 30 & echo $! >> pids; wait", "signal: terminated"},
      {"trap '' INT TERM; echo $$ > pids; while :; do sleep 1; done", "signal: killed"},
  };
  std::vector<Child> children;
  for (const Case& c : cases) {
    auto child = Process("sh").Arg("-c").Arg(c.script).Dir(dir).OwnGroup().Start();
    ASSERT_TRUE(child);
    children.push_back(std::move(*child));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the traps are set
  auto start = Clock::now();
  InterruptChildren(SIGINT);
  for (size_t i = 0; i < children.size(); ++i) {
    EXPECT_EQ(children[i].Wait().status.error().message(), cases[i].message);
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));  // two grace times of 2 s, and load
  EXPECT_EQ(InterruptSignal(), SIGINT);
  // Nothing starts once interrupted.
  auto refused = Process("true").Start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "interrupted");
  fs::remove_all(dir);
}

TEST(InterruptChildren, ASecondSignalIsForwardedToo) {
  InterruptForwarding forwarding;
  auto child = Process("sh").Arg("-c").Arg("trap '' INT; while :; do sleep 0.05; done").OwnGroup().Start();
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto start = Clock::now();
  InterruptChildren(SIGINT);
  // SIGHUP, which the ladder never sends: the child's end by it shows that
  // the second signal was forwarded, whatever the timing under load.
  ::kill(::getpid(), SIGHUP);
  EXPECT_EQ(child->Wait().status.error().message(), "signal: hangup");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

TEST(InterruptForwarding, ForwardsTerminationToChildrenInsteadOfDying) {
  {
    InterruptForwarding forwarding;
    auto child = Process("sleep").Arg("30").Start();
    ASSERT_TRUE(child);
    ::kill(::getpid(), SIGTERM);  // would end this test binary without forwarding
    EXPECT_EQ(child->Wait().status.error().message(), "signal: terminated");
    EXPECT_EQ(InterruptSignal(), SIGTERM);
  }
  // Gone with its scope: the default disposition is back, and children start again.
  EXPECT_EQ(InterruptSignal(), 0);
  EXPECT_TRUE(Process("true").Run().ok());
  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGTERM));
}

}  // namespace
}  // namespace norvane::sys
