// The console control handler of InterruptForwarding, reachable on its own so
// that its forwarding can be driven without a console that sends events.
#pragma once

#include <windows.h>

namespace norvane::sys::win {

// Takes one console control event while an InterruptForwarding is alive:
// ctrl+c is recorded and forwarded as SIGINT, ctrl+break and the console's
// closing as SIGTERM (InterruptChildren). TRUE when taken; FALSE (the
// system's default, ending the tool) when no forwarding is alive. A closing
// console is held until the forwarding ends, since returning ends the tool.
BOOL TakeConsoleEvent(DWORD event);

}  // namespace norvane::sys::win
