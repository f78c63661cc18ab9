/*
 * Compiles one front-matter pattern.
 */
#include "cmd/patterns.h"

namespace norvane::cmd {

// Lazy `.*?` ends the capture at the first "\n---".
const RE2 frontmatterRegex("(?s)^---\n(.*?)\n---");

}  // namespace norvane::cmd
