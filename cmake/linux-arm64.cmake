# Cross build for linux-arm64 with Debian's multiarch toolchain
# (crossbuild-essential-arm64) and the :arm64 dev packages, whose libraries
# live in /usr/lib/aarch64-linux-gnu beside the build machine's own.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Only the arm64 pkg-config files: never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
# Test programs run under qemu-user.
find_program(NORVANE_QEMU_AARCH64 qemu-aarch64-static qemu-aarch64)
if(NORVANE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NORVANE_QEMU_AARCH64})
endif()
