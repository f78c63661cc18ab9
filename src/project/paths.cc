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

namespace {

constexpr std::string_view kBundlePrefix = "space-";
constexpr std::string_view kBundleSuffix = ".iife.js";

}  // namespace

std::string BundleName(std::string_view id) { return fmt::format("{}{}{}", kBundlePrefix, id, kBundleSuffix); }

std::optional<std::string_view> BundleId(std::string_view file_name) {
  if (file_name.size() < kBundlePrefix.size() + kBundleSuffix.size() || !file_name.starts_with(kBundlePrefix) ||
      !file_name.ends_with(kBundleSuffix)) {
    return std::nullopt;
  }
  file_name.remove_prefix(kBundlePrefix.size());
  file_name.remove_suffix(kBundleSuffix.size());
  return file_name;
}

std::string BundlePath(const std::string& root, std::string_view id) {
  return sys::JoinPath(DistDir(root), BundleName(id));
}

}  // namespace norvane::project
