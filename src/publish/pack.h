// The source packer: the project files a portal build needs, as a gzip
// compressed POSIX tar in a private temporary file.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sys/fs.h"

namespace norvane::publish {

// Files taken from the project root, in this order.
inline constexpr std::array<std::string_view, 7> allowedRootFiles = {
    "space.manifest.json", "package.json", "tsconfig.json", "vite.config.ts",
    "vite.config.js",      "types.ts",     "index.ts"};

// Folders of the project root packed with their content, in this order.
inline constexpr std::array<std::string_view, 10> allowedDirs = {
    "pages", "components", "composables", "engine", "brain", "utils", "types", "src", "public", "tests"};

// Name endings that keep a file of the allowed folders out (case matters).
inline constexpr std::array<std::string_view, 4> blockedExtensions = {".env", ".log", ".lock", ".lockb"};

// The most the packed files may add up to: 50 MiB, uncompressed.
inline constexpr int64_t kMaxSourceSize = int64_t{50} << 20;

// One file the packer takes, opened under the link policy: a link is
// followed only to a regular file inside the project.
struct SourceFile {
  std::string name;   // archive name: relative to the root, "/" between parts
  bool root = false;  // one of allowedRootFiles (never refused for the limit)
  sys::Fd fd;         // open for reading
  int64_t size = 0;
  sys::FileMode perm = 0;  // permission bits (the archive keeps only whether one is an execute bit)
  time_t mtime = 0;   // whole seconds
};

// Called for every file in archive order; an error stops the walk.
using TakeFile = std::function<base::Status(SourceFile& file)>;

// The packer's one walk: the root files of allowedRootFiles that exist, then
// the allowed folders through sys::WalkTree, each in lexical order with every
// sub-folder's content right after it, leaving out hidden entries, node_modules/ and dist/ folders
// and blocked endings. Never follows a link into a folder; a link to a folder
// inside the project is left out. A link to a file is taken only when that
// file's own place in the project is taken too; else "<link> is a link to
// <target>, which is not packed". Two names equal in NFC stop the walk with
// "<first> and <second> are the same name in Unicode normal form (NFC)". A
// link leading outside the project, a
// FIFO, socket or device stops the walk with an error naming it; so does a
// root file that cannot be opened ("failed to add <name>: ..."), and a
// folder that cannot be listed or whose entries cannot be examined ("open
// <path>: ...", "lstat <path>: ..."). Entries that vanish meanwhile are
// passed over.
base::Status WalkSource(const std::string& root, const TakeFile& take);

// Called with each file after it is measured and before its bytes are read;
// tests change the file there.
using BeforeCopy = std::function<void(const SourceFile& file)>;

// Packs the project at `root` into a new 0600 file
// $TMPDIR/space-source-<digits>.tar.gz and returns its path; the caller
// deletes it. Errors: "failed to create temp file: ...", "failed to add
// <name>: ...", "source exceeds maximum size of 50MB", the walk's and the
// writer's errors, "<name> changed size while it was packed (<n> bytes, now
// <m>)"; no archive is left behind on any of them.
base::Result<std::string> PackSource(const std::string& root, const BeforeCopy& before_copy = {});

// Whether adding a file of `size` to the running `total` passes the limit;
// `total` is updated either way. Root files always pass.
bool WithinLimit(int64_t& total, const SourceFile& file);

// The error of a project over the limit.
base::Error LimitError();

}  // namespace norvane::publish
