/*
 * Runs short shell scripts and checks how their end is reported. A normal exit gives its status
 * and signal 0; a death by signal gives exit code -1 and the signal's number, and both kinds of
 * failure carry a message.
 */
#include "sys/process.h"

#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "test_platform.h"

namespace norvane::sys {
namespace {

TEST(Process, ExitStatusAndSignalsAreDescribed) {
  struct Case {
    std::string script;
    int code, signal;
    std::string message;  // "" = success
  } cases[] = {
      {"exit 0", 0, 0, ""},
      {"exit 3", 3, 0, "exit status 3"},
      {"exit 255", 255, 0, "exit status 255"},
#ifndef _WIN32
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -INT $$", -1, SIGINT, "signal: interrupt"},
      {"kill -SEGV $$", -1, SIGSEGV, "signal: segmentation fault"},
#endif
  };
  for (const Case& c : cases) {
    Finished f = test::ShellProcess(c.script).Stdout(Stream::kCapture).Stderr(Stream::kCapture).Run();
    EXPECT_EQ(f.exit_code, c.code) << c.script;
    EXPECT_EQ(f.signal, c.signal) << c.script;
    // The error is read only when ok() is false, so success compares as the empty text.
    EXPECT_EQ(f.ok() ? "" : f.status.error().message(), c.message) << c.script;
  }
}

}  // namespace
}  // namespace norvane::sys
