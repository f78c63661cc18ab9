#include "cmd/patterns.h"

namespace norvane::cmd {

const RE2 nameRegex("^[a-z][a-z0-9-]*$");
const RE2 frontmatterRegex("(?s)^---\n(.*?)\n---");

}  // namespace norvane::cmd
