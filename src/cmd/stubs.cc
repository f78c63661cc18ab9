// Commands whose handlers have not landed yet.
#include "cmd/handlers.h"

namespace norvane::cmd {

namespace {
Outcome NotYet(const Command& cmd) { return Stop("'" + cmd.Name() + "' is not available yet"); }
}  // namespace

Outcome RunDev(const Command& cmd, const Args&) { return NotYet(cmd); }
Outcome RunPublish(const Command& cmd, const Args&) { return NotYet(cmd); }
Outcome RunLogin(const Command& cmd, const Args&) { return NotYet(cmd); }
Outcome RunLogout(const Command& cmd, const Args&) { return NotYet(cmd); }

}  // namespace norvane::cmd
