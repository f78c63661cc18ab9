#!/usr/bin/env bash
# Checks every ELF file in a folder for what it needs from the user's
# machine: no symbol version above GLIBC_2.34 and no library beyond the C
# library (libc, libm, the loader) and the C++ runtime (libstdc++,
# libgcc_s). Prints each file's size and highest versions, then the totals.
#
#   scripts/check-elf.sh <dir> [glibc floor, default 2.34]
set -euo pipefail

dir=${1:?usage: scripts/check-elf.sh <dir> [glibc version]}
floor=${2:-2.34}
allowed='^(libc\.so\.6|libm\.so\.6|libstdc\+\+\.so\.6|libgcc_s\.so\.1|ld-linux-[a-z0-9_-]+\.so\.[0-9]+)$'

# The newest of the versions named <prefix>_x.y... in the input.
newest() { grep -o "Name: $1_[0-9][0-9.]*" | sed 's/^Name: //' | sort -uV | tail -1; }

failed=0
files=0
bytes=0
all_needs=
while IFS= read -r -d '' f; do
  [[ $(head -c 4 "$f" | od -An -c | tr -d ' ') == '177ELF' ]] || continue
  files=$((files + 1))
  size=$(stat -c %s "$f")
  bytes=$((bytes + size))
  needs=$(readelf -W --version-info "$f" | sed -n '/Version needs section/,$p')
  all_needs+=$needs$'\n'
  glibc=$(newest GLIBC <<<"$needs")
  printf '%-24s %8.1f KiB  %-12s %-16s %s\n' "$(basename "$f")" "$(awk "BEGIN { print $size / 1024 }")" \
    "${glibc:-no GLIBC}" "$(newest GLIBCXX <<<"$needs")" "$(newest CXXABI <<<"$needs")"
  if [[ -n $glibc && $(printf '%s\n%s\n' "GLIBC_$floor" "$glibc" | sort -V | tail -1) != "GLIBC_$floor" ]]; then
    echo "check-elf.sh: $(basename "$f") needs $glibc, above GLIBC_$floor:" >&2
    grep -o "Name: GLIBC_[0-9.]*" <<<"$needs" | sort -uV >&2
    failed=1
  fi
  while read -r lib; do
    if [[ ! $lib =~ $allowed ]]; then
      echo "check-elf.sh: $(basename "$f") needs $lib, which is not part of the C or C++ runtime" >&2
      failed=1
    fi
  done < <(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
done < <(find "$dir" -type f -print0 | sort -z)

if ((files == 0)); then
  echo "check-elf.sh: no ELF file in $dir" >&2
  exit 1
fi
printf '%d ELF files, %.1f MiB; highest needs: %s %s %s %s\n' "$files" "$(awk "BEGIN { print $bytes / 1048576 }")" \
  "$(newest GLIBC <<<"$all_needs")" "$(newest GLIBCXX <<<"$all_needs")" "$(newest CXXABI <<<"$all_needs")" \
  "$(newest GCC <<<"$all_needs")"
exit "$failed"
