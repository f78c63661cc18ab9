// A read-only set of files compiled into the executable.
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"

namespace norvane::base {

struct EmbeddedFile {
  std::string_view name;  // e.g. "templates/space/agent.md.tmpl"
  std::string_view data;
};

class EmbeddedFS {
 public:
  constexpr EmbeddedFS() = default;
  constexpr explicit EmbeddedFS(std::span<const EmbeddedFile> files) : files_(files) {}

  // The bytes of the file called `name`, or an error when there is none.
  Result<std::string_view> Open(std::string_view name) const {
    for (const EmbeddedFile& f : files_) {
      if (f.name == name) return f.data;
    }
    return Failf("open {}: file does not exist", name);
  }

  std::span<const EmbeddedFile> files() const { return files_; }

 private:
  std::span<const EmbeddedFile> files_;
};

}  // namespace norvane::base
