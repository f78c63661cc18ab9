// What a handler may know of the world it runs in: the working folder, the
// environment, the home folder, the three standard streams and the flags of
// this run. Execute builds it from the process; a test builds its own, so a
// handler runs in-process on a temporary folder with streams it can read.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/command.h"
#include "cmd/report.h"
#include "sys/env.h"
#include "ui/output.h"

namespace norvane::cmd {

// Environment variables by name, in the system's order of names.
using Environment = std::map<std::string, std::string, sys::EnvNameLess>;

// An input stream, whether it is an interactive terminal and its descriptor.
using Input = ui::Input;

// Writes a --json run's document where a script reads it.
using DocumentWriter = std::function<base::Status(std::string_view)>;

// The world of one run of one command.
struct Context {
  std::string cwd;   // the working folder; "" when it cannot be named (removed, or too long)
  bool cwd_too_long = false;  // cwd is "" as its path is longer than the system takes
  Environment env;   // the environment variables
  std::string home;  // the home folder; "" when unknown
  Input in;          // standard input
  ui::Output out;    // standard output: status lines (error lines too) and text
  ui::Output err;    // standard error: the parser-style error reports
  FlagValues flags;  // written by the parser before the handler runs
  // The facts of this run that --json prints; handlers set them as they go.
  std::shared_ptr<Report> report = std::make_shared<Report>();
  // For --json: claims standard output for the document and returns its
  // writer; from then on all else bound for standard output (status lines,
  // spinners, children's output) goes to standard error, plain. Unset (a
  // test's context): the document goes to `out`'s stream.
  std::function<base::Result<DocumentWriter>()> claim_stdout;

  // The variable's value, or nullptr when it is unset (as getenv).
  const char* Getenv(std::string_view name) const;
};

// `ctx` with its status lines and text going to `out` instead.
Context WithOutput(const Context& ctx, ui::Output out);

// The context of this process: its working folder (relative paths only when
// its path is too long for the system), environ, home folder ($HOME, else the
// password database), standard input and output (ui::ProcessStdin,
// ui::ProcessStdout) and std::cerr; no flags yet. Claiming its
// standard output points descriptor 1 at standard error and turns styles and
// spinners off.
Context ProcessContext();

}  // namespace norvane::cmd
