// Where a space project keeps its files: the one place that names them. A
// project's root holds space.manifest.json; the build writes into dist/.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace norvane::project {

// The project's description, at its root.
inline constexpr const char* kManifestName = "space.manifest.json";
// The output manifest inside dist/: the description plus the build block.
inline constexpr const char* kOutputManifestName = "manifest.json";

// <root>/space.manifest.json.
std::string ManifestPath(const std::string& root);

// <root>/src/entry.ts, the generated entry module.
std::string EntryPath(const std::string& root);

// <root>/brain, the brain documents.
std::string BrainDir(const std::string& root);

// <root>/dist, the build output.
std::string DistDir(const std::string& root);

// <root>/dist/brain, the encoded copy of the brain documents.
std::string DistBrainDir(const std::string& root);

// <root>/dist/manifest.json.
std::string OutputManifestPath(const std::string& root);

// The bundle's file name: "space-<id>.iife.js".
std::string BundleName(std::string_view id);

// The id a bundle's file name carries ("demo" for "space-demo.iife.js");
// nullopt for a name that is not a bundle's.
std::optional<std::string_view> BundleId(std::string_view file_name);

// <root>/dist/space-<id>.iife.js.
std::string BundlePath(const std::string& root, std::string_view id);

}  // namespace norvane::project
