#!/usr/bin/env bash
# Builds the native files of one platform package:
#
#   scripts/build-native.sh <linux-x64|linux-arm64> <outdir>
#
# leaves in <outdir> the executable `norvane` and every file it loads beside
# it (libnorvane-heavy.so and the libraries that one needs), stripped, and
# fails when a shipped ELF file needs a glibc symbol version newer than
# GLIBC_2.34 or a system library other than the C library, libm, libstdc++
# and libgcc_s.
#
# This build covers linux-x64 on this machine: a release build with
# -DNORVANE_PORTABLE=ON in build-native-<platform>/ (NORVANE_NATIVE_BUILD_DIR
# moves it) whose on-demand library finds the libraries shipped beside it
# through its DT_RPATH ($ORIGIN).
set -euo pipefail

fail() { echo "build-native.sh: $*" >&2; exit 1; }
[[ $# -eq 2 ]] || fail "usage: build-native.sh <linux-x64|linux-arm64> <outdir>"
platform=$1
out=$(realpath -m "$2")
[[ $platform == linux-x64 ]] || fail "no build for $platform on this machine (linux-x64 only)"
[[ $(uname -m) == x86_64 ]] || fail "linux-x64 is built on an x86_64 machine"

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${NORVANE_NATIVE_BUILD_DIR:-$root/build-native-$platform}
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVANE_PORTABLE=ON \
  -DNORVANE_SANITIZE= >/dev/null
nice ninja -C "$build_dir" norvane norvane-heavy

rm -rf "$out"
mkdir -p "$out"
install -m 0755 "$build_dir/norvane" "$out/norvane"
install -m 0644 "$build_dir/libnorvane-heavy.so" "$out/libnorvane-heavy.so"

# What every Linux machine has, and must come from it: the C library's parts
# match its loader and kernel, and the C++ runtime is loaded by the executable
# before the on-demand library comes in.
is_system_lib() {
  case $1 in
    linux-vdso.so.* | ld-linux-*.so.* | libc.so.* | libm.so.* | libstdc++.so.* | libgcc_s.so.*) return 0 ;;
  esac
  return 1
}

# Every other library the on-demand library loads, under its soname.
while read -r name path; do
  is_system_lib "$name" && continue
  cp -L "$path" "$out/$name"
  chmod 0644 "$out/$name"
done < <(ldd "$out/libnorvane-heavy.so" | awk '$2 == "=>" && $3 ~ /^\// { print $1, $3 }')
strip --strip-unneeded "$out"/*

# Checks: each file's needs are shipped or part of the system's runtime, and
# no symbol version is newer than glibc 2.34.
readelf -d "$out/libnorvane-heavy.so" | grep -q 'Library rpath: \[\$ORIGIN\]' ||
  fail "libnorvane-heavy.so lacks its \$ORIGIN rpath"
for f in "$out"/*; do
  while read -r needed; do
    [[ -e $out/$needed ]] || is_system_lib "$needed" ||
      fail "$(basename "$f") needs $needed, which is neither shipped nor part of the C or C++ runtime"
  done < <(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
done
newest=$(objdump -T "$out"/* 2>/dev/null | grep -o 'GLIBC_[0-9][0-9.]*' | sort -uV | tail -1)
if [[ $(printf '%s\nGLIBC_2.34\n' "$newest" | sort -V | tail -1) != GLIBC_2.34 ]]; then
  for f in "$out"/*; do
    objdump -T "$f" | grep -q "$newest" && echo "build-native.sh: $(basename "$f") needs $newest" >&2
  done
  fail "the files need $newest, over the GLIBC_2.34 floor"
fi
echo "$platform: needs $newest at most; $(cd "$out" && ls | tr '\n' ' ')"
