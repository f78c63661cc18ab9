#include "sys/process.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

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

TEST(Process, ExitStatusAndSignalsAreDescribed) {
  struct Case {
    std::string script;
    int code, signal;
    std::string message;  // "" = success
  } cases[] = {
      {"exit 0", 0, 0, ""},
      {"exit 3", 3, 0, "exit status 3"},
      {"exit 255", 255, 0, "exit status 255"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -INT $$", -1, SIGINT, "signal: interrupt"},
      {"kill -SEGV $$", -1, SIGSEGV, "signal: segmentation fault"},
  };
  for (const Case& c : cases) {
    Finished f = Shell(c.script);
    EXPECT_EQ(f.exit_code, c.code) << c.script;
    EXPECT_EQ(f.signal, c.signal) << c.script;
    EXPECT_EQ(f.ok() ? "" : f.status.error().message(), c.message) << c.script;
  }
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

TEST(Process, StartFailuresAreWordedByCause) {
  std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  ASSERT_TRUE(WriteFile(dir + "/plain", "#!/bin/sh\n", 0644));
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
  ASSERT_TRUE(WriteFile(dir + "/a/tool", "#!/bin/sh\necho wrong\n", 0644));
  ASSERT_TRUE(WriteFile(dir + "/b/tool", "#!/bin/sh\necho \"$1 $(pwd)\"\n", 0755));
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (dir + "/a:" + dir + "/b:" + old_path).c_str(), 1);
  auto found = LookPath("tool");
  Finished f = Process("tool").Arg("one two").Dir(dir + "/a").Stdout(Stream::kCapture).Run();
  // An empty PATH does not mean the current folder.
  std::string cwd = Getwd();
  ASSERT_EQ(::chdir((dir + "/b").c_str()), 0);
  ::setenv("PATH", "", 1);
  auto in_cwd = LookPath("tool");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(in_cwd);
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
    auto text = ReadFile(dir + "/pid");
    if (text && text->find('\n') != std::string::npos) pid_text = *text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(pid_text.empty());
  pid_t grandchild = std::stoi(pid_text);
  auto start = Clock::now();
  child->Kill();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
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

TEST(Child, KillFallsBackToSigkill) {
  auto child = Process("sh").Arg("-c").Arg("trap '' TERM; echo ready; while :; do sleep 1; done")
                   .Stdout(Stream::kCapture).OwnGroup().Start();
  ASSERT_TRUE(child);
  int fd = child->TakeStdout();
  char buf[6];
  ASSERT_EQ(::read(fd, buf, sizeof buf), 6);  // the trap is set
  ::close(fd);
  auto start = Clock::now();
  child->Kill();
  auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(5));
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

TEST(SignalChildren, ReachesRunningChildrenOnly) {
  auto own = Process("sleep").Arg("30").OwnGroup().Start();
  auto plain = Process("sleep").Arg("30").Start();
  ASSERT_TRUE(own && plain);
  Finished done = Process("true").Run();  // reaped: must not be signalled again
  ASSERT_TRUE(done.ok());
  SignalChildren(SIGHUP);
  EXPECT_EQ(own->Wait().status.error().message(), "signal: hangup");
  EXPECT_EQ(plain->Wait().status.error().message(), "signal: hangup");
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
  // Gone with its scope: the default disposition is back.
  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGTERM));
}

}  // namespace
}  // namespace norvane::sys
