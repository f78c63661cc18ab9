#!/usr/bin/env bash
# Start-up of the shipped Linux executable (static, scripts/build-native.sh),
# all in one run: median wall time of `norvane version` against a static C++
# hello-world built with the same compiler, flags and link mode (the
# floor); `version` through the command that `npm install -g` gives (the
# packages made by scripts/package-npm.sh from this executable, installed
# into a temporary prefix) against the executable itself; and `validate` and
# `build --entry-only` in a copy of examples/sample-space against the split
# executable of the development build (build/norvane with its on-demand
# library beside it), with `node -e 0` for scale.
# Prints the medians and the ratios with their targets:
#   version/floor <= 1.2, npm/version <= 1.5, validate/split-validate <= 1.0,
#   entry/split-entry <= 1.0, and validate/floor and node/version for scale.
#   usage: bench/startup.sh [--quick] [--split path/to/split/norvane]
#                           [path/to/static/norvane] [runs]
# Timed by a small Python loop (posix_spawn, wall clock) in interleaved
# rounds, after 20 warm-up rounds, so that drift in the load of a shared
# machine hits every command alike. --quick: three rounds after one warm-up
# (CI runs it so that the script keeps working).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
split=$here/build/norvane
quick=0
while [[ ${1:-} == --* ]]; do
  case $1 in
    --split) split=$2; shift 2 ;;
    --quick) quick=1; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
case $(uname -m) in
  aarch64) platform=linux-arm64 ;;
  *) platform=linux-x64 ;;
esac
bin=$(realpath "${1:-${NORVANE_BIN:-$here/build-native-$platform/out/norvane}}")
runs=${2:-200}
warmup=20
((quick)) && runs=3 warmup=1
[[ -x $bin ]] || { echo "no executable at $bin (scripts/build-native.sh $platform first, or pass its path)" >&2; exit 1; }
"$here/scripts/check-elf.sh" "$(dirname "$bin")" >/dev/null ||
  { echo "$bin is not the static executable alone in its folder (scripts/build-native.sh makes it)" >&2; exit 1; }
split=$(realpath -m "$split")
[[ -x $split && -f $(dirname "$split")/libnorvane-heavy.so ]] ||
  { echo "no split executable at $split (build the development tree, or pass --split)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The floor: the same compiler and optimisation flags as the build.
# The build folder: the executable's own, or the one above scripts/build-native.sh's out/.
build_dir=$(dirname "$bin")
[[ -f $build_dir/CMakeCache.txt ]] || build_dir=$(dirname "$build_dir")
cxx=c++
flags="-O2 -g -DNDEBUG"
if [[ -f $build_dir/CMakeCache.txt ]]; then
  cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
  type_flags=$(sed -n "s/^CMAKE_CXX_FLAGS_${type^^}:[A-Z]*=//p" "$build_dir/CMakeCache.txt")
  flags="$(sed -n 's/^CMAKE_CXX_FLAGS:[A-Z]*=//p' "$build_dir/CMakeCache.txt") ${type_flags:-$flags}"
fi
cat > "$work/hello.cc" <<'EOF'
#include <iostream>
int main() { std::cout << "hello v0.3.0\n"; }
EOF
# shellcheck disable=SC2086
"$cxx" -std=c++20 $flags -static "$work/hello.cc" -o "$work/hello"

# A copy of the sample space, since build --entry-only writes src/entry.ts.
sample=$work/sample
cp -a "$here/examples/sample-space" "$sample"
for b in "$bin" "$split"; do
  (cd "$sample" && "$b" validate | grep -q '^✓ Valid!') || { echo "$b: validate fails in $sample" >&2; exit 1; }
  (cd "$sample" && "$b" build --entry-only >/dev/null) || { echo "$b: build --entry-only fails in $sample" >&2; exit 1; }
done

have_node=1
command -v node >/dev/null && command -v npm >/dev/null || have_node=0
npm_bin=
if ((have_node)); then
  # The command as users get it: the install step links the platform
  # package's executable behind it, or the launcher runs it.
  "$here/scripts/package-npm.sh" --platforms "$platform" --native "$platform=$(dirname "$bin")" --out "$work/packs" \
    >"$work/pack.log" || { cat "$work/pack.log" >&2; exit 1; }
  mapfile -t tarballs < <(grep '\.tgz$' "$work/pack.log")
  npm install -g --prefix "$work/prefix" --offline --no-audit --no-fund --loglevel=error "${tarballs[@]}" \
    >/dev/null 2>"$work/install.log" || { cat "$work/install.log" >&2; exit 1; }
  npm_bin=$work/prefix/bin/norvane
  echo "npm command: $npm_bin -> $(realpath "$npm_bin")"
fi

names=(floor version validate entry split-version split-validate split-entry node npm)
# Every command runs in the sample space, so that none needs a shell to get there.
cmds=("$work/hello" "$bin version" "$bin validate" "$bin build --entry-only" "$split version" "$split validate"
  "$split build --entry-only" "node -e 0" "$npm_bin version")
cd "$sample"

declare -A median_ms
args=()
for i in "${!names[@]}"; do
  [[ ${names[i]} == node || ${names[i]} == npm ]] && ((!have_node)) && continue
  args+=("${names[i]}=${cmds[i]}")
done
while read -r name ms; do median_ms[$name]=$ms; done < <(python3 - "$runs" "$warmup" "${args[@]}" <<'PY'
import os, statistics, sys, time
runs, warmup, named = int(sys.argv[1]), int(sys.argv[2]), [a.split("=", 1) for a in sys.argv[3:]]
null = os.open(os.devnull, os.O_RDWR)
quiet = [(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)]
samples = {name: [] for name, _ in named}
for round_ in range(warmup + runs):
    for name, command in named:
        argv = command.split()
        start = time.perf_counter_ns()
        os.waitpid(os.posix_spawnp(argv[0], argv, os.environ, file_actions=quiet), 0)
        if round_ >= warmup:
            samples[name].append((time.perf_counter_ns() - start) / 1e6)
for name, times in samples.items():
    print(name, statistics.median(times))
PY
)
[[ -n ${median_ms[version]:-} ]] || { echo "the timing loop failed" >&2; exit 1; }

for name in "${names[@]}"; do
  [[ -n ${median_ms[$name]:-} ]] && printf '%-14s median %8.2f ms\n' "$name" "${median_ms[$name]}"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf 'version/floor            %s  (target <= 1.2)\n' "$(ratio "${median_ms[version]}" "${median_ms[floor]}")"
printf 'validate/split-validate  %s  (target <= 1.0)\n' "$(ratio "${median_ms[validate]}" "${median_ms[split-validate]}")"
printf 'entry/split-entry        %s  (target <= 1.0)\n' "$(ratio "${median_ms[entry]}" "${median_ms[split-entry]}")"
printf 'version/split-version    %s\n' "$(ratio "${median_ms[version]}" "${median_ms[split-version]}")"
printf 'validate/floor           %s\n' "$(ratio "${median_ms[validate]}" "${median_ms[floor]}")"
if ((have_node)); then
  printf 'npm/version              %s  (target <= 1.5)\n' "$(ratio "${median_ms[npm]}" "${median_ms[version]}")"
  printf 'node/version             %s\n' "$(ratio "${median_ms[node]}" "${median_ms[version]}")"
fi
