// What a build leaves in dist/ besides Vite's bundle: the encoded copy of the
// brain documents and the output manifest with the bundle's fingerprint.
// Build writes them once after Vite; dev mode keeps them current while Vite
// rebuilds, so that both install the same files.
#pragma once

#include <string>

#include "manifest/manifest.h"
#include "sys/error.h"

namespace norvane::dist {

// The host interface version every output manifest names.
inline constexpr const char* kHostAPIVersion = "0.2.0";

// dist/space-<id>.iife.js under `root`.
std::string BundlePath(const std::string& root, const std::string& id);

// Copies brain/ under `root` into dist/brain, every .md document encoded; does
// nothing when brain/ is not a folder. Error: "failed to copy brain files: ...".
sys::Status CopyBrain(const std::string& root);

// The build block for the bundle as it is now, built at the current time.
// Error: "bundle not found at <path>: ...".
sys::Result<manifest::BuildMeta> Fingerprint(const std::string& root, const std::string& id);

// Writes dist/manifest.json: the source manifest as it reads now, plus `meta`.
sys::Status WriteOutputManifest(const std::string& root, const manifest::BuildMeta& meta);

}  // namespace norvane::dist
