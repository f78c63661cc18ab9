#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "cmd/handlers.h"
#include "test_platform.h"

namespace norvane::cmd {
namespace {

// Runs `norvane version` with the handler replaced by `handler`; returns the
// exit code and what went to standard output.
std::pair<int, std::string> ExecuteVersionWith(Handler handler) {
  Command& version = *RootCommand().Find("version");
  Handler saved = version.handler;
  version.handler = std::move(handler);
  std::string arg0 = "norvane", arg1 = "version";
  char* argv[] = {arg0.data(), arg1.data()};
  testing::internal::CaptureStdout();
  int code = Execute(2, argv);
  std::string out = testing::internal::GetCapturedStdout();
  version.handler = saved;
  return {code, out};
}

TEST(Execute, AnExceptionFromAHandlerIsOneErrorLineAndExitOne) {
  // The capture swaps descriptor 1 under the C runtime's stdout, whose writes
  // then fail under Wine (the run's exit code shows the write error).
  if (test::UnderWine()) GTEST_SKIP() << "standard output cannot be captured under Wine";
  struct Case {
    std::function<void()> raise;
    std::string line;
  } cases[] = {
      {[] { throw std::bad_alloc(); }, "unexpected error: out of memory"},
      {[] { throw std::runtime_error("index out of range"); }, "unexpected error: index out of range"},
      {[] { throw 42; }, "unexpected error: unknown exception"},
  };
  for (const Case& c : cases) {
    auto [code, out] = ExecuteVersionWith([&c](const Context&, const Command&, const Args&) -> Outcome {
      c.raise();
      return Exit::kOk;
    });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out, "✗ " + c.line + "\n");  // plain: the captured output is no terminal
  }
  auto [code, out] = ExecuteVersionWith(RootCommand().Find("version")->handler);
  EXPECT_EQ(code, 0) << "the command runs as before";
}

}  // namespace
}  // namespace norvane::cmd
