#!/usr/bin/env bash
# Build time: `norvane build` against `npx vite build` alone on the same
# installed project, interleaved in one run. The tool adds the entry module,
# runtime detection, the brain copy, the fingerprint and the output manifest
# around Vite, but starts the project's own Vite straight through node,
# without npx's start-up. Prints both medians and their ratio; target: the
# tool's median at most 0.8 times Vite's through npx. Exits with 1 when the
# target is missed.
#   usage: bench/build.sh [path/to/norvane] [project folder] [rounds]
# Without a project folder, tests/fixtures/space-basic is copied and installed
# with the tool's npm package and the sdk stand-in packed as tarballs.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-${NORVANE_BIN:-$here/build/norvane}}")
proj=${2:-}
rounds=${3:-11}
[[ -x $bin ]] || { echo "no executable at $bin (build first or pass its path)" >&2; exit 1; }
command -v npx >/dev/null || { echo "npx is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [[ -z $proj ]]; then
  proj=$work/proj
  cp -a "$here/tests/fixtures/space-basic" "$proj"
  PYTHONPATH="$here/tests/support/host" python3 -c '
import sys, harness
proj, packs = sys.argv[1], sys.argv[2]
harness.point_vendor_packages(proj, {
    "@norvane-space/cli": harness.pack(harness.CLI_PACKAGE, packs),
    "@norvane-space/sdk": harness.pack(harness.SDK_PACKAGE, packs),
})' "$proj" "$work/packs"
  echo "installing the fixture project's dependencies..." >&2
  (cd "$proj" && npm install --prefer-offline --no-audit --no-fund --loglevel=error >/dev/null)
fi
[[ -d $proj/node_modules ]] || { echo "$proj has no node_modules: install it first" >&2; exit 1; }

now() { date +%s%N; }
run_ours() {
  local t0 t1
  t0=$(now)
  "$bin" build >/dev/null 2>&1 </dev/null
  t1=$(now)
  echo $(( (t1 - t0) / 1000 ))
}
run_vite() {
  local t0 t1
  t0=$(now)
  npx vite build >/dev/null 2>&1 </dev/null
  t1=$(now)
  echo $(( (t1 - t0) / 1000 ))
}

cd "$proj"
# Warm-up, and a check that the tool's build really succeeds here.
"$bin" build </dev/null >"$work/first.log" 2>&1 || { cat "$work/first.log" >&2; exit 1; }
run_vite >/dev/null

ours=(); base=()
for i in $(seq 1 "$rounds"); do
  # Alternate which side goes first so that neither always runs on a warmer cache.
  if (( i % 2 )); then ours+=("$(run_ours)"); base+=("$(run_vite)")
  else base+=("$(run_vite)"); ours+=("$(run_ours)"); fi
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
minimum() { printf '%s\n' "$@" | sort -n | head -1; }
# Vite's wall time swings with whatever else the machine is doing; the best
# round of each side shows the tool's own cost with the least of that noise.
target=0.8
awk -v o="$(median "${ours[@]}")" -v b="$(median "${base[@]}")" -v lo="$(minimum "${ours[@]}")" \
    -v lb="$(minimum "${base[@]}")" -v n="$rounds" -v t="$target" 'BEGIN {
  printf "%d rounds\n", n
  printf "norvane build:  median %.0f ms, best %.0f ms\n", o / 1000, lo / 1000
  printf "npx vite build: median %.0f ms, best %.0f ms\n", b / 1000, lb / 1000
  printf "median ratio build/vite: %.3f (target <= %.2f)\n", o / b, t
  printf "best ratio build/vite:   %.3f\n", lo / lb
  if (o / b > t) { print "target missed" > "/dev/stderr"; exit 1 }
}'
