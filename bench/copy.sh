#!/usr/bin/env bash
# Install copy: `norvane run` of a ~20 MB dist/ tree with hundreds of files
# against `cp -a` of the same tree, interleaved in one run: into an empty
# spaces folder against `cp -a` into an empty folder, and over an earlier
# install of the same tree (what dev mode does on every rebuild, and which
# removes the earlier one) against `rm -rf` of an earlier copy, then `cp -a`.
# Prints the median of each and the ratios (target for both: at most 1.1).
# Exits with 1 when one is missed.
#   usage: bench/copy.sh [--quick] [path/to/norvane] [rounds]
# --quick: one round of a 40-file tree (CI runs it so that the script keeps working).
set -euo pipefail

quick=0
if [[ ${1:-} == --quick ]]; then
  quick=1
  shift
fi
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-${NORVANE_BIN:-$here/build/norvane}}")
rounds=${2:-21}
files=400
((quick)) && rounds=1 files=40
[[ -x $bin ]] || { echo "no executable at $bin (build first or pass its path)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
proj=$work/proj
mkdir -p "$proj/dist"
printf '{"id":"bench","name":"Bench","version":"0.1.0"}\n' > "$proj/space.manifest.json"

# One 4 MB bundle, and 400 files of 4-80 KB in nested folders (~16 MB more).
head -c $((4 << 20)) /dev/urandom > "$proj/dist/space-bench.iife.js"
for i in $(seq 1 "$files"); do
  d="$proj/dist/assets/g$((i % 8))/s$((i % 5))"
  mkdir -p "$d"
  head -c $(( (i % 20 + 1) * 4096 )) /dev/urandom > "$d/chunk-$i.js"
done
mkdir -p "$proj/dist/brain/skills" "$proj/dist/empty/inner"
for i in $(seq 1 20); do head -c 2048 /dev/urandom > "$proj/dist/brain/skills/s$i.brain"; done
total=$(du -sb "$proj/dist" | cut -f1)
count=$(find "$proj/dist" -type f | wc -l)

# Each side starts from a synced disk, so that neither pays for the other's
# write-back.
now() { date +%s%N; }
run_ours() {
  rm -rf "$work/home"; mkdir -p "$work/home"
  [[ ${1:-} == again ]] && HOME=$work/home "$bin" run >/dev/null
  sync
  local t0 t1
  t0=$(now)
  HOME=$work/home "$bin" run >/dev/null
  t1=$(now)
  echo $(( (t1 - t0) / 1000 ))
}
run_cp() {
  rm -rf "$work/cp"; mkdir -p "$work/cp"
  [[ ${1:-} == again ]] && cp -a "$proj/dist" "$work/cp/bench"
  sync
  local t0 t1
  t0=$(now)
  # Over an earlier copy, the way a reinstall must: the old one goes first.
  [[ ${1:-} == again ]] && rm -rf "$work/cp/bench"
  cp -a "$proj/dist" "$work/cp/bench"
  t1=$(now)
  echo $(( (t1 - t0) / 1000 ))
}

cd "$proj"
# Warm the page cache and check that the copy is complete.
run_ours >/dev/null; run_cp >/dev/null
diff -r "$proj/dist" "$work/home/.norvane/spaces/bench" >/dev/null || { echo "installed copy differs" >&2; exit 1; }

ours=(); again=(); base=(); base_again=()
for _ in $(seq 1 "$rounds"); do
  ours+=("$(run_ours)")
  base+=("$(run_cp)")
  again+=("$(run_ours again)")
  base_again+=("$(run_cp again)")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
m_ours=$(median "${ours[@]}")
m_again=$(median "${again[@]}")
m_base=$(median "${base[@]}")
m_base_again=$(median "${base_again[@]}")
awk -v o="$m_ours" -v a="$m_again" -v b="$m_base" -v ba="$m_base_again" -v n="$rounds" -v bytes="$total" -v files="$count" \
    -v check=$(( !quick )) 'BEGIN {
  printf "tree: %d files, %.1f MB; %d rounds\n", files, bytes / 1e6, n
  printf "norvane run:                 median %.1f ms\n", o / 1000
  printf "norvane run over an earlier: median %.1f ms\n", a / 1000
  printf "cp -a:                       median %.1f ms\n", b / 1000
  printf "rm -rf, then cp -a:          median %.1f ms (an earlier copy replaced)\n", ba / 1000
  printf "ratio run/cp: %.2f (target <= 1.10)\n", o / b
  printf "ratio run over an earlier/(rm -rf, then cp -a): %.2f (target <= 1.10)\n", a / ba
  if (check && (o / b > 1.1 || a / ba > 1.1)) { print "target missed" > "/dev/stderr"; exit 1 }
}'
