#!/usr/bin/env bash
# Builds norvane and runs every test: the normal build with warnings as
# errors (unit and end-to-end tests, then every benchmark once in its quick
# mode), the linux-arm64 build under qemu-user, an ASan+UBSan build with
# clang of the unit and CLI tests that also serves the fuzzer, a TSan build
# of the unit tests and the CLI cases that start threads, the win32-x64
# build's unit and CLI tests and a Windows user's journey under Wine, and the
# demo job. Prints each stage's time at the end.
# Usage: scripts/test.sh [--quick | --wine]   (--quick: normal build only;
# --wine: the win32-x64 stages only)
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
wine_only=0
[[ ${1:-} == --quick ]] && quick=1
[[ ${1:-} == --wine ]] && wine_only=1

scripts/setup.sh

jobs=$(nproc)
# Every tree compiles through ccache, whose cache outlives the checkout (as a
# CI cache would): paths are taken relative to this checkout and the build
# folder is left out of the hash, so that a fresh clone hits the objects an
# earlier one made. A cold cache only costs time.
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/norvane/ccache}
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
configure_and_build() {  # dir, extra cmake args...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DNORVANE_WERROR=ON \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@" >/dev/null
  ninja -C "$dir" -j "$jobs"
}

# Stages and their times, printed at the end.
stage_names=()
stage_secs=()
stage_started=$SECONDS
step() {
  stage_done
  stage_names+=("$*")
  stage_started=$SECONDS
  printf '\n=== %s ===\n' "$*"
}
stage_done() {
  ((${#stage_names[@]} > ${#stage_secs[@]})) && stage_secs+=($((SECONDS - stage_started)))
  return 0
}
print_times() {
  stage_done
  printf '\nstage times:\n'
  local i
  for i in "${!stage_names[@]}"; do
    printf '  %4ds  %s\n' "${stage_secs[$i]}" "${stage_names[$i]}"
  done
  printf '  %4ds  total\n' "$SECONDS"
}

# ctest in a build folder; adds its suites to the totals printed at the end.
passed=0
log=$(mktemp)
wine_dir=
cleanup() {
  rm -f "$log"
  if [[ -n $wine_dir ]]; then
    WINEPREFIX=$wine_dir/prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
    rm -rf "$wine_dir"
  fi
}
trap cleanup EXIT
run_ctest() {  # dir, ctest args...
  local dir=$1
  shift
  (cd "$dir" && "$@" --output-on-failure) | tee "$log"
  passed=$((passed + $(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$log")))
}

# Every benchmark in bench/ once, in its quick mode (one round, small
# inputs, no target check): a benchmark that no longer runs fails CI instead
# of rotting until someone needs its figures. About 30 s; the figures it
# prints are not measurements.
bench_quick() {  # build folder
  local dir=$1 script
  for script in bench/*.sh; do
    printf -- '--- %s --quick\n' "$script"
    if [[ $script == bench/startup.sh ]]; then
      # The shipped static executable against this build's split one.
      "$script" --quick --split "$dir/norvane" "$NORVANE_STATIC_BIN"
    else
      "$script" --quick "$dir/norvane"
    fi
  done
  printf -- '--- %s\n' "$dir/codec_bench 4 1"
  "$dir/codec_bench" 4 1
}

# The win32-x64 stages, each a function: the cross build, its unit tests and a
# CLI subset under Wine, and a Windows user's journey with real Windows
# Node.js, npm and Vite. One Wine prefix serves them all.
win_build=$PWD/build-native-win32-x64
# Wine's own loader: the `wine` wrapper comes only with a recommended package.
wine=/usr/lib/wine/wine64
wine_build() {
  NORVANE_NATIVE_BUILD_DIR=$win_build scripts/build-native.sh win32-x64 "$win_build/out" --tests
}

# A Wine prefix of this run's own, made once (about 20 s), in which the
# system's URL opener hands addresses to the fake browser of the login cases.
wine_prefix() {
  export WINEDEBUG=-all
  wine_dir=$(mktemp -d)
  export WINEPREFIX=$wine_dir/prefix
  "$wine" wineboot -i </dev/null >/dev/null 2>&1
  "$wine" reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /d "$PWD/tests/support/fake_browser.py" /f \
    </dev/null >/dev/null
  # One Wine server for the whole run: without it every case's first Windows
  # process starts one again (seconds each).
  /usr/lib/wine/wineserver -w
  /usr/lib/wine/wineserver -p
  # The first Windows process of a server starts Wine's own services, which
  # inherit its standard streams and outlive it: one started here on
  # /dev/null, so that no case's pipes are held open after its tool has exited.
  "$wine" cmd /c exit 0 </dev/null >/dev/null 2>&1
}

# unit_tests.exe under Wine, its output in $log.<name>. A run that has not
# finished after 5 minutes (about 20 s is usual) is ended, the case it was in
# named, and run once more; a second hang fails.
wine_unit_run() {  # log name, then unit_tests.exe arguments
  local name=$1 status run
  shift
  for run in 1 2; do
    status=0
    (cd "$win_build" && timeout 300 "$wine" ./unit_tests.exe "$@" </dev/null >"$log.$name" 2>&1) || status=$?
    ((status == 124)) || return $status
    echo "win32-x64 unit run $name hung in: $(grep '^\[ RUN' "$log.$name" | tail -1)" >&2
  done
  return $status
}

# The unit tests in two shards side by side, as for arm64, but for the cases
# that watch folders (ReadDirectoryChangesW) and wait on stop callbacks and
# stop tokens: those run on their own, three times in a row, and a hang there
# is not run again. They hung under Wine in about one run in eight before the
# C++ library's semaphore was put on sem_t (cmake/windows-x64.cmake says
# why); three rounds in every run make a return of it show.
wine_unit_tests() {
  local watching='WinNotifier.*:WatcherTest.*:WinSemaphore.*' status=0 shard0 round run run_passed
  GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=0 wine_unit_run win0 --gtest_filter="-$watching" &
  shard0=$!
  GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=1 wine_unit_run win1 --gtest_filter="-$watching" || status=$?
  wait "$shard0" || status=$?
  cat "$log.win0" "$log.win1"
  for round in 1 2 3; do
    (cd "$win_build" && timeout 300 "$wine" ./unit_tests.exe --gtest_filter="$watching" </dev/null \
      >"$log.watch$round" 2>&1) || { status=1; cat "$log.watch$round"; grep '^\[ RUN' "$log.watch$round" | tail -1; }
    printf 'watching cases, round %d: %s\n' "$round" "$(grep '^\[  PASSED  \]\|^\[  FAILED  \] [0-9]' "$log.watch$round" | tail -1)"
  done
  for run in win0 win1 watch1; do
    run_passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$log.$run" | tail -1)
    passed=$((passed + ${run_passed:-0}))
  done
  rm -f "$log.win0" "$log.win1" "$log.watch1" "$log.watch2" "$log.watch3"
  ((status == 0))
}

# The shipped executable under Wine, through the same cases as natively
# (NORVANE_RUNNER names Wine's loader): every command family that needs no
# real toolchain, with .cmd stand-ins for the tools, the fake portal and the
# fake registry.
wine_cli_tests() {
  local c=tests/cli
  local cases=(
    $c/test_runner.py  # the .cmd stand-ins themselves
    $c/test_shell.py::test_version $c/test_shell.py::test_help_exits_zero
    $c/test_shell.py::test_root_help_lists_commands_in_order $c/test_shell.py::test_completion_scripts
    $c/test_validate.py
    $c/test_scaffold.py::test_scaffold_creates_the_project $c/test_scaffold.py::test_scaffolded_project_validates
    $c/test_build.py::test_node_build_end_to_end $c/test_build.py::test_bun_preferred_over_node
    $c/test_run.py::test_installs_dist_with_identical_bytes $c/test_run.py::test_reinstall_overwrites_and_keeps_other_files
    $c/test_clean.py::test_build_folders_are_removed_then_nothing_is_left
    $c/test_clean.py::test_all_removes_dependencies_and_lock_files_in_order
    $c/test_clean.py::test_dry_run_lists_and_removes_nothing
    $c/test_publish.py::test_dry_run_lists_the_archive_without_login
    # The login cases that check no file modes: Windows has no POSIX mode
    # bits (Wine shows its files as 0775).
    $c/test_login.py::test_login_with_and_without_a_user $c/test_login.py::test_login_then_whoami_then_logout
    $c/test_login.py::test_logout_twice $c/test_login.py::test_whoami_with_a_stored_login
    $c/test_update.py::test_equal_version_is_up_to_date_and_installs_nothing
    $c/test_update.py::test_a_different_version_reinstalls_through_npm
    # The --json documents and the project lookup (-C, --path, the walk up).
    $c/test_json.py $c/test_project_root.py
  )
  NORVANE_RUNNER=$wine NORVANE_BIN=$win_build/out/norvane.exe NORVANE_SOURCE_DIR=$PWD \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider -n "$jobs" "${cases[@]}" 2>&1 | tee "$log"
  passed=$((passed + $(sed -n 's/^\([0-9]*\) passed.*/\1/p' "$log" | tail -1)))
}

# A Windows user's journey in the same prefix with real Windows Node.js and
# npm (from the npm registry) and real Vite: global install from a loopback
# registry, scaffold, npm install, build, run, validate, check, publish
# --dry-run, dev in a console (10 rounds of save and quit, each quit within
# 3 s; their times are printed), clean. tests/wine/windows_node.py names the
# harness's four workarounds for Wine and why. The Linux npm cache serves
# every install.
wine_journey() {
  NORVANE_BIN=$win_build/out/norvane.exe NORVANE_SOURCE_DIR=$PWD \
    /usr/bin/python3 -m pytest -q -s -p no:cacheprovider tests/wine 2>&1 | tee "$log"
  passed=$((passed + $(sed -n 's/^\([0-9]*\) passed.*/\1/p' "$log" | tail -1)))
}

wine_stages() {
  step "win32-x64: cross build"
  wine_build
  step "win32-x64: Wine prefix, then unit tests under Wine (the watching cases three times)"
  wine_prefix
  wine_unit_tests
  step "win32-x64: CLI subset under Wine"
  wine_cli_tests
  step "win32-x64: the Windows journey with real Node.js, npm and Vite under Wine"
  wine_journey
}

if ((wine_only)); then
  wine_stages
  print_times
  printf '\ntests: %d passed, 0 failed\n' "$passed"
  exit 0
fi

step "build"
configure_and_build build
if ((quick)); then
  step "unit, cli and e2e tests"
  run_ctest build ctest -j "$jobs"
  print_times
  printf '\ntests: %d passed, 0 failed\n' "$passed"
  exit 0
fi
# The shipped Linux executables are static. linux-x64's is built before the
# e2e tests, so that the registry e2e packs this one (NORVANE_STATIC_BIN)
# instead of building its own; linux-arm64's is the one the arm64 stage builds.
static_pytest() {  # executable, pytest arguments...
  local bin=$1
  shift
  NORVANE_BIN=$bin NORVANE_SOURCE_DIR=$PWD /usr/bin/python3 -m pytest -q -p no:cacheprovider -n "$jobs" "$@" \
    2>&1 | tee "$log"
  passed=$((passed + $(sed -n 's/^\([0-9]*\) passed.*/\1/p' "$log" | tail -1)))
}
# In roots that hold the executable, hosts, resolv.conf and a CA bundle, and
# no C library or loader (tests/chroot). An arm64 executable runs there
# through binfmt_misc only if qemu was opened at registration (the F flag).
static_in_roots() {  # executable
  if [[ $(head -c 20 "$1" | od -An -tu1 -j18 -N1 | tr -d ' ') == 183 ]]; then
    grep -qx 'flags: .*F.*' /proc/sys/fs/binfmt_misc/qemu-aarch64 ||
      { echo "qemu-aarch64 is registered without binfmt_misc's F flag: it cannot run in a chroot" >&2; return 1; }
  fi
  static_pytest "$1" tests/chroot
}
# linux-x64: built and checked (scripts/check-elf.sh), in the roots, then the
# whole CLI suite against the same static build (unstripped, with the tui
# driver beside it).
static_x64_stage() {
  local build=$PWD/build-native-linux-x64
  NORVANE_NATIVE_BUILD_DIR=$build scripts/build-native.sh linux-x64 "$build/out" --tests
  export NORVANE_STATIC_BIN=$build/out/norvane
  static_in_roots "$NORVANE_STATIC_BIN"
  static_pytest "$build/norvane" tests/cli
}
step "linux-x64 static executable: build, roots without a C library, the CLI suite"
static_x64_stage

# The CLI suite runs once, in the ASan+UBSan stage below, which catches all
# that this build would and memory faults besides.
step "unit and e2e tests"
run_ctest build ctest -j "$jobs" -L 'unit|e2e'

step "benchmarks, each once in its quick mode"
bench_quick build

# After the x64 tests, which need no emulation; the stage's time is printed
# at the end with the others.
step "linux-arm64: cross build, then unit and CLI tests under qemu-user"
arm64_build=$PWD/build-native-linux-arm64
NORVANE_NATIVE_BUILD_DIR=$arm64_build scripts/build-native.sh linux-arm64 "$arm64_build/out" --tests
# Through binfmt_misc (scripts/setup.sh registers qemu-user), as a user's
# machine would run it; the on-demand library's table is built into the unit
# tests as into the static executable, so the case that removes the library
# cannot hold here. Two more cannot hold under qemu-user, which emulates
# posix_spawn's vfork as a fork (an exec failure then looks like exit status
# 127) and answers /proc/self/exe itself; they run natively in the x64 stages.
# The unit tests run in two shards side by side, each emulated on its own core.
arm64_unit() {  # shard index
  (cd "$arm64_build" && GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=$1 ./unit_tests --gtest_brief=1 \
    --gtest_filter=-Process.StartFailuresAreWordedByCause:HttpServer.WithoutTheOnDemandLibraryStartFailsWithItsName)
}
arm64_unit 0 &
shard0=$!
arm64_unit 1
wait "$shard0"
# The shipped folder's static executable: every command family that needs no
# real toolchain (build and run with the shims), the archive writer, run
# through a link, and the loopback server and HTTP client built into it.
c=tests/cli
arm64_cli=(
  $c/test_shell.py::test_version $c/test_validate.py
  $c/test_scaffold.py::test_scaffold_creates_the_project $c/test_scaffold.py::test_scaffolded_project_validates
  $c/test_build.py::test_node_build_end_to_end $c/test_build.py::test_hook_lines_and_order
  $c/test_run.py::test_installs_dist_with_identical_bytes $c/test_run.py::test_reinstall_overwrites_and_keeps_other_files
  $c/test_publish.py::test_dry_run_lists_the_archive_without_login
  $c/test_publish.py::test_dry_run_through_a_symlinked_executable $c/test_publish.py::test_archive_holds_what_tar_lists
  $c/test_login.py  # the static libmicrohttpd and libcurl built in
)
NORVANE_BIN=$arm64_build/out/norvane NORVANE_SOURCE_DIR=$PWD /usr/bin/python3 -m pytest -q -p no:cacheprovider -n "$jobs" \
  "${arm64_cli[@]}" 2>&1 | tee "$log"
passed=$((passed + $(sed -n 's/^\([0-9]*\) passed.*/\1/p' "$log" | tail -1)))
# The static executable in roots without a C library, as for x64.
static_in_roots "$arm64_build/out/norvane"

wine_stages

# One clang tree with ASan and UBSan serves the tests and the fuzzer.
step "ASan+UBSan (clang): unit and cli tests"
CXX=clang++ CC=clang configure_and_build build-asan -DNORVANE_SANITIZE=address,undefined \
  -DCMAKE_BUILD_TYPE=Debug -DNORVANE_FUZZ=ON
run_ctest build-asan env ASAN_OPTIONS=detect_leaks=1 ctest -j "$jobs" -L 'unit|cli'

step "fuzzing the manifest readers"
NORVANE_FUZZ_BUILD=build-asan scripts/fuzz.sh 30

step "TSan: unit tests and the cli cases that start threads"
configure_and_build build-tsan -DNORVANE_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug \
  -DNORVANE_CLI_TESTS="test_dev.py;test_login.py;test_publish.py;test_spinner.py;test_build.py"
# TSan cannot map its shadow memory with the kernel's largest address randomisation.
run_ctest build-tsan setarch "$(uname -m)" -R env TSAN_OPTIONS=halt_on_error=1 ctest -j "$jobs" -L 'unit|cli'

if [[ -x scripts/demo.sh ]]; then
  step "demo: scaffold, build and install a space"
  demo_home=$(mktemp -d)
  HOME=$demo_home scripts/demo.sh "$demo_home/work"
fi

print_times
printf '\ntests: %d passed, 0 failed\n' "$passed"
