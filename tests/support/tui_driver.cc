// A test-only program that runs the spinner runner and the text prompt on a
// real terminal, for the tmux tests. Not part of the norvane executable.
//
//   tui_driver spinner <title> ok <ms>           succeeds after <ms>
//   tui_driver spinner <title> fail <ms> <msg>   fails with <msg> after <ms>
//   tui_driver spinner <title> child <seconds>   runs `sleep <seconds>` in its own process group
//   tui_driver spinner <title> print <lines>      a child prints <lines> lines, 0.1 s apart, to
//                                                 stdout and stderr in turn (through RunChild)
//   tui_driver ask <title> <description> [<placeholder>]
//   tui_driver confirm <title> <description>     yes/no; prints "value: yes" or "value: no"
//   tui_driver select <title> <label>...          prints the chosen label's index
//
// Exit code 0 on success, 1 on an error; the returned result goes to
// standard error as "result: ok" or "result: <message>", the prompt's value
// to standard output as "value: <text>".
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "manifest/manifest.h"
#include "sys/process.h"
#include "ui/form.h"
#include "ui/output.h"
#include "ui/spinner.h"

namespace {

using norvane::base::Status;

int Report(const Status& status) {
  std::fprintf(stderr, "result: %s\n", status ? "ok" : status.error().message().c_str());
  return status ? 0 : 1;
}

int Usage() {
  std::fprintf(stderr, "usage: tui_driver spinner <title> ok|fail|child|print ... | ask <title> <description> [<placeholder>] | confirm <title> <description> | select <title> <label>...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const norvane::ui::Output out = norvane::ui::ProcessStdout();
  const norvane::ui::Input in = norvane::ui::ProcessStdin();
  if (args.size() >= 4 && args[0] == "spinner") {
    const std::string& mode = args[2];
    const std::string arg = args[3];
    norvane::ui::Action action;
    if (mode == "ok" || mode == "fail") {
      std::string message = args.size() > 4 ? args[4] : "boom";
      action = [mode, arg, message]() -> Status {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
        if (mode == "fail") return norvane::base::Fail(message);
        return {};
      };
    } else if (mode == "child") {
      action = [arg]() -> Status {
        return norvane::sys::Process("sleep").Arg(arg).OwnGroup().Run().status;
      };
    } else if (mode == "print") {
      action = [arg, &out]() -> Status {
        std::string script = "i=1; while [ $i -le " + arg +
                             " ]; do if [ $((i % 2)) = 0 ]; then echo \"child line $i\" >&2; "
                             "else echo \"child line $i\"; fi; i=$((i + 1)); sleep 0.1; done; printf 'no line end'";
        return norvane::ui::RunChild(out, norvane::sys::Process("sh").Arg("-c").Arg(script)).status;
      };
    } else {
      return Usage();
    }
    return Report(norvane::ui::RunWithSpinner(out, in, args[1], action));
  }
  if (args.size() >= 3 && args[0] == "ask") {
    norvane::ui::TextInputOptions options{
        .title = args[1],
        .description = args[2],
        .placeholder = args.size() > 3 ? args[3] : "",
        .check = [](const std::string& text) -> std::optional<std::string> {
          if (norvane::manifest::ValidID(text)) return std::nullopt;
          return "must be lowercase alphanumeric with hyphens, starting with a letter";
        },
    };
    norvane::base::Result<std::string> value = norvane::ui::AskText(out, in, options);
    if (!value) return Report(norvane::base::Unexpected(value.error()));
    std::printf("value: %s\n", value->c_str());
    return Report({});
  }
  if (args.size() >= 3 && args[0] == "confirm") {
    norvane::base::Result<bool> yes = norvane::ui::AskConfirm(out, in, {.title = args[1], .description = args[2]});
    if (!yes) return Report(norvane::base::Unexpected(yes.error()));
    std::printf("value: %s\n", *yes ? "yes" : "no");
    return Report({});
  }
  if (args.size() >= 3 && args[0] == "select") {
    norvane::ui::SelectOptions options{.title = args[1]};
    for (size_t i = 2; i < args.size(); ++i) options.options.push_back({args[i], std::to_string(i - 2)});
    norvane::base::Result<std::string> picked = norvane::ui::AskSelect(out, in, options);
    if (!picked) return Report(norvane::base::Unexpected(picked.error()));
    std::printf("value: %s\n", picked->c_str());
    return Report({});
  }
  return Usage();
}
