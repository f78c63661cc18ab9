// Patterns of the command layer, compiled once at start-up and read-only
// afterwards, so any thread may use them.
#pragma once

#include <re2/re2.h>

namespace norvane::cmd {

// A Markdown document's front matter: "(?s)^---\n(.*?)\n---"; group 1 is
// the block between the opening "---" line and the next "\n---".
extern const RE2 frontmatterRegex;

}  // namespace norvane::cmd
