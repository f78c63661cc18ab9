#!/usr/bin/env bash
# Builds norvane and runs every test: the normal build with warnings as
# errors (unit and end-to-end tests, then every benchmark once in its quick
# mode), the static linux-x64 executable (in roots without a C library, and
# the CLI suite against it), the static linux-arm64 executable under
# qemu-user, an ASan+UBSan build with clang of the unit and CLI tests that
# also serves the fuzzer, a TSan build of the unit tests and the CLI cases
# that start threads, the win32-x64 build's unit and CLI tests and a Windows
# user's journey under Wine, and the demo job. Prints each stage's time at
# the end.
# Usage: scripts/test.sh [--quick | --wine]   (--quick: normal build only;
# --wine: the win32-x64 lane only)
#
# Most of a stage's time is spent waiting (for a child process, a debounce,
# an emulator, a time-out that a case checks), not computing: one after the
# other, the stages kept two cores a third busy. So the stages run in six
# lanes side by side, each a list of stages run in order (the lanes table
# below); a stage is one function, stage_<name>:
#   native: build, then its unit and e2e tests (the registry e2e packs the
#           static executable), then every benchmark once, quickly
#   static: the static linux-x64 executable, in roots without a C library,
#           then the CLI suite against it
#   arm64:  linux-arm64 cross build (static), then unit and CLI tests under
#           qemu-user and the executable in roots without a C library
#   win32:  win32-x64 cross build, then unit and CLI tests and a Windows
#           user's journey with real Node.js, npm and Vite under Wine
#   asan:   ASan+UBSan build (with the fuzzer), then its unit and cli tests
#   tsan:   TSan build, then its unit and cli tests; then the demo (on the
#           native build) and fuzzing (on the ASan tree), off the two
#           longest lanes
# A stage that needs another lane's stage (a built tree) waits for it with
# `needs`. Each lane writes to a log of its own, printed whole when the lane
# ends.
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
# Compilers run niced, as in scripts/build-native.sh: every lane's build then
# has the same share of the cores, and the tests of a lane whose tree is
# built (some of which time what they wait for) come before other lanes'
# compiles.
configure_and_build() {  # dir, extra cmake args...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DNORVANE_WERROR=ON \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@" >/dev/null
  nice ninja -C "$dir" -j "$jobs"
}

# This run's scratch: the lanes' logs, stage times and test counts, and the
# Wine prefix.
work=$(mktemp -d)
wine_dir=$work/wine
lane=main
lane_pids=()
cleanup() {
  local pid
  for pid in "${lane_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [[ -d $wine_dir ]]; then
    WINEPREFIX=$wine_dir/prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Stages and their times, printed at the end: one line per stage, with its
# lane, its start and the processor time its processes took.
current_stage=
stage_started=$SECONDS
stage_cpu=0
cpu_now=0
# Sets cpu_now: processor seconds (user and system) of this shell's ended
# children so far. `times` runs in this shell, not in a subshell of its own.
read_cpu() {
  times >"$work/cpu.$lane"
  cpu_now=$(awk 'END { n = split($0, f, " "); s = 0
    for (i = 1; i <= n; i++) { split(f[i], p, "m"); s += p[1] * 60 + p[2] }
    printf "%d", s }' "$work/cpu.$lane")
}
step() {
  stage_done
  current_stage=$*
  stage_started=$SECONDS
  read_cpu
  stage_cpu=$cpu_now
  printf '\n=== %s ===\n' "$*"
  # One line as each stage starts, printed by the main loop below while the
  # lanes' logs wait for their lanes to end.
  [[ $lane == main ]] || printf '[%4ds] %s lane: %s\n' "$SECONDS" "$lane" "$*" >>"$work/progress"
}
stage_done() {
  if [[ -n $current_stage ]]; then
    read_cpu
    printf '%d\t%d\t%d\t%s\t%s\n' "$stage_started" $((SECONDS - stage_started)) \
      $((cpu_now - stage_cpu)) "$lane" "$current_stage" >>"$work/times"
    current_stage=
  fi
}
# A line in the lane's log with the time since the stage started.
note() { printf -- '--- %s (stage at %ds)\n' "$*" $((SECONDS - stage_started)); }
print_times() {
  stage_done
  printf '\nstage times (wall, then processor time; the lanes run side by side, the total is the wall time):\n'
  local from secs cpu name
  sort -n "$work/times" | while IFS=$'\t' read -r from secs cpu lane name; do
    printf '  %4ds %5ds cpu  %s  [%s, from %ds]\n' "$secs" "$cpu" "$name" "$lane" "$from"
  done
  printf '  %4ds  total\n' "$SECONDS"
}

# Passed tests, added up over the lanes at the end.
count_passed() { echo "${1:-0}" >>"$work/passed"; }
passed_total() { awk '{ n += $1 } END { print n + 0 }' "$work/passed" 2>/dev/null || echo 0; }

# ctest in a build folder; counts its tests, then shows where the pytest
# suites among them spent their time (their slowest cases, from ctest's log).
run_ctest() {  # dir, ctest args...
  local dir=$1 out=$work/$lane.out
  shift
  (cd "$dir" && "$@" --output-on-failure) | tee "$out"
  count_passed "$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$out")"
  awk '/slowest [0-9]+ durations/ { show = 1 } show { print } show && /passed|failed/ { show = 0 }' \
    "$dir/Testing/Temporary/LastTest.log" 2>/dev/null || true
}
# pytest in this checkout; counts its tests.
run_pytest() {  # pytest arguments...
  local out=$work/$lane.out
  /usr/bin/python3 -m pytest -q -p no:cacheprovider --durations=15 "$@" 2>&1 | tee "$out"
  count_passed "$(sed -n 's/^\([0-9]*\) passed.*/\1/p' "$out" | tail -1)"
}

c=tests/cli

# ---- native: the normal build, its unit and e2e tests ------------------------
stage_native_build() {
  step "build"
  configure_and_build build
}
static_build=$PWD/build-native-linux-x64
stage_native_tests() {
  # The CLI suite runs in the ASan+UBSan lane, which catches all that this
  # build would and memory faults besides. The registry e2e packs the static
  # executable (NORVANE_STATIC_BIN) instead of building its own.
  needs static_build
  step "unit and e2e tests"
  NORVANE_STATIC_BIN=$static_build/out/norvane run_ctest build ctest -j "$jobs" -L 'unit|e2e'
}
# Every benchmark in bench/ once, in its quick mode (one round, small
# inputs, no target check): a benchmark that no longer runs fails CI instead
# of rotting until someone needs its figures. About 30 s; the figures it
# prints are not measurements.
stage_bench() {
  step "benchmarks, each once in its quick mode"
  local script
  for script in bench/*.sh; do
    note "$script --quick"
    if [[ $script == bench/startup.sh ]]; then
      # The shipped static executable against this build's split one.
      "$script" --quick --split build/norvane "$static_build/out/norvane"
    else
      "$script" --quick build/norvane
    fi
  done
  note "build/codec_bench 4 1"
  build/codec_bench 4 1
}

# ---- static: the shipped linux-x64 executable --------------------------------
# pytest with NORVANE_BIN set to an executable; counts its tests.
static_pytest() {  # executable, pytest arguments...
  local bin=$1
  shift
  NORVANE_BIN=$bin NORVANE_SOURCE_DIR=$PWD run_pytest -n "$jobs" "$@"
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
stage_static_build() {
  step "linux-x64 static executable: build (scripts/check-elf.sh checks it)"
  NORVANE_NATIVE_BUILD_DIR=$static_build scripts/build-native.sh linux-x64 "$static_build/out" --tests
}
stage_static_roots() {
  step "linux-x64 static executable: in roots without a C library"
  static_in_roots "$static_build/out/norvane"
}
stage_static_cli() {
  # The same static build, unstripped, with the tui driver beside it.
  step "linux-x64 static executable: the CLI suite"
  static_pytest "$static_build/norvane" tests/cli
}
# --quick: the normal build and all its tests.
stage_quick_tests() {
  step "unit, cli and e2e tests"
  run_ctest build ctest -j "$jobs"
}

# ---- arm64: the linux-arm64 build under qemu-user ---------------------------
arm64_build=$PWD/build-native-linux-arm64
stage_arm64_build() {
  step "linux-arm64: cross build"
  NORVANE_NATIVE_BUILD_DIR=$arm64_build scripts/build-native.sh linux-arm64 "$arm64_build/out" --tests
}
stage_arm64_unit() {
  # Through binfmt_misc (scripts/setup.sh registers qemu-user), as a user's
  # machine would run it; the on-demand library's table is built into the
  # unit tests as into the static executable, so the case that removes the
  # library cannot hold here. Two more cannot hold under qemu-user, which
  # emulates posix_spawn's vfork as a fork (an exec failure then looks like
  # exit status 127) and answers /proc/self/exe itself; they run natively in
  # the x64 stages.
  # The unit tests run in two shards side by side, each emulated on its own core.
  step "linux-arm64: unit tests under qemu-user"
  arm64_unit() {  # shard index
    (cd "$arm64_build" && GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=$1 ./unit_tests --gtest_brief=1 \
      --gtest_filter=-Process.StartFailuresAreWordedByCause:HttpServer.WithoutTheOnDemandLibraryStartFailsWithItsName)
  }
  arm64_unit 0 &
  local shard0=$!
  arm64_unit 1
  wait "$shard0"
}
stage_arm64_cli() {
  # The shipped folder's static executable: every command family that needs
  # no real toolchain (build and run with the shims), the archive writer, run
  # through a link, and the loopback server and HTTP client built into it.
  step "linux-arm64: CLI tests under qemu-user"
  local arm64_cli=(
    $c/test_shell.py::test_version $c/test_validate.py
    $c/test_scaffold.py::test_scaffold_creates_the_project $c/test_scaffold.py::test_scaffolded_project_validates
    $c/test_build.py::test_node_build_end_to_end $c/test_build.py::test_hook_lines_and_order
    $c/test_run.py::test_installs_dist_with_identical_bytes $c/test_run.py::test_reinstall_overwrites_and_keeps_other_files
    $c/test_publish.py::test_dry_run_lists_the_archive_without_login
    $c/test_publish.py::test_dry_run_through_a_symlinked_executable $c/test_publish.py::test_archive_holds_what_tar_lists
    $c/test_login.py  # the static libmicrohttpd and libcurl built in
  )
  NORVANE_BIN=$arm64_build/out/norvane NORVANE_SOURCE_DIR=$PWD run_pytest -n "$jobs" "${arm64_cli[@]}"
}
stage_arm64_roots() {
  step "linux-arm64: the static executable in roots without a C library"
  static_in_roots "$arm64_build/out/norvane"
}

# ---- win32: the win32-x64 build under Wine -----------------------------------
# A Wine prefix of this run's own, made once (about 20 s) while the cross
# build runs, in which the system's URL opener hands addresses to the fake
# browser of the login cases. Wine's own loader: the `wine` wrapper comes
# only with a recommended package.
wine=/usr/lib/wine/wine64
win_build=$PWD/build-native-win32-x64
make_wine_prefix() {
  "$wine" wineboot -i </dev/null >/dev/null 2>&1
  "$wine" reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /d "$PWD/tests/support/fake_browser.py" /f \
    </dev/null >/dev/null
  # One Wine server for the whole lane: without it every case's first
  # Windows process starts one again (seconds each).
  /usr/lib/wine/wineserver -w
  /usr/lib/wine/wineserver -p
  # The first Windows process of a server starts Wine's own services, which
  # inherit its standard streams and outlive it: one started here on
  # /dev/null, so that no case's pipes are held open after its tool has exited.
  "$wine" cmd /c exit 0 </dev/null >/dev/null 2>&1
}
stage_win32_build() {
  export WINEDEBUG=-all WINEPREFIX=$wine_dir/prefix
  mkdir -p "$wine_dir"
  step "win32-x64: cross build (and the Wine prefix beside it)"
  make_wine_prefix &
  wine_prefix_pid=$!
  NORVANE_NATIVE_BUILD_DIR=$win_build scripts/build-native.sh win32-x64 "$win_build/out" --tests
  note "waiting for the Wine prefix"
  wait "$wine_prefix_pid"
}
# unit_tests.exe under Wine, its output in $work/<name>.log. A run that has
# not finished after 5 minutes (about 20 s is usual) is ended, the case it
# was in named, and run once more; a second hang fails.
win_unit() {  # log name, then unit_tests.exe arguments
  local name=$1 status run
  shift
  for run in 1 2; do
    status=0
    (cd "$win_build" && timeout 300 "$wine" ./unit_tests.exe "$@" </dev/null >"$work/$name.log" 2>&1) ||
      status=$?
    ((status == 124)) || return $status
    echo "win32-x64 unit run $name hung in: $(grep '^\[ RUN' "$work/$name.log" | tail -1)" >&2
  done
  return $status
}
stage_win32_unit() {
  # The unit tests in two shards side by side, as for arm64, but for the
  # cases that watch folders (ReadDirectoryChangesW) and wait on stop
  # callbacks and stop tokens: those run on their own, three times in a row,
  # and a hang there is not run again. They hung under Wine in about one run
  # in eight before the C++ library's semaphore was put on sem_t
  # (cmake/windows-x64.cmake says why); three rounds in every run make a
  # return of it show.
  step "win32-x64: unit tests under Wine (the watching cases three times)"
  local watching='WinNotifier.*:WatcherTest.*:WinSemaphore.*' status=0 shard0 round run
  GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=0 win_unit win0 --gtest_filter="-$watching" &
  shard0=$!
  GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=1 win_unit win1 --gtest_filter="-$watching" || status=$?
  wait "$shard0" || status=$?
  cat "$work/win0.log" "$work/win1.log"
  for round in 1 2 3; do
    (cd "$win_build" && timeout 300 "$wine" ./unit_tests.exe --gtest_filter="$watching" </dev/null \
      >"$work/watch$round.log" 2>&1) ||
      { status=1; cat "$work/watch$round.log"; grep '^\[ RUN' "$work/watch$round.log" | tail -1; }
    printf 'watching cases, round %d: %s\n' "$round" \
      "$(grep '^\[  PASSED  \]\|^\[  FAILED  \] [0-9]' "$work/watch$round.log" | tail -1)"
  done
  for run in win0 win1 watch1; do
    count_passed "$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$work/$run.log" | tail -1)"
  done
  ((status == 0))
}
stage_win32_cli() {
  # The shipped executable under Wine, through the same cases as natively
  # (NORVANE_RUNNER names Wine's loader): every command family that needs no
  # real toolchain, with .cmd stand-ins for the tools, the fake portal and
  # the fake registry.
  step "win32-x64: CLI tests under Wine"
  local win_cli=(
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
    run_pytest -n "$jobs" "${win_cli[@]}"
}
stage_win32_journey() {
  # A Windows user's journey in the same prefix with real Windows Node.js and
  # npm (from the npm registry) and real Vite: global install from a loopback
  # registry, scaffold, npm install, build, run, validate, check, publish
  # --dry-run, dev in a console (10 rounds of save and quit, each quit within
  # 3 s; their times are printed), clean. tests/wine/windows_node.py names the
  # harness's four workarounds for Wine and why. The Linux npm cache serves
  # every install.
  step "win32-x64: the Windows journey with real Node.js, npm and Vite under Wine"
  NORVANE_BIN=$win_build/out/norvane.exe NORVANE_SOURCE_DIR=$PWD run_pytest -s tests/wine
}

# ---- asan: one clang tree with ASan and UBSan serves the tests and the fuzzer
stage_asan_build() {
  step "ASan+UBSan (clang): build"
  # Its cli suite, the longest, whose cases mostly wait for the tool they
  # start, gets twice as many workers as there are cores.
  CXX=clang++ CC=clang configure_and_build build-asan -DNORVANE_SANITIZE=address,undefined \
    -DCMAKE_BUILD_TYPE=Debug -DNORVANE_FUZZ=ON -DNORVANE_TEST_JOBS=$((2 * jobs))
}
stage_asan_tests() {
  step "ASan+UBSan (clang): unit and cli tests"
  run_ctest build-asan env ASAN_OPTIONS=detect_leaks=1 ctest -j "$jobs" -L 'unit|cli'
}

# ---- tsan, then the demo and the fuzzer, which wait for the trees they use --
stage_tsan_build() {
  step "TSan: build"
  configure_and_build build-tsan -DNORVANE_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug \
    -DNORVANE_CLI_TESTS="test_dev.py;test_login.py;test_publish.py;test_spinner.py;test_build.py"
}
stage_tsan_tests() {
  step "TSan: unit tests and the cli cases that start threads"
  # TSan cannot map its shadow memory with the kernel's largest address randomisation.
  run_ctest build-tsan setarch "$(uname -m)" -R env TSAN_OPTIONS=halt_on_error=1 ctest -j "$jobs" -L 'unit|cli'
}
stage_demo() {
  needs native_build
  step "demo: scaffold, build and install a space"
  local demo_home npm_cache
  demo_home=$(mktemp -d "$work/demo.XXXXXX")
  npm_cache=$(npm config get cache)
  # A fresh HOME, but the user's npm cache, as the e2e tests use it.
  HOME=$demo_home npm_config_cache=$npm_cache npm_config_prefer_offline=true scripts/demo.sh "$demo_home/work"
}
stage_fuzz() {
  needs asan_build
  step "fuzzing the manifest readers"
  NORVANE_FUZZ_BUILD=build-asan scripts/fuzz.sh 30
}

# ---- the lanes ---------------------------------------------------------------
# Each lane runs its stages in order; the lanes run side by side, the longest
# started first. A new stage is a function above and a name here.
lanes=(asan win32 arm64 tsan static native)
declare -A lane_stages=(
  [asan]="asan_build asan_tests"
  [win32]="win32_build win32_unit win32_cli win32_journey"
  [arm64]="arm64_build arm64_unit arm64_cli arm64_roots"
  [tsan]="tsan_build tsan_tests demo fuzz"
  [static]="static_build static_roots static_cli"
  [native]="native_build native_tests bench"
)

# A stage that ended well leaves a mark, which a stage of another lane can
# wait for.
needs() {  # stage: waits for its mark; fails when its lane ended without it
  local owner name
  for name in "${lanes[@]}"; do
    [[ " ${lane_stages[$name]} " == *" $1 "* ]] && owner=$name
  done
  until [[ -e $work/done.$1 ]]; do
    if [[ -s $work/$owner.status ]]; then
      echo "the $owner lane ended before its stage $1" >&2
      return 1
    fi
    sleep 1
  done
}
run_lane() {  # name: its stages in order, each marked when it has ended well
  local stage
  for stage in ${lane_stages[$1]}; do
    "stage_$stage"
    stage_done
    touch "$work/done.$stage"
  done
}

# --quick: one lane, in the foreground.
if ((quick)); then
  lanes=(native)
  lane_stages[native]="native_build quick_tests"
  lane=native
  run_lane native
  print_times
  printf '\ntests: %d passed, 0 failed\n' "$(passed_total)"
  exit 0
fi

# --wine: the win32-x64 lane alone, in the foreground.
if ((wine_only)); then
  lanes=(win32)
  lane=win32
  run_lane win32
  print_times
  printf '\ntests: %d passed, 0 failed\n' "$(passed_total)"
  exit 0
fi

# A lane's exit status lands in a file beside its log.
start_lane() {  # name: runs the lane in the background, its output in its log
  local name=$1
  (
    lane=$name
    trap 'status=$?; stage_done; echo "$status" >"$work/$name.status"' EXIT
    run_lane "$name"
  ) >"$work/$name.log" 2>&1 </dev/null &
  lane_pids+=($!)
}
for name in "${lanes[@]}"; do start_lane "$name"; done

# Each lane's log is printed when it ends.
failed=()
running=("${lanes[@]}")
shown=0
while ((${#running[@]})); do
  sleep 1
  touch "$work/progress"
  lines=$(wc -l <"$work/progress")
  if ((lines > shown)); then
    sed -n "$((shown + 1)),${lines}p" "$work/progress"
    shown=$lines
  fi
  still=()
  for name in "${running[@]}"; do
    if [[ ! -s $work/$name.status ]]; then
      still+=("$name")
      continue
    fi
    status=$(<"$work/$name.status")
    printf '\n##### lane %s %s after %ds #####\n' "$name" "$( ((status == 0)) && echo passed || echo FAILED)" "$SECONDS"
    cat "$work/$name.log"
    ((status == 0)) || failed+=("$name")
  done
  running=("${still[@]}")
done
wait
lane_pids=()

print_times
if ((${#failed[@]})); then
  printf '\nfailed lanes: %s\n' "${failed[*]}" >&2
  exit 1
fi
printf '\ntests: %d passed, 0 failed\n' "$(passed_total)"
