#!/usr/bin/env bash
# Checks the folder of a Linux platform package: it must hold one file, the
# static executable `norvane`, with no program interpreter (PT_INTERP) and
# no NEEDED entry, so that it runs on any Linux of its CPU whatever C
# library, loader or shared libraries the machine has, or none. Prints its
# size and the kernel version its C library asks for.
#
#   scripts/check-elf.sh <dir>
set -euo pipefail

dir=${1:?usage: scripts/check-elf.sh <dir>}
exe=$dir/norvane
failed=0
fail() { echo "check-elf.sh: $*" >&2; failed=1; }

while IFS= read -r -d '' f; do
  [[ $f == "$exe" ]] || fail "$(basename "$f") is beside the executable: the package holds norvane alone"
done < <(find "$dir" -mindepth 1 -print0 | sort -z)
[[ -f $exe ]] || { echo "check-elf.sh: no executable $exe" >&2; exit 1; }
[[ $(head -c 4 "$exe" | od -An -c | tr -d ' ') == '177ELF' ]] || { echo "check-elf.sh: $exe is not an ELF file" >&2; exit 1; }

if readelf -lW "$exe" | grep -q 'INTERP'; then
  fail "norvane has a program interpreter: $(readelf -lW "$exe" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')"
fi
while read -r lib; do
  fail "norvane needs the shared library $lib"
done < <(readelf -dW "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
# The ABI note of glibc's start files names the oldest kernel it runs on.
kernel=$(readelf -nW "$exe" | sed -n 's/.*OS: Linux, ABI: \([0-9.]*\).*/\1/p' | head -1)
size=$(stat -c %s "$exe")
printf 'norvane  %.1f MiB  static, no interpreter, no NEEDED; kernel %s or newer\n' \
  "$(awk "BEGIN { print $size / 1048576 }")" "${kernel:-(no ABI note)}"
exit "$failed"
