#!/usr/bin/env bash
# Fuzzes the manifest readers and writers for a bounded time.
#   scripts/fuzz.sh [seconds]   (default 60)
# Builds with clang, libFuzzer, ASan and UBSan in build-fuzz/, runs over a
# copy of tests/fixtures/fuzz-corpus and exits non-zero on a finding (the
# crashing input is left in build-fuzz/findings/).
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${NORVANE_FUZZ_BUILD:-$root/build-fuzz}"

CXX="${CXX:-clang++}"
if ! command -v "$CXX" >/dev/null; then
  echo "fuzz.sh: $CXX not found (install clang)" >&2
  exit 1
fi

# A tree already configured for fuzzing (the test script's ASan tree) is
# used as it is.
if ! grep -qx 'NORVANE_FUZZ:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DNORVANE_FUZZ=ON -DNORVANE_SANITIZE=address,undefined >/dev/null
fi
cmake --build "$build" --target manifest_fuzz

corpus="$(mktemp -d)"
trap 'rm -rf "$corpus"' EXIT
cp -r "$root/tests/fixtures/fuzz-corpus/." "$corpus/"
mkdir -p "$build/findings"

# A few large seeds would slow every run down; cap input size instead.
"$build/manifest_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=4096 \
  -print_final_stats=1 -artifact_prefix="$build/findings/" "$corpus"
