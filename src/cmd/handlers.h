// The command handlers. Each works in the current working folder and returns
// an Outcome to Execute.
#pragma once

#include <string>
#include <vector>

#include "cmd/command.h"

namespace norvane::cmd {

using Args = std::vector<std::string>;

Outcome RunScaffold(const Command& cmd, const Args& args);
Outcome RunBuild(const Command& cmd, const Args& args);
Outcome RunDev(const Command& cmd, const Args& args);
Outcome RunInstall(const Command& cmd, const Args& args);
Outcome RunValidate(const Command& cmd, const Args& args);
Outcome RunCheck(const Command& cmd, const Args& args);
Outcome RunPublish(const Command& cmd, const Args& args);
Outcome RunUpdate(const Command& cmd, const Args& args);
Outcome RunClean(const Command& cmd, const Args& args);
Outcome RunLogin(const Command& cmd, const Args& args);
Outcome RunLogout(const Command& cmd, const Args& args);

}  // namespace norvane::cmd
