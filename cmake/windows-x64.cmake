# Cross build for Windows x64 (10 and later) with Debian's mingw-w64
# compiler in its posix-threads flavour (g++-mingw-w64-x86-64-posix), whose
# C++ runtime has std::thread. The libraries come from Debian's mingw-w64
# packages under /usr/x86_64-w64-mingw32 and from NORVANE_DEPS_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Test programs run under Wine.
find_program(NORVANE_WINE64 wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(NORVANE_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NORVANE_WINE64})
endif()
