// The unit test binary doubles as the child program of the Windows process
// tests: started with "--norvane-child <mode> ..." it does what the mode says
// and exits before any test runs (see child_helper.cc).
#pragma once

#include <string>
#include <vector>

namespace norvane::test {

// This test binary's path, in the tool's form ("C:/.../unit_tests.exe").
std::string SelfPath();

// The arguments that make this binary act as a child: "--norvane-child",
// `mode`, then `args`.
std::vector<std::string> ChildArgs(const std::string& mode, const std::vector<std::string>& args = {});

}  // namespace norvane::test
