#!/usr/bin/env bash
# Build time: `norvane build` against Vite alone on the same installed
# project, interleaved in one run: against `npx vite build`, and against the
# project's own Vite started directly (`node node_modules/vite/bin/vite.js
# build`), the floor. The tool adds the entry module, runtime detection, the
# brain copy, the fingerprint and the output manifest around Vite, and starts
# the project's own Vite straight through node, without npx's start-up.
# Prints the medians and their ratios; targets: the tool's median at most 0.8
# times Vite's through npx and at most 1.03 times the direct start. Exits
# with 1 when a target is missed.
#   usage: bench/build.sh [--quick] [path/to/norvane] [project folder] [rounds]
# --quick: one round and no target check (CI runs it so that the script keeps working).
# Without a project folder, tests/fixtures/space-basic is copied and installed
# with the tool's npm package and the sdk stand-in packed as tarballs.
set -euo pipefail

quick=0
if [[ ${1:-} == --quick ]]; then
  quick=1
  shift
fi
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-${NORVANE_BIN:-$here/build/norvane}}")
proj=${2:-}
rounds=${3:-15}
((quick)) && rounds=1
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
run_direct() {
  local t0 t1
  t0=$(now)
  node node_modules/vite/bin/vite.js build >/dev/null 2>&1 </dev/null
  t1=$(now)
  echo $(( (t1 - t0) / 1000 ))
}

cd "$proj"
# Warm-up, and a check that the tool's build really succeeds here.
"$bin" build </dev/null >"$work/first.log" 2>&1 || { cat "$work/first.log" >&2; exit 1; }
run_vite >/dev/null
run_direct >/dev/null

ours=(); base=(); direct=()
for i in $(seq 1 "$rounds"); do
  # Rotate which side goes first so that none always runs on a warmer cache.
  case $(( i % 3 )) in
    1) ours+=("$(run_ours)"); direct+=("$(run_direct)"); base+=("$(run_vite)") ;;
    2) direct+=("$(run_direct)"); base+=("$(run_vite)"); ours+=("$(run_ours)") ;;
    0) base+=("$(run_vite)"); ours+=("$(run_ours)"); direct+=("$(run_direct)") ;;
  esac
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
minimum() { printf '%s\n' "$@" | sort -n | head -1; }
# Vite's wall time swings with whatever else the machine is doing; the best
# round of each side shows the tool's own cost with the least of that noise.
awk -v o="$(median "${ours[@]}")" -v b="$(median "${base[@]}")" -v d="$(median "${direct[@]}")" \
    -v lo="$(minimum "${ours[@]}")" -v lb="$(minimum "${base[@]}")" -v ld="$(minimum "${direct[@]}")" \
    -v n="$rounds" -v check=$(( !quick )) 'BEGIN {
  printf "%d rounds\n", n
  printf "norvane build:        median %.0f ms, best %.0f ms\n", o / 1000, lo / 1000
  printf "npx vite build:       median %.0f ms, best %.0f ms\n", b / 1000, lb / 1000
  printf "node .../vite.js build: median %.0f ms, best %.0f ms\n", d / 1000, ld / 1000
  printf "median ratio build/npx vite:    %.3f (target <= 0.80)\n", o / b
  printf "median ratio build/direct vite: %.3f (target <= 1.03)\n", o / d
  printf "best ratio build/npx vite:      %.3f\n", lo / lb
  printf "best ratio build/direct vite:   %.3f\n", lo / ld
  if (check && (o / b > 0.8 || o / d > 1.03)) { print "target missed" > "/dev/stderr"; exit 1 }
}'
