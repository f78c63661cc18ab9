#include "project/paths.h"

#include <fmt/format.h>

#include "sys/fs.h"

namespace norvane::project {

std::string ManifestPath(const std::string& root) { return sys::JoinPath(root, kManifestName); }

std::string EntryPath(const std::string& root) { return sys::JoinPath(root, "src", "entry.ts"); }

std::string BrainDir(const std::string& root) { return sys::JoinPath(root, "brain"); }

std::string DistDir(const std::string& root) { return sys::JoinPath(root, "dist"); }

std::string DistBrainDir(const std::string& root) { return sys::JoinPath(DistDir(root), "brain"); }

std::string OutputManifestPath(const std::string& root) { return sys::JoinPath(DistDir(root), kOutputManifestName); }

std::string BundleName(std::string_view id) { return fmt::format("space-{}.iife.js", id); }

std::string BundlePath(const std::string& root, std::string_view id) {
  return sys::JoinPath(DistDir(root), BundleName(id));
}

}  // namespace norvane::project
