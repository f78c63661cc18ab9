#!/usr/bin/env bash
# The release build of the native tool for one platform package:
#
#   scripts/build-native.sh <linux-x64|linux-arm64|win32-x64> <outdir> [--tests]
#
# leaves in <outdir> the executable `norvane` alone, static (glibc, the C++
# runtime and every library inside, no loader), stripped, then checks it with
# scripts/check-elf.sh. For win32-x64 it leaves `norvane.exe` alone, with
# every library inside, and checks that it needs no DLL beyond the system's.
# --tests builds the unit tests (and, on Linux, the tui driver) in the same
# build folder too.
#
# Windows (mingw-w64): utf8proc and libmicrohttpd are made from Debian's
# source packages, zlib is Debian's mingw-w64 build, googletest is built
# from Debian's sources in /usr/src/googletest for the unit tests, and fmt
# and tl::expected are Debian's headers.
#
# Linux: static, minimal libraries: libcurl (HTTP and HTTPS on OpenSSL, with
# zlib, resolving host names with c-ares) and libmicrohttpd (no HTTPS) are
# made here from Debian's source packages (`apt-get source`, which needs
# deb-src entries: scripts/setup.sh adds them); OpenSSL, c-ares and zlib are
# Debian's static libraries (libssl-dev, libc-ares-dev, zlib1g-dev, or their
# :arm64 versions), and glibc's static libc.a links it all. The built
# libraries are kept outside the checkout, in NORVANE_NATIVE_DEPS_DIR
# (default ~/.cache/norvane/native-deps/<platform>-static for Linux,
# .../<platform> for Windows), so that later builds, a fresh clone's too,
# skip them. The build folder is NORVANE_NATIVE_BUILD_DIR (default
# build-native-<platform>).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
usage() { echo "usage: scripts/build-native.sh <linux-x64|linux-arm64|win32-x64> <outdir> [--tests]" >&2; exit 2; }
[[ $# -ge 2 ]] || usage
platform=$1
out=$(realpath -m "$2")
tests=0
[[ ${3:-} == --tests ]] && tests=1

case $platform in
  linux-x64) host=x86_64-linux-gnu cross=() ;;
  linux-arm64) host=aarch64-linux-gnu cross=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/linux-arm64.cmake") ;;
  win32-x64) host=x86_64-w64-mingw32 cross=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/windows-x64.cmake") ;;
  *) usage ;;
esac
build=$(realpath -m "${NORVANE_NATIVE_BUILD_DIR:-$root/build-native-$platform}")
# The static executable's libraries (libcurl with c-ares) apart from those of
# earlier, split Linux builds, so that neither rebuilds the other's.
deps_name=$platform
[[ $platform == linux-* ]] && deps_name=$platform-static
deps=$(realpath -m "${NORVANE_NATIVE_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/norvane/native-deps/$deps_name}")
prefix=$deps/prefix
jobs=$(nproc)
mkdir -p "$deps/src"
# Builds that only read the shared libraries hold the lock together; one that
# has to make one takes it alone (`making`), then shares it again below.
exec {deps_lock}>"$deps/.lock"
flock -s "$deps_lock"
making() { flock "$deps_lock"; }

launcher=()
if command -v ccache >/dev/null; then
  # Paths relative to the checkout, so that another clone hits the same cache.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
export PKG_CONFIG_PATH=
if [[ $platform == win32-* ]]; then
  export CC=$host-gcc-posix CXX=$host-g++-posix
  export PKG_CONFIG_LIBDIR=/usr/$host/lib/pkgconfig
  # Windows 10 and later; sections per function so that the linker keeps
  # only what is used.
  export CFLAGS="-O2 -ffunction-sections -fdata-sections -D_WIN32_WINNT=0x0A00"
else
  export CC=$host-gcc
  export PKG_CONFIG_LIBDIR=/usr/lib/$host/pkgconfig:/usr/share/pkgconfig
  # Position-independent code for the unit tests, which link the same
  # libraries into a dynamic (PIE) executable; sections per function so that
  # the linker keeps only what is used.
  export CFLAGS="-O2 -fPIC -ffunction-sections -fdata-sections"
fi

# The unpacked Debian source package, fetched on first use.
source_dir() {  # package
  local package=$1 src
  src=$(find "$deps/src" -maxdepth 1 -type d -name "$package-[0-9]*" | head -1)
  if [[ -z $src ]]; then
    (cd "$deps/src" && apt-get source -qq "$package" >/dev/null 2>"$deps/src/$package.log") || {
      cat "$deps/src/$package.log" >&2
      echo "build-native.sh: apt-get source $package failed (deb-src entries? scripts/setup.sh adds them)" >&2
      exit 1
    }
    src=$(find "$deps/src" -maxdepth 1 -type d -name "$package-[0-9]*" | head -1)
  fi
  echo "$src"
}

# Builds one Debian source package's library into $prefix unless the same
# configuration was built before. Args: source package, library file,
# make folders (library, headers), configure arguments...
build_dep() {
  local package=$1 lib=$2 lib_dir=$3 include_dir=$4
  shift 4
  local stamp="$prefix/.$package.stamp"
  local config="$host $CFLAGS $*"
  if [[ -f $prefix/lib/$lib && -f $stamp && $(cat "$stamp") == "$config" ]]; then
    return
  fi
  making
  echo "build-native.sh: building $package for $platform from Debian's source package"
  local src
  src=$(source_dir "$package")
  local obj=$deps/obj-$package
  rm -rf "$obj"
  mkdir -p "$obj"
  (
    cd "$obj"
    "$src/configure" --host="$host" --prefix="$prefix" --disable-shared --enable-static --with-pic "$@" \
      >configure.log 2>&1 || { tail -30 configure.log >&2; exit 1; }
    make -C "$lib_dir" -j "$jobs" install >make.log 2>&1 || { tail -30 make.log >&2; exit 1; }
    make -C "$include_dir" install >>make.log 2>&1 || { tail -30 make.log >&2; exit 1; }
  )
  echo "$config" >"$stamp"
}

# Runs once per configuration: skipped when the stamp holds the same text.
fresh() {  # name, configuration text
  [[ -f $prefix/.$1.stamp && $(cat "$prefix/.$1.stamp") == "$2" ]]
}

if [[ $platform == win32-* ]]; then
  mkdir -p "$prefix/include" "$prefix/lib"
  # fmt and tl::expected are header-only: Debian's headers serve any target.
  for lib in fmt tl; do
    [[ $(readlink "$prefix/include/$lib") == /usr/include/$lib ]] || ln -sfn "/usr/include/$lib" "$prefix/include/$lib"
  done
  # utf8proc: one C file and its data, compiled as the library's own build does.
  if ! fresh utf8proc "$host $CFLAGS"; then
    making
    echo "build-native.sh: building utf8proc for $platform from Debian's source package"
    src=$(source_dir utf8proc)
    obj=$deps/obj-utf8proc
    rm -rf "$obj" && mkdir -p "$obj"
    $CC $CFLAGS -DUTF8PROC_STATIC -c "$src/utf8proc.c" -o "$obj/utf8proc.o"
    $host-ar rcs "$prefix/lib/libutf8proc.a" "$obj/utf8proc.o"
    install -m 0644 "$src/utf8proc.h" "$prefix/include/utf8proc.h"
    echo "$host $CFLAGS" >"$prefix/.utf8proc.stamp"
  fi
  # libmicrohttpd: the loopback server, plain HTTP, on Winsock.
  build_dep libmicrohttpd libmicrohttpd.a src/microhttpd src/include \
    --disable-https --without-gnutls --disable-curl --disable-doc --disable-examples --disable-nls \
    --disable-tools --disable-dauth --disable-httpupgrade
  # googletest for the unit tests, from Debian's sources, with the toolchain
  # file's flags: a change to that file builds it again.
  gtest_config="$host $CFLAGS $(sha256sum <"$root/cmake/windows-x64.cmake" | cut -c1-16)"
  if ((tests)) && ! fresh googletest "$gtest_config"; then
    making
    echo "build-native.sh: building googletest for $platform from /usr/src/googletest"
    obj=$deps/obj-googletest
    rm -rf "$obj"
    cmake -S /usr/src/googletest -B "$obj" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/windows-x64.cmake" -DCMAKE_INSTALL_PREFIX="$prefix" \
      -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF >"$deps/googletest.log" 2>&1 &&
      ninja -C "$obj" install >>"$deps/googletest.log" 2>&1 || { tail -30 "$deps/googletest.log" >&2; exit 1; }
    echo "$gtest_config" >"$prefix/.googletest.stamp"
  fi
else
  # libcurl: HTTP and HTTPS only, on OpenSSL with zlib, host names through
  # c-ares (never the C library's resolver, which a static glibc serves by
  # loading the machine's name-service modules), no .netrc (a user look-up).
  # Certificates: the OpenSSL defaults (SSL_CERT_FILE and SSL_CERT_DIR are
  # honoured) rather than a path of the packaging machine.
  build_dep curl libcurl.a lib include \
    --with-openssl --with-zlib --enable-ares --disable-netrc --without-nghttp2 --without-ngtcp2 --without-nghttp3 --without-libidn2 \
    --without-libpsl --without-libssh2 --without-libssh --without-wolfssh --disable-ldap --disable-ldaps \
    --without-gssapi --without-zstd --without-brotli --without-librtmp --without-libgsasl --disable-ftp \
    --disable-file --disable-rtsp --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap \
    --disable-smtp --disable-gopher --disable-mqtt --disable-smb --disable-manual --disable-ntlm \
    --disable-ntlm-wb --disable-kerberos-auth --disable-negotiate-auth --without-ca-bundle --without-ca-path \
    --with-ca-fallback
  # libmicrohttpd: the loopback server, plain HTTP.
  build_dep libmicrohttpd libmicrohttpd.a src/microhttpd src/include \
    --disable-https --without-gnutls --disable-curl --disable-doc --disable-examples --disable-nls \
    --disable-tools
fi
# The libraries are made: builds that only read them go on beside this one.
flock -s "$deps_lock"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVANE_PORTABLE=ON \
  -DNORVANE_DEPS_PREFIX="$prefix" -DNORVANE_SANITIZE= -DNORVANE_WERROR=OFF "${launcher[@]}" "${cross[@]}" >/dev/null
# Warnings are errors in the CI builds; not here, where gcc 12's -O3 reports
# false -Wrestrict overlaps inside std::string.
mkdir -p "$out"
if [[ $platform == win32-* ]]; then
  targets=(norvane)
  ((tests)) && targets+=(unit_tests)
  nice ninja -C "$build" -j "$jobs" "${targets[@]}"
  rm -f "$out/norvane.exe"
  install -m 0755 "$build/norvane.exe" "$out/norvane.exe"
  "$host-strip" --strip-unneeded "$out/norvane.exe"
  "$root/scripts/check-pe.sh" "$out/norvane.exe"
else
  targets=(norvane)
  ((tests)) && targets+=(unit_tests tui_driver)
  # The static link's warnings name any call that would load a shared
  # library at run time (getaddrinfo, getpwuid, dlopen...): there must be none.
  rm -f "$build/norvane"
  nice ninja -C "$build" -j "$jobs" "${targets[@]}" | tee "$build/link.log"
  if grep -q 'statically linked applications requires at runtime' "$build/link.log"; then
    echo "build-native.sh: the static executable would load the C library's shared modules:" >&2
    grep 'statically linked applications requires at runtime' "$build/link.log" >&2
    exit 1
  fi
  rm -f "$out/norvane" "$out/libnorvane-heavy.so"
  install -m 0755 "$build/norvane" "$out/norvane"
  "$host-strip" --strip-unneeded "$out/norvane"
  "$root/scripts/check-elf.sh" "$out"
fi
