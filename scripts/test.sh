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

step "linux-arm64: cross build, then unit and CLI tests under qemu-user"
arm64_start=$SECONDS
arm64_build=$PWD/build-native-linux-arm64
NORVANE_NATIVE_BUILD_DIR=$arm64_build scripts/build-native.sh linux-arm64 "$arm64_build/out" --tests
echo "arm64 build: $((SECONDS - arm64_start)) s"
arm64_tests=$SECONDS
# Through binfmt_misc (scripts/setup.sh registers qemu-user), as a user's
# machine would run it; the unit tests find the on-demand library beside them.
run_ctest "$arm64_build" ctest -R '^unit$'
# The shipped folder's executable: every command family that needs no real
# toolchain (build and run with the shims), the archive writer and the
# on-demand library found through a link.
c=tests/cli
arm64_cli=(
  $c/test_shell.py::test_version $c/test_validate.py
  $c/test_scaffold.py::test_scaffold_creates_the_project $c/test_scaffold.py::test_scaffolded_project_validates
  $c/test_build.py::test_node_build_end_to_end $c/test_build.py::test_hook_lines_and_order
  $c/test_run.py::test_installs_dist_with_identical_bytes $c/test_run.py::test_reinstall_overwrites_and_keeps_other_files
  $c/test_publish.py::test_dry_run_lists_the_archive_without_login
  $c/test_publish.py::test_dry_run_through_a_symlinked_executable $c/test_publish.py::test_archive_holds_what_tar_lists
)
NORVANE_BIN=$arm64_build/out/norvane NORVANE_SOURCE_DIR=$PWD /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  "${arm64_cli[@]}" 2>&1 | tee "$log"
passed=$((passed + 1))  # the CLI suite on arm64
echo "arm64 tests: $((SECONDS - arm64_tests)) s"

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
