#!/usr/bin/env bash
# The main job end to end: build norvane if needed, scaffold a demo space,
# build it with the real npm and Vite toolchain and install it into
# $HOME/.norvane/spaces/demo-space/.
#
# Usage: scripts/demo.sh [target-folder]
#   target-folder  where the project is created (default: a new temp folder)
# The space is installed under $HOME; run as `HOME=/some/dir scripts/demo.sh`
# to keep it away from your own spaces folder. NORVANE_BUILD_DIR names the
# build folder (default: build).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${NORVANE_BUILD_DIR:-$repo/build}
[[ $build_dir == /* ]] || build_dir=$repo/$build_dir
space=demo-space

step() { printf '\n=== %s ===\n' "$*"; }

for tool in cmake ninja node npm; do
  if ! command -v "$tool" >/dev/null; then
    echo "demo: $tool is missing — run scripts/setup.sh first" >&2
    exit 1
  fi
done

target=${1:-}
if [[ -z $target ]]; then
  target=$(mktemp -d "${TMPDIR:-/tmp}/norvane-demo.XXXXXX")
fi
mkdir -p "$target"
target=$(cd "$target" && pwd)
if [[ -e $target/$space ]]; then
  echo "demo: $target/$space already exists — pass another target folder" >&2
  exit 1
fi

step "building norvane in $build_dir"
if [[ ! -f $build_dir/build.ninja ]]; then
  cmake -S "$repo" -B "$build_dir" -G Ninja
fi
ninja -C "$build_dir" norvane
norvane=$build_dir/norvane
"$norvane" version

# The tool's npm package and the host's sdk (a stand-in: the real one is not
# on the public registry) are installed from packed tarballs. Each pack gets
# a new file name: npm would install stale contents from a reused one.
step "packing @norvane-space/cli and @norvane-space/sdk"
packs=$target/packs
mkdir -p "$packs"
stamp=$(date +%s%N)
pack() {  # package folder → path of the packed tarball
  local name
  name=$(cd "$packs" && npm pack --silent "$1" | tail -n 1)
  mv "$packs/$name" "$packs/${name%.tgz}-$stamp.tgz"
  echo "$packs/${name%.tgz}-$stamp.tgz"
}
cli_tgz=$(pack "$repo/npm/cli")
sdk_tgz=$(pack "$repo/tests/fixtures/sdk")
echo "$cli_tgz"
echo "$sdk_tgz"

step "scaffolding $space in $target"
cd "$target"
"$norvane" scaffold "$space"
cd "$space"
node -e '
const fs = require("fs");
const [cli, sdk] = process.argv.slice(1);
const pkg = JSON.parse(fs.readFileSync("package.json", "utf8"));
pkg.devDependencies["@norvane-space/cli"] = "file:" + cli;
pkg.devDependencies["@norvane-space/sdk"] = "file:" + sdk;
fs.writeFileSync("package.json.tmp", JSON.stringify(pkg, null, 2) + "\n");
fs.renameSync("package.json.tmp", "package.json");
' "$cli_tgz" "$sdk_tgz"

step "validating"
"$norvane" validate

step "building (npm install, Vite)"
"$norvane" build

step "installing into $HOME/.norvane/spaces"
"$norvane" run

installed=$HOME/.norvane/spaces/$space
for file in "space-$space.iife.js" manifest.json; do
  if [[ ! -f $installed/$file ]]; then
    echo "demo: $installed/$file is missing after the install" >&2
    exit 1
  fi
done

step "done"
echo "project:   $target/$space"
echo "installed: $installed"
