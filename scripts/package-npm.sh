#!/usr/bin/env bash
# Packs the npm packages of the tool, all with the project's version (the one
# in project() of CMakeLists.txt):
#
#   @norvane-space/cli              JavaScript only: the Vite configuration, the
#                                   launcher behind `bin` and its install step,
#                                   with one optional dependency per platform
#   @norvane-space/cli-<platform>   the native executable alone, in bin/, for
#                                   one OS and CPU: `norvane`, static, on Linux,
#                                   `norvane.exe` on Windows
#
#   scripts/package-npm.sh [--platforms linux-x64[,linux-arm64,win32-x64]] [--out DIR]
#                          [--native PLATFORM=DIR]...
#
#   --platforms LIST  platform packages to make (default: linux-x64); the
#                     native files of each come from
#                     scripts/build-native.sh <platform> <folder>
#   --out DIR         folder for the tarballs and the package folders they
#                     were packed from (default: build-release)
#   --native P=DIR    take platform P's executable from an existing build in
#                     DIR (the static norvane of scripts/build-native.sh, or
#                     norvane.exe for win32-x64, stripped here) instead of
#                     building it (tests, benchmarks)
#
# Every package is laid out in a copy of its folder under npm/, inside the out
# folder, so that the source tree never holds a native build. The last lines
# printed are the tarballs' paths, the main package's first.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out_dir=$root/build-release
platforms=linux-x64
declare -A native_from=()
fail() { echo "package-npm.sh: $*" >&2; exit 1; }
while [[ $# -gt 0 ]]; do
  case $1 in
    --platforms) platforms=$2; shift 2 ;;
    --out) out_dir=$(realpath -m "$2"); shift 2 ;;
    --native) [[ $2 == *=* ]] || fail "--native takes PLATFORM=DIR"
      native_from[${2%%=*}]=$(realpath -m "${2#*=}"); shift 2 ;;
    *) echo "package-npm.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
IFS=, read -r -a platform_list <<<"$platforms"
for p in "${platform_list[@]}"; do
  [[ -d $root/npm/cli-$p ]] || fail "no package folder npm/cli-$p for platform $p"
done

version=$(sed -n 's/^project(norvane VERSION \([0-9][0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
[[ -n $version ]] || fail "no project version found in CMakeLists.txt"
mkdir -p "$out_dir"

# A fresh copy of npm/<name> in the out folder, with the project's version
# everywhere: its own, and that of the platform packages it depends on.
copy_package() {
  local dir=$out_dir/npm-$1
  rm -rf "$dir"
  mkdir -p "$dir"
  cp -a "$root/npm/$1/." "$dir/"
  node -e '
    const fs = require("fs");
    const [file, version] = process.argv.slice(1);
    const pkg = JSON.parse(fs.readFileSync(file, "utf8"));
    pkg.version = version;
    for (const name of Object.keys(pkg.optionalDependencies || {})) pkg.optionalDependencies[name] = version;
    fs.writeFileSync(file, JSON.stringify(pkg, null, 2) + "\n");
  ' "$dir/package.json" "$version"
  echo "$dir"
}

tarballs=()
pack() {
  local packed
  packed=$(cd "$1" && npm pack --json --pack-destination "$out_dir" 2>/dev/null)
  node -e '
    const [info] = JSON.parse(process.argv[1]);
    const mib = (n) => (n < 1048576 ? (n / 1024).toFixed(1) + " KiB" : (n / 1048576).toFixed(1) + " MiB");
    console.log(`${info.id}: ${mib(info.size)} packed, ${mib(info.unpackedSize)} unpacked, ${info.entryCount} files`);
  ' "$packed"
  tarballs+=("$out_dir/$(node -e 'console.log(JSON.parse(process.argv[1])[0].filename)' "$packed")")
}

main_dir=$(copy_package cli)
pack "$main_dir"

for p in "${platform_list[@]}"; do
  dir=$(copy_package "cli-$p")
  rm -rf "${dir:?}/bin"
  # One executable with every library inside.
  exe=norvane
  [[ $p == win32-* ]] && exe=norvane.exe
  if [[ -n ${native_from[$p]:-} ]]; then
    mkdir -p "$dir/bin"
    install -m 0755 "${native_from[$p]}/$exe" "$dir/bin/$exe"
    # The cross toolchain's strip for another CPU or system, where there is one.
    strip="strip"
    [[ $p == linux-arm64 ]] && command -v aarch64-linux-gnu-strip >/dev/null && strip=aarch64-linux-gnu-strip
    [[ $p == win32-x64 ]] && strip=x86_64-w64-mingw32-strip
    "$strip" --strip-unneeded "$dir/bin/$exe"
    # A Linux package holds the static executable alone.
    if [[ $p == linux-* ]]; then
      "$root/scripts/check-elf.sh" "$dir/bin" >/dev/null || fail "$p: not a static executable alone"
    fi
  else
    "$root/scripts/build-native.sh" "$p" "$dir/bin"
  fi
  [[ -x $dir/bin/$exe ]] || fail "no executable $exe for $p"
  pack "$dir"
  # What npm unpacks per platform stays small.
  unpacked=$(du -sb --apparent-size "$dir" | cut -f1)
  ((unpacked <= 10 * 1048576)) || fail "$p's package unpacks to $unpacked bytes, above 10 MiB"
done

printf '%s\n' "${tarballs[@]}"
