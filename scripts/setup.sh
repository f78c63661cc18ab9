#!/usr/bin/env bash
# Installs everything norvane needs to build and test on Debian 12. Safe to
# run again: packages already present are skipped.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libfmt-dev libexpected-dev libssl-dev
  libcurl4-openssl-dev libarchive-dev libgtest-dev
  libutf8proc-dev libmicrohttpd-dev
  clang libclang-rt-14-dev
  python3 python3-pytest python3-pytest-xdist python3-jsonschema tmux chromium nodejs npm
  # The fish completion script is run by fish in the cli tests.
  fish
  # The release build (scripts/build-native.sh): one static executable with
  # libcurl (resolving through c-ares) and libmicrohttpd made from Debian's
  # source packages, and the linux-arm64 cross build, whose tests run under
  # qemu-user; openssl makes the certificates of its chroot tests.
  dpkg-dev zlib1g-dev libc-ares-dev crossbuild-essential-arm64 qemu-user-static binfmt-support openssl
  libssl-dev:arm64 zlib1g-dev:arm64 libc-ares-dev:arm64 libutf8proc-dev:arm64 libfmt-dev:arm64
  libgtest-dev:arm64 libarchive-dev:arm64
  # The win32-x64 cross build (mingw-w64, posix threads), whose tests run
  # under Wine.
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64
)

SUDO=""
[[ $(id -u) -ne 0 ]] && SUDO="sudo"
need_update=0
# The arm64 dev packages come from Debian's multiarch archive.
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $SUDO dpkg --add-architecture arm64
  need_update=1
fi
# `apt-get source` needs deb-src entries beside the binary ones.
if ! grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $SUDO tee /etc/apt/sources.list.d/norvane-deb-src.sources >/dev/null
  else
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | $SUDO tee /etc/apt/sources.list.d/norvane-deb-src.list >/dev/null
  fi
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# A machine that already has node and npm from elsewhere keeps them.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs/}")
  missing=("${missing[@]/npm/}")
fi
read -r -a missing <<<"${missing[*]}"

if ((${#missing[@]} || need_update)); then
  $SUDO apt-get update -qq
fi
if ((${#missing[@]})); then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# arm64 programs run under qemu-user through binfmt_misc, which a container
# may start without: mount it and register the emulator.
if [[ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]]; then
  [[ -e /proc/sys/fs/binfmt_misc/register ]] || $SUDO mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || true
  $SUDO update-binfmts --enable qemu-aarch64 || true
fi
