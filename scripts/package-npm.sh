#!/usr/bin/env bash
# Packs the npm package @norvane-space/cli with the native tool inside:
# a release build of `norvane` and libnorvane-heavy.so, laid into the
# package's native/linux-x64/ (where bin/norvane.js looks first) together with
# every library the on-demand library needs that is not part of the C or C++
# runtime.
#
#   scripts/package-npm.sh [--build-dir DIR] [--out DIR] [--prebuilt DIR]
#
#   --build-dir DIR  folder of the release build (default: build-release)
#   --out DIR        folder for the tarball and the package folder it was
#                    packed from, npm-cli/ (default: the build folder)
#   --prebuilt DIR   take norvane and libnorvane-heavy.so from an existing
#                    build in DIR instead of making the release build (tests)
#
# The package is laid out in a copy of npm/cli, so that the source tree never
# holds a native build that a later pack of npm/cli would pick up. Its version
# is the project's version in CMakeLists.txt. The last line printed is the
# tarball's path.
#
# What the user's machine must have: Linux x64 with the GNU C library and the
# C++ runtime of gcc 12 or newer (the versions needed are printed below; both
# are there on Debian 12 and Ubuntu 22.04). libcurl, OpenSSL, libmicrohttpd
# and their own dependencies are shipped beside the executable and found
# through the on-demand library's DT_RPATH ($ORIGIN), which also covers the
# dependencies of those libraries.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$root/build-release
out_dir=
prebuilt=
while [[ $# -gt 0 ]]; do
  case $1 in
    --build-dir) build_dir=$(realpath -m "$2"); shift 2 ;;
    --out) out_dir=$(realpath -m "$2"); shift 2 ;;
    --prebuilt) prebuilt=$(realpath -m "$2"); shift 2 ;;
    *) echo "package-npm.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
out_dir=${out_dir:-$build_dir}

version=$(sed -n 's/^project(norvane VERSION \([0-9][0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
if [[ -z $version ]]; then
  echo "package-npm.sh: no project version found in CMakeLists.txt" >&2
  exit 1
fi

# 1. The release build (or the files of an existing one).
if [[ -n $prebuilt ]]; then
  from=$prebuilt
else
  NORVANE_NATIVE_BUILD_DIR=$build_dir "$root/scripts/build-native.sh" linux-x64 "$build_dir/native-linux-x64"
  from=$build_dir/native-linux-x64
fi

# 2. A copy of the package, with the native files where the launcher looks.
package_dir=$out_dir/npm-cli
rm -rf "$package_dir"
mkdir -p "$package_dir"
cp -a "$root/npm/cli/." "$package_dir/"
rm -rf "$package_dir/native"
native=$package_dir/native/linux-x64
mkdir -p "$native"
install -m 0755 "$from/norvane" "$native/norvane"
install -m 0644 "$from/libnorvane-heavy.so" "$native/libnorvane-heavy.so"

# The C library's own parts always come from the user's machine: they must
# match its loader and kernel. So does the C++ runtime, which the executable
# has loaded before the on-demand library comes in.
is_system_lib() {
  case $1 in
    linux-vdso.so.* | ld-linux-x86-64.so.* | libc.so.* | libm.so.* | libpthread.so.* | libdl.so.* | \
      librt.so.* | libresolv.so.* | libutil.so.* | libanl.so.* | libnss_* | libstdc++.so.* | libgcc_s.so.*) return 0 ;;
  esac
  return 1
}

# 3. Every other library the on-demand library loads, under its soname.
while read -r name path; do
  is_system_lib "$name" && continue
  cp -L "$path" "$native/$name"
  chmod 0644 "$native/$name"
done < <(ldd "$native/libnorvane-heavy.so" | awk '$2 == "=>" && $3 ~ /^\// { print $1, $3 }')
strip --strip-unneeded "$native"/*

# 4. Checks: nothing missing, the executable needs only the C library, and
# the on-demand library finds everything else beside itself.
fail() { echo "package-npm.sh: $*" >&2; exit 1; }
for f in "$native"/*; do
  if ldd "$f" | grep -q 'not found'; then fail "$(basename "$f") has unresolved libraries"; fi
done
while read -r name; do
  is_system_lib "$name" || fail "norvane needs $name, which is not part of the C or C++ runtime"
done < <(ldd "$native/norvane" | awk '{ print $1 }' | sed 's|.*/||')
if [[ -z $prebuilt ]]; then
  while read -r name path; do
    is_system_lib "$name" || [[ $path == "$native/"* ]] || fail "libnorvane-heavy.so loads $name from $path"
  done < <(ldd "$native/libnorvane-heavy.so" | awk '$2 == "=>" && $3 ~ /^\// { print $1, $3 }')
fi
newest() { objdump -T "$native"/* 2>/dev/null | grep -o "$1_[0-9][0-9.]*" | sort -uV | tail -1; }
echo "native files need $(newest GLIBC) and $(newest GLIBCXX) or newer; shipped: $(cd "$native" && ls | tr '\n' ' ')"

# 5. Packed with the project's version.
node -e '
  const fs = require("fs");
  const file = process.argv[1];
  const pkg = JSON.parse(fs.readFileSync(file, "utf8"));
  pkg.version = process.argv[2];
  fs.writeFileSync(file, JSON.stringify(pkg, null, 2) + "\n");
' "$package_dir/package.json" "$version"
packed=$(cd "$package_dir" && npm pack --json --pack-destination "$out_dir" 2>/dev/null)
node -e '
  const [info] = JSON.parse(process.argv[1]);
  const mib = (n) => (n / 1048576).toFixed(1) + " MiB";
  console.log(`${info.id}: ${mib(info.size)} packed, ${mib(info.unpackedSize)} unpacked, ${info.entryCount} files`);
' "$packed"
echo "$out_dir/$(node -e 'console.log(JSON.parse(process.argv[1])[0].filename)' "$packed")"
