#!/usr/bin/env bash
# Builds norvane and runs every test: the normal build with warnings as
# errors (unit, CLI and end-to-end tests), an ASan+UBSan build and a TSan
# build of the unit and CLI tests, the fuzzer for a bounded time, and the
# demo job. Usage: scripts/test.sh [--quick]   (--quick: normal build only)
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[[ ${1:-} == --quick ]] && quick=1

scripts/setup.sh

jobs=$(nproc)
configure_and_build() {  # dir, extra cmake args...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DNORVANE_WERROR=ON "$@" >/dev/null
  ninja -C "$dir" -j "$jobs"
}

step() { printf '\n=== %s ===\n' "$*"; }

# ctest in a build folder; adds its suites to the totals printed at the end.
passed=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT
run_ctest() {  # dir, ctest args...
  local dir=$1
  shift
  (cd "$dir" && "$@" --output-on-failure) | tee "$log"
  passed=$((passed + $(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$log")))
}

step "build"
configure_and_build build
step "unit, cli and e2e tests"
run_ctest build ctest

if ((quick)); then
  printf '\nsuites: %d passed, 0 failed\n' "$passed"
  exit 0
fi

step "ASan+UBSan: unit and cli tests"
configure_and_build build-asan -DNORVANE_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
run_ctest build-asan env ASAN_OPTIONS=detect_leaks=1 ctest -L 'unit|cli'

step "TSan: unit and cli tests"
configure_and_build build-tsan -DNORVANE_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
# TSan cannot map its shadow memory with the kernel's largest address randomisation.
run_ctest build-tsan setarch "$(uname -m)" -R env TSAN_OPTIONS=halt_on_error=1 ctest -L 'unit|cli'

if [[ -x scripts/fuzz.sh ]]; then
  step "fuzzing the manifest readers"
  scripts/fuzz.sh 60
fi

if [[ -x scripts/demo.sh ]]; then
  step "demo: scaffold, build and install a space"
  demo_home=$(mktemp -d)
  HOME=$demo_home scripts/demo.sh "$demo_home/work"
fi

printf '\nsuites: %d passed, 0 failed\n' "$passed"
