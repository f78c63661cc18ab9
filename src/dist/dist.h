// What a build leaves in dist/ besides Vite's bundle: the encoded copy of the
// brain documents and the output manifest with the bundle's fingerprint.
// Build writes them once after Vite; dev mode keeps them current while Vite
// rebuilds (PrepareDist), so that both install the same files.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "json/value.h"
#include "manifest/manifest.h"

namespace norvane::dist {

// The host interface version every output manifest names.
inline constexpr const char* kHostAPIVersion = "0.2.0";

// Copies brain/ under `root` into dist/brain, every .md document encoded; does
// nothing when brain/ is not a folder. Error: "failed to copy brain files: ...".
base::Status CopyBrain(const std::string& root);

// The build block for the bundle of the space `id` as it is now, built at the
// current time. Error: "bundle not found at <path>: ...".
base::Result<manifest::BuildMeta> Fingerprint(const std::string& root, const std::string& id);

// Writes dist/manifest.json: the source manifest as it reads now, plus `meta`.
base::Status WriteOutputManifest(const std::string& root, const manifest::BuildMeta& meta);

// Writes `text` to `path` (inside `dir`) unless the file holds it already:
// what dev mode writes into dist/ causes dist events of its own, and an
// unchanged file must not start another round. Written atomically.
base::Status WriteIfChanged(const std::string& dir, const std::string& path, const std::string& text);

// Takes the build time of the output manifest `old` into `meta` when `old`
// names the same bundle (checksum and size): the bundle was not built again.
void KeepBuildTime(std::string_view old, manifest::BuildMeta& meta);

// When PrepareDist copies brain/ again.
enum class BrainCopy {
  kIfMissing,  // only when dist/brain is gone (Vite emptied dist/)
  kAlways,     // the brain documents changed
};

// Makes dist/ under `root` hold what a build leaves there for the space `id`
// (the brain copy as `brain` says; dist/manifest.json with the fingerprint of
// the bundle as it is now) and dist/space.manifest.json with the same
// content, from the manifest `raw` as it reads now. Before Vite's first
// bundle there is no fingerprint and neither manifest is written. An
// unchanged bundle keeps the build time already written, so that a save that
// changes nothing writes nothing. Fails when a file cannot be written.
base::Status PrepareDist(const std::string& root, const std::string& id, BrainCopy brain, json::Object raw);

}  // namespace norvane::dist
